// One visitor's process: the SSH handshake, the requests before the show
// (a pty and a shell are granted, nothing else), the show on the visitor's
// terminal, and its end (exit status 0, the channel closed). Runs in the
// process forked for the connection, and ends it.
#pragma once

#include "server/address.h"
#include "server/channel_link.h"
#include "server/options.h"
#include "server/sandbox.h"
#include "server/session_record.h"
#include "server/visitor_requests.h"

#include <cstdint>
#include <functional>
#include <libssh/server.h>
#include <string>

namespace server {

// How the show went, as the show's runner tells it.
struct ShowOutcome {
    Ending ending = Ending::finished;
    int exit_status = 0;
};

// The stack the visitor's session runs on (a mapping of its own).
struct VisitorStack {
    std::uintptr_t low = 0; // the lowest usable address
    std::size_t size = 0;
    // Gives the pages below the caller's frame back to the system: the
    // show's deepest calls are long over once it waits for a key, and the
    // pages they touched would stay with the process for the whole wait.
    void release_unused() const;
};

// Tells the listener that the show woke late (session::Session's
// on_late_wake): the server has no time for more shows now.
using LateWake = std::function<void()>;

// Plays the show on `link`.
using ShowRunner = std::function<ShowOutcome(ChannelLink& link, const VisitorTerminal& terminal,
                                             const Options& options, const VisitorStack& stack,
                                             const LateWake& late)>;

// Serves the connection `fd` to its end and ends the process, after sending
// the listener its report on `report_fd`. The process is confined to
// `sandbox` before it reads the visitor's first byte.
[[noreturn]] void serve_visitor(ssh_bind bind, const Options& options, const Sandbox& sandbox,
                                int fd, const Address& source, int report_fd,
                                const ShowRunner& show);

} // namespace server

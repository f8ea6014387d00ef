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

#include <cstdint>
#include <functional>
#include <libssh/server.h>
#include <string>

namespace server {

// What the pty request told of the visitor's terminal.
struct VisitorTerminal {
    std::string term; // as sent, if it is a plain terminal name; else empty
    int columns = 80;
    int rows = 24;
    // The character set the visitor's locale names (LC_ALL, LC_CTYPE or
    // LANG from its env requests, in that order); empty: UTF-8.
    std::string codeset;
};

// The character set a locale's name stands for: its codeset part
// ("de_DE.ISO-8859-1@euro": "ISO-8859-1"), and ASCII ("ANSI_X3.4-1968")
// for C, POSIX and any other name without one (ASCII is right on every
// terminal); empty for an empty name (none was sent).
std::string locale_name_codeset(std::string_view locale);

// Whether an env request is taken: LANG and LC_* only (as Debian's sshd
// has it), with a value that is a plain locale name (letters, digits and
// . _ @ + -, at most 64).
bool accepted_environment(std::string_view name, std::string_view value);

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

// Plays the show on `link`.
using ShowRunner = std::function<ShowOutcome(ChannelLink& link, const VisitorTerminal& terminal,
                                             const Options& options, const VisitorStack& stack)>;

// The terminal name from a pty request when it is a plain name (letters,
// digits and . _ + -, at most 64 of them); empty otherwise. It picks a
// terminfo entry, so nothing else may pass.
std::string plain_terminal_name(std::string_view term);

// One whole handshake, pty and shell included, with a client of the
// listener's own over a socket pair: what libssh and its crypto library make
// once a process (their tables of algorithms) is then made before any
// visitor's process is forked, and shared by all of them.
void practise_handshake(ssh_bind bind);

// Serves the connection `fd` to its end and ends the process, after sending
// the listener its report on `report_fd`. The process is confined to
// `sandbox` before it reads the visitor's first byte.
[[noreturn]] void serve_visitor(ssh_bind bind, const Options& options, const Sandbox& sandbox,
                                int fd, const Address& source, int report_fd,
                                const ShowRunner& show);

} // namespace server

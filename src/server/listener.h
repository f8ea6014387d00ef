// The listening process: accepts connections, reads a PROXY header where one
// is expected, holds the counts that limits need (per source, in all, still
// in their handshake), and hands every admitted connection to a process of
// its own (Visitor), forked there and then. A fault, a hang or a flood in
// one visitor's process never reaches another's, and each process has the
// program's globals (the palette buffer, the generator) to itself. The
// listener sees every process end and writes the session's line.
#pragma once

#include "server/address.h"
#include "server/options.h"
#include "server/session_record.h"

#include <chrono>
#include <functional>
#include <libssh/server.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace server {

// What a visitor's process runs: the session over `fd`, then the process
// ends with the report sent. Never returns.
using VisitorMain = std::function<void(int fd, const Address& source, int report_fd)>;

class Listener {
  public:
    // Binds and listens (throws std::runtime_error when it cannot).
    Listener(const Options& options, VisitorMain visitor);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The port actually bound (the one asked for, or the kernel's choice
    // for port 0).
    int port() const { return port_; }
    // Serves until SIGTERM or SIGINT, then ends every session and returns:
    // at SIGINT at once, at SIGTERM once the shows in progress have ended
    // by themselves or the stop's grace has passed (a second signal cuts it
    // short). Ended at once, a show gives its terminal back and says why.
    void run();
    // Called at SIGHUP (systemctl reload), which never stops the server.
    void on_reload(std::function<void()> reload) { reload_ = std::move(reload); }

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        int fd;
        Address peer;
        Clock::time_point deadline;
        std::chrono::system_clock::time_point start;
        std::unique_ptr<class ProxyHeaderReader> header;
        // A LOCAL header came (the balancer's own connection, a health
        // check as a rule): it becomes a session only once the peer sends
        // something; a check that just closes is no session.
        bool local = false;
    };
    struct Child {
        Address source;
        std::chrono::system_clock::time_point start;
        Clock::time_point deadline; // the session limit, with a grace
        std::optional<Report> report;
        bool killed_for_limit = false;
    };

    void accept_all();
    void read_header(std::size_t index);
    // Admits the connection when the limits allow: forks its process.
    void admit(int fd, const Address& source, std::chrono::system_clock::time_point start);
    void refuse(int fd, const Address& source, std::string_view reason);
    void read_reports();
    void reap();
    SessionRecord record_of(const Child& child, int status) const;
    void expire_pending(Clock::time_point now);
    void enforce_session_limits(Clock::time_point now);
    void stop_all(int signal);
    // Reads reports and reaps for up to `timeout_ms`; the stop signal
    // that came meanwhile, if any.
    int wait_for_endings(int timeout_ms);
    int in_handshake() const;
    int from(const std::string& host) const;

    Options options_;
    VisitorMain visitor_;
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    int report_read_ = -1;
    int report_write_ = -1;
    int port_ = 0;
    bool stopping_ = false;
    int stop_signal_ = 0;
    std::function<void()> reload_;
    std::vector<Pending> pending_;
    std::map<pid_t, Child> children_;
    std::map<std::string, int> per_source_;
};

// Writes one line to standard error, whole (the journal takes a line a
// record).
void log_line(const std::string& line);

} // namespace server

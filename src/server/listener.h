// The listening process: accepts connections, reads a PROXY header where one
// is expected, holds the counts that limits need (per address, per network,
// in all, still in their handshake), and hands every admitted connection to
// a process of its own (Visitor), forked there and then. A fault, a hang or
// a flood in one visitor's process never reaches another's, and each process
// has the program's globals (the palette buffer, the generator) to itself.
// The listener sees every process end and writes the session's line.
//
// Before the handshake, as sshd does it: every connection is taken at once
// and answered at once, by the SSH version line of the visitor's process or,
// when a limit turns it away, by the listener's own words (a plain line, a
// version line and an SSH disconnect message, which OpenSSH's ssh prints);
// nobody waits unanswered in the kernel's queue. Newcomers are dropped at
// random as the handshake slots fill (Startups), and a connection that has
// sent nothing within the silence limit is cut. After the handshake the
// waiting line (admission.h) decides when each show starts.
#pragma once

#include "server/address.h"
#include "server/admission.h"
#include "server/options.h"
#include "server/session_record.h"

#include <chrono>
#include <functional>
#include <libssh/server.h>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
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
        std::uint64_t header_bytes = 0; // read so far
    };
    struct Child {
        Address source;
        std::chrono::system_clock::time_point start;
        Clock::time_point deadline; // the session limit, with a grace
        std::optional<Report> report;
        bool killed_for_limit = false;
        // The listener's copy of the connection, kept until the silence
        // limit to see whether the client has sent anything.
        int watch_fd = -1;
        std::uint64_t header_bytes = 0; // the PROXY header's
        Clock::time_point silence_deadline;
        bool cut_for_silence = false;
        Clock::time_point last_late; // its last report of a late wake
        Clock::time_point playing_since;
        enum class Stage { handshake, waiting, playing, turned_away } stage = Stage::handshake;
    };
    // A refused connection, its last words sent, read to its end so that
    // the close sends no reset (which could throw the words away unread).
    struct Closing {
        int fd;
        Clock::time_point deadline;
    };

    void accept_all();
    void read_header(std::size_t index);
    // Admits the connection when the limits allow: forks its process.
    // `header_bytes`: the PROXY header's, which the listener has read.
    void admit(int fd, const Address& source, std::chrono::system_clock::time_point start,
               std::uint64_t header_bytes = 0);
    // Closes `fd` and logs why; `words`, when there are any, are sent to
    // the visitor first (the why as they read it).
    void refuse(int fd, const Address& source, std::string_view reason,
                std::string_view words = {});
    void add_closing(int fd);
    void drain_closing(Clock::time_point now, const std::vector<pollfd>& fds, std::size_t first);
    void check_silence(Clock::time_point now);
    // The answer to a visitor whose handshake is done.
    void answer_ready(pid_t pid, Child& child);
    void let_waiting_in();
    // Nothing to keep on time, or the shows in progress are on time.
    bool on_time();
    void tell_places();
    // In a visitor's process just forked: closes every descriptor of the
    // listener's but the report socket's writing end.
    void close_in_child();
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
    static int count(const std::map<std::string, int>& counts, const std::string& key);
    void forget(Child& child);
    static void count_down(std::map<std::string, int>& counts, const std::string& key);
    // The child's handshake is over (or it ended in it): its slot is free.
    void end_handshake(Child& child, Child::Stage next);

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
    std::map<std::string, int> per_prefix_;
    // Visitors' processes still in their handshake, by network.
    std::map<std::string, int> prefix_startups_;
    std::vector<Closing> closing_;
    WaitingLine line_;
    Lateness lateness_;
    ShowLoad load_;
    // A few shows' CPU time each round, from after the last one sampled.
    void sample_load(Clock::time_point now);
    Clock::time_point load_sampled_;
    pid_t last_sampled_ = 0;
    int playing_ = 0;
    Clock::time_point last_let_in_;
    Clock::time_point places_told_;
    bool places_changed_ = false;
    std::minstd_rand random_;
    // Addresses whose connections were cut for silence, refused at once
    // until `until` (sshd's PerSourcePenalties): a flood that never speaks
    // gives up its handshake slots to visitors who do. Each cut doubles the
    // time, the record goes once it has been spent for a while.
    struct Penalty {
        Clock::time_point until;
        Clock::duration length;
    };
    void penalise(const std::string& host);
    bool penalised(const std::string& host, Clock::time_point now);
    void forget_penalties(Clock::time_point now);
    std::map<std::string, Penalty> penalties_;
    Clock::time_point penalties_swept_;
    // Out of descriptors: accepting rests until then.
    Clock::time_point accept_again_;
};

// Writes one line to standard error, whole (the journal takes a line a
// record).
void log_line(const std::string& line);

} // namespace server

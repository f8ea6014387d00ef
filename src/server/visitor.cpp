#include "server/visitor.h"

#include "server/admission.h"
#include "server/listener.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// The visitor's thread's stack: the show's deepest calls take some 150 KB.
constexpr std::size_t visitor_stack_size = 1024 * 1024;

// What the requests before the show have asked and been given.
struct Handshake {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr; // the one session channel granted
    bool stop = false;             // SIGTERM or SIGINT came
    VisitorRequests requests{ChannelLink::input_capacity};
    ssh_channel_callbacks_struct channel_callbacks{};
};

int on_auth_none(ssh_session, const char*, void*) { return SSH_AUTH_SUCCESS; }

// The channel's requests, each granted (0) or refused (-1) by the rules of
// VisitorRequests.
int on_pty_request(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                   void* user) {
    auto& requests = static_cast<Handshake*>(user)->requests;
    return requests.pty(term != nullptr ? term : "", width, height) ? 0 : -1;
}

int on_shell_request(ssh_session, ssh_channel, void* user) {
    return static_cast<Handshake*>(user)->requests.shell() ? 0 : -1;
}

int on_env_request(ssh_session, ssh_channel, const char* name, const char* value, void* user) {
    auto& requests = static_cast<Handshake*>(user)->requests;
    return name != nullptr && value != nullptr && requests.env(name, value) ? 0 : -1;
}

int on_window_change_early(ssh_session, ssh_channel, int width, int height, int, int, void* user) {
    return static_cast<Handshake*>(user)->requests.window_change(width, height) ? 0 : -1;
}

int on_data_early(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr,
                  void* user) {
    // What comes with the shell request (keys typed ahead) is the show's,
    // within the link's bound.
    if (is_stderr != 0) {
        return static_cast<int>(length);
    }
    // What is not taken stays with libssh, for the link to take in turn.
    auto& requests = static_cast<Handshake*>(user)->requests;
    return static_cast<int>(
        requests.data(std::string_view(static_cast<const char*>(data), length)));
}

ssh_channel on_channel_open(ssh_session session, void* user) {
    auto* handshake = static_cast<Handshake*>(user);
    if (handshake->channel != nullptr) {
        return nullptr; // one session channel a connection
    }
    handshake->channel = ssh_channel_new(session);
    if (handshake->channel == nullptr) {
        return nullptr;
    }
    handshake->channel_callbacks.userdata = handshake;
    handshake->channel_callbacks.channel_pty_request_function = on_pty_request;
    handshake->channel_callbacks.channel_shell_request_function = on_shell_request;
    handshake->channel_callbacks.channel_pty_window_change_function = on_window_change_early;
    handshake->channel_callbacks.channel_data_function = on_data_early;
    handshake->channel_callbacks.channel_env_request_function = on_env_request;
    ssh_callbacks_init(&handshake->channel_callbacks);
    ssh_set_channel_callbacks(handshake->channel, &handshake->channel_callbacks);
    return handshake->channel;
}

// Every request no callback takes: the default answer, which refuses it
// (exec, subsystem, agent and X11 forwarding, port forwarding, other
// channels, other authentication methods). Taken at once, none is queued.
int refuse_message(ssh_session, ssh_message, void*) { return 1; }

void send_report(int report_fd, const Report& report) {
    // The socket is every visitor's, and its queue is short (a few
    // datagrams): with thousands ending at once the send waits its turn.
    // It waits as long as it takes: a report given up would make the
    // listener log the session as crashed. The listener reads without
    // pause, and kills a process that outlives its limits.
    while (::send(report_fd, &report, sizeof report, 0) < 0 && errno == EINTR) {
    }
}

// What the show calls when it woke late: a report to the listener, at most
// one each 100 ms, never waited for (one lost is no matter).
LateWake late_wake_report(int report_fd) {
    return [report_fd, last = Clock::time_point{}]() mutable {
        const Clock::time_point now = Clock::now();
        if (now - last < std::chrono::milliseconds(100)) {
            return;
        }
        last = now;
        Report late;
        late.kind = Report::Kind::late;
        late.pid = ::getpid();
        (void)::send(report_fd, &late, sizeof late, MSG_DONTWAIT);
    };
}

[[noreturn]] void end(int report_fd, Report report, ssh_session session,
                      ssh_counter_struct* counter) {
    if (counter != nullptr) {
        report.bytes_in = counter->in_bytes;
        report.bytes_out = counter->out_bytes;
    }
    report.pid = ::getpid();
    report.kind = Report::Kind::ended;
    send_report(report_fd, report);
    // The process ends here: libssh's and the show's memory go with it.
    (void)session;
    ::_exit(0);
}

} // namespace

namespace {

// The handshake's requests, from the key exchange's end to the shell: the
// callbacks that grant a pty and a shell on the one session channel.
class ShellHandshake {
  public:
    explicit ShellHandshake(ssh_session session) {
        state_.session = session;
        callbacks_.userdata = &state_;
        callbacks_.auth_none_function = on_auth_none;
        callbacks_.channel_open_request_session_function = on_channel_open;
        ssh_callbacks_init(&callbacks_);
        ssh_set_server_callbacks(session, &callbacks_);
        ssh_set_message_callback(session, refuse_message, nullptr);
        ssh_set_auth_methods(session, SSH_AUTH_METHOD_NONE);
    }

    // Until the shell is granted; false (and why) when the visitor went
    // away, the deadline passed or the server is stopping (`stop_fd`, a
    // signal descriptor, -1 for none, polls readable).
    bool run(ssh_event event, Clock::time_point deadline, Ending& why, int stop_fd = -1) {
        if (stop_fd >= 0) {
            ssh_event_add_fd(event, stop_fd, POLLIN, on_stop, &state_);
        }
        const bool granted = wait_for_shell(event, deadline, why);
        if (stop_fd >= 0) {
            ssh_event_remove_fd(event, stop_fd);
        }
        return granted;
    }

    ssh_channel channel() const { return state_.channel; }
    // The terminal as the pty request and the env requests told of it.
    VisitorTerminal terminal() const { return state_.requests.terminal(); }
    std::string& early_input() { return state_.requests.early_input(); }
    // From now on the show's link handles the channel.
    void hand_over() { ssh_remove_channel_callbacks(state_.channel, &state_.channel_callbacks); }

  private:
    static int on_stop(socket_t, int, void* user) {
        static_cast<Handshake*>(user)->stop = true;
        return 0;
    }

    bool wait_for_shell(ssh_event event, Clock::time_point deadline, Ending& why) {
        while (!state_.requests.shell_granted()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                why = Ending::handshake_timeout;
                return false;
            }
            const bool failed =
                ssh_event_dopoll(event, static_cast<int>(std::min<long long>(left, 1000))) ==
                SSH_ERROR;
            if (state_.stop) {
                why = Ending::stopped;
                return false;
            }
            if (failed || (ssh_get_status(state_.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
                (state_.channel != nullptr && ssh_channel_is_closed(state_.channel))) {
                why = state_.channel != nullptr ? Ending::no_show : Ending::left;
                return false;
            }
        }
        return true;
    }

    Handshake state_;
    ssh_server_callbacks_struct callbacks_{};
};

} // namespace

namespace {

// The exit statuses of a show ended from outside: as a shell reports a job
// ended by SIGTERM, and as timeout(1) reports a command it stopped.
constexpr int stopped_status = 128 + SIGTERM;
constexpr int limit_status = 124;

// The signals that end a show (the server stopping: the listener sends
// SIGTERM; SIGINT and SIGQUIT come from a terminal the server was started
// on) are read from a descriptor, so that the show gives the terminal back
// first; none keeps its default action, and the job-control and hang-up
// signals of that terminal are ignored. SIGALRM keeps its own: the
// handshake's hard limit, with no terminal yet to give back.
sigset_t ending_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    return signals;
}

void take_signals() {
    // The listener's answer (admission.h) stays blocked too: it is read.
    sigset_t blocked = ending_signals();
    sigaddset(&blocked, turn_signal());
    ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    for (const int ignored : {SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
        ::signal(ignored, SIG_IGN);
    }
}

// A descriptor that is readable once `after` has passed.
int timer_after(std::chrono::seconds after) {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count());
    if (fd >= 0) {
        ::timerfd_settime(fd, 0, &when, nullptr);
    }
    return fd;
}

VisitorFacts facts_of(ssh_session session, const VisitorTerminal& terminal) {
    VisitorFacts facts;
    printable(facts.term, terminal.term);
    const char* banner = ssh_get_clientbanner(session);
    printable(facts.client, banner != nullptr ? banner : "");
    facts.columns = static_cast<std::uint16_t>(terminal.columns);
    facts.rows = static_cast<std::uint16_t>(terminal.rows);
    return facts;
}

[[noreturn]] void serve_on_this_thread(ssh_bind bind, const Options& options,
                                       const Sandbox& sandbox, int fd, int report_fd,
                                       const ShowRunner& show, const VisitorStack& stack);

struct VisitorThread {
    ssh_bind bind;
    const Options* options;
    const Sandbox* sandbox;
    int fd;
    int report_fd;
    const ShowRunner* show;
    VisitorStack stack;
};

void* run_visitor_thread(void* argument) {
    const auto* visitor = static_cast<const VisitorThread*>(argument);
    serve_on_this_thread(visitor->bind, *visitor->options, *visitor->sandbox, visitor->fd,
                         visitor->report_fd, *visitor->show, visitor->stack);
}

// Room left below the caller's frame when the stack is given back: what the
// calls it makes next may take without a fault.
constexpr std::uintptr_t stack_kept_below = 8 * 1024;

// Gives back the pages of a stack from `low` up to a little below `frame`:
// frames of calls long returned. Whatever is called later finds fresh
// zeroed pages there.
void release_stack_below(std::uintptr_t low, std::uintptr_t frame) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (low == 0 || frame < low + stack_kept_below) {
        return;
    }
    const std::uintptr_t end = (frame - stack_kept_below) & ~(page - 1);
    if (end > low) {
        ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
    }
}

// Where the mapping that holds `address` begins, as /proc/self/maps says; 0
// if it says nothing of it. Read with a buffer on the stack: nothing is
// allocated, so no page of the listener's heap is written.
std::uintptr_t mapping_start(std::uintptr_t address) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::array<char, 4096> buffer{};
    std::size_t held = 0;
    std::uintptr_t found = 0;
    while (found == 0) {
        const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (n <= 0) {
            break;
        }
        held += static_cast<std::size_t>(n);
        std::size_t line = 0;
        for (std::size_t i = 0; i < held && found == 0; ++i) {
            if (buffer[i] != '\n') {
                continue;
            }
            // "low-high perms ...", in hex.
            std::uintptr_t low = 0;
            std::uintptr_t high = 0;
            const char* end = buffer.data() + i;
            const auto first = std::from_chars(buffer.data() + line, end, low, 16);
            if (first.ec == std::errc{} && first.ptr < end && *first.ptr == '-' &&
                std::from_chars(first.ptr + 1, end, high, 16).ec == std::errc{} && address >= low &&
                address < high) {
                found = low;
            }
            line = i + 1;
        }
        // What is left of an unfinished line moves to the front; a line
        // longer than the buffer (no mapping's is) is dropped.
        held = line == 0 && held == buffer.size() ? 0 : held - line;
        std::copy_n(buffer.data() + line, held, buffer.data());
    }
    ::close(fd);
    return found;
}

} // namespace

void VisitorStack::release_unused() const {
    const char here = 0;
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(&here);
    if (size != 0 && frame >= low && frame < low + size) {
        release_stack_below(low, frame);
    }
}

void serve_visitor(ssh_bind bind, const Options& options, const Sandbox& sandbox, int fd,
                   const Address&, int report_fd, const ShowRunner& show) {
    // Below this frame the process's stack holds the listener's deeper
    // calls of before the fork, its start among them: of no use here, and
    // each page the listener writes again would be copied for this process.
    const char here = 0;
    const auto frame = reinterpret_cast<std::uintptr_t>(&here);
    release_stack_below(mapping_start(frame), frame);
    // A stranger's bytes are parsed by a process that can reach nothing:
    // confined while it has one thread, locked on the thread that serves.
    if (!sandbox.confine({fd, report_fd})) {
        log_line(std::string("visitor's process not confined: ") + std::strerror(errno));
        ::_exit(1);
    }
    take_signals();
    // The session runs on a thread of its own: its memory comes from an
    // allocator arena of its own, fresh pages, rather than from the free
    // places left in the listener's heap, each of which would copy a whole
    // page of the listener's on the first write. The process ends on that
    // thread.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapping = ::mmap(nullptr, visitor_stack_size + page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        serve_on_this_thread(bind, options, sandbox, fd, report_fd, show, VisitorStack{});
    }
    // A guard page below the stack: an overflow faults instead of writing
    // into whatever lies beneath.
    ::mprotect(mapping, page, PROT_NONE);
    const VisitorStack stack{reinterpret_cast<std::uintptr_t>(mapping) + page, visitor_stack_size};
    const VisitorThread visitor{bind, &options, &sandbox, fd, report_fd, &show, stack};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, reinterpret_cast<void*>(stack.low), stack.size);
    pthread_t thread{};
    if (pthread_create(&thread, &attributes, run_visitor_thread,
                       const_cast<VisitorThread*>(&visitor)) != 0) {
        serve_on_this_thread(bind, options, sandbox, fd, report_fd, show, VisitorStack{});
    }
    pthread_join(thread, nullptr);
    ::_exit(0);
}

namespace {

void serve_on_this_thread(ssh_bind bind, const Options& options, const Sandbox& sandbox, int fd,
                          int report_fd, const ShowRunner& show, const VisitorStack& stack) {
    // From here on, the calls of the key exchange, the requests and the
    // show only: no file is opened, no process made, nothing reached.
    if (!sandbox.lock()) {
        log_line(std::string("visitor's process not locked: ") + std::strerror(errno));
        ::_exit(1);
    }
    // The handshake's hard limit, whatever libssh is doing: the process
    // dies of SIGALRM, which the listener logs as the timeout.
    ::alarm(static_cast<unsigned>(options.handshake_timeout.count()));
    const Clock::time_point handshake_deadline = Clock::now() + options.handshake_timeout;
    Report report;
    ssh_counter_struct counter{};
    ssh_session session = ssh_new();
    if (session == nullptr || ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
        end(report_fd, report, session, nullptr);
    }
    ssh_set_counters(session, &counter, nullptr);
    // No compression: it would cost every session CPU and some hundred
    // kilobytes of zlib state, for a show of a few kilobytes.
    ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, "none");
    ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, "none");
    // The callbacks are in place before the key exchange: the visitor's
    // first requests may come in the same read as its last key exchange
    // message, and are handled while the exchange ends (a request with no
    // callback yet would wait in libssh's queue, never answered).
    ShellHandshake handshake(session);
    if (ssh_handle_key_exchange(session) != SSH_OK) {
        end(report_fd, report, session, &counter);
    }
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session);
    const sigset_t ending = ending_signals();
    const int stop_fd = ::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    if (!handshake.run(event, handshake_deadline, report.ending, stop_fd)) {
        end(report_fd, report, session, &counter);
    }
    // The show's own limits from here on: the handshake's alarm is off.
    ::alarm(0);
    const VisitorTerminal terminal = handshake.terminal();
    report.facts = facts_of(session, terminal);
    Report started = report;
    started.kind = Report::Kind::show_started;
    started.pid = ::getpid();
    send_report(report_fd, started);
    // The listener's answer: the show now, a wait in line, or a full server.
    // The wait counts in the session's limit.
    const Turn turn = wait_for_turn(session, handshake.channel(), event, stop_fd,
                                    Clock::now() + options.session_limit);
    if (turn == Turn::full || turn == Turn::left || turn == Turn::stopped) {
        report.ending = turn == Turn::full      ? Ending::full
                        : turn == Turn::stopped ? Ending::stopped
                                                : Ending::hung_up;
        report.exit_status = turn == Turn::stopped ? stopped_status : 1;
        ssh_channel_request_send_exit_status(handshake.channel(), report.exit_status);
        ssh_channel_send_eof(handshake.channel());
        ssh_channel_close(handshake.channel());
        ssh_disconnect(session);
        end(report_fd, report, session, &counter);
    }
    if (turn == Turn::go_waited) {
        handshake.early_input().clear();
    }

    const int limit_fd = timer_after(options.session_limit);
    ssh_set_blocking(session, 0);
    handshake.hand_over();
    ShowOutcome outcome;
    {
        ChannelLink link(session, handshake.channel(), event, std::move(handshake.early_input()));
        link.end_when_readable(
            stop_fd, {Ending::stopped,
                      "\r\nskenzatron-server: the server is stopping, so the show ends here.\r\n",
                      stopped_status});
        link.end_when_readable(limit_fd, {Ending::session_limit,
                                          "\r\nskenzatron-server: the session's limit of " +
                                              std::to_string(options.session_limit.count()) +
                                              " s is reached, so the show ends here.\r\n",
                                          limit_status});
        link.keep_alive(options.keepalive_interval, options.keepalive_count, &counter);
        outcome = show(link, terminal, options, stack, late_wake_report(report_fd));
        report.ending = outcome.ending;
        report.exit_status = outcome.exit_status;
        if (const auto& asked = link.end_request()) {
            // Whatever the show made of it (a runner that knows no end
            // hangs up), the session ended as asked.
            report.ending = asked->why;
            if (!asked->line.empty()) {
                report.exit_status = asked->exit_status;
            }
        }
        if (!link.closed()) {
            link.drain(2000);
            ssh_channel_request_send_exit_status(handshake.channel(), report.exit_status);
            ssh_channel_send_eof(handshake.channel());
            ssh_channel_close(handshake.channel());
            // The visitor's ssh closes the connection itself once it has the
            // exit status and the close (and says "Connection to ... closed.");
            // a client that does not is cut off after a while.
            const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < give_up &&
                   (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) {
                if (ssh_event_dopoll(event, 50) == SSH_ERROR) {
                    break;
                }
            }
        }
    }
    ssh_disconnect(session);
    end(report_fd, report, session, &counter);
}

} // namespace

} // namespace server

#include "server/visitor.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <libssh/callbacks.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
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
    bool pty = false;
    bool shell = false;
    VisitorTerminal terminal;
    std::string early_input;
    ssh_channel_callbacks_struct channel_callbacks{};
};

int on_auth_none(ssh_session, const char*, void*) { return SSH_AUTH_SUCCESS; }

int on_pty_request(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                   void* user) {
    auto* handshake = static_cast<Handshake*>(user);
    if (handshake->pty || handshake->shell) {
        return -1;
    }
    handshake->pty = true;
    handshake->terminal.term = plain_terminal_name(term != nullptr ? term : "");
    if (width >= 1 && width <= 1000 && height >= 1 && height <= 1000) {
        handshake->terminal.columns = width;
        handshake->terminal.rows = height;
    }
    return 0;
}

int on_shell_request(ssh_session, ssh_channel, void* user) {
    auto* handshake = static_cast<Handshake*>(user);
    // The show needs a terminal: a shell without one is refused.
    if (!handshake->pty || handshake->shell) {
        return -1;
    }
    handshake->shell = true;
    return 0;
}

int on_window_change_early(ssh_session, ssh_channel, int width, int height, int, int, void* user) {
    auto* handshake = static_cast<Handshake*>(user);
    if (width < 1 || height < 1 || width > 1000 || height > 1000) {
        return -1;
    }
    handshake->terminal.columns = width;
    handshake->terminal.rows = height;
    return 0;
}

int on_data_early(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr,
                  void* user) {
    // What comes with the shell request (keys typed ahead) is the show's,
    // within the link's bound.
    auto* handshake = static_cast<Handshake*>(user);
    if (is_stderr == 0) {
        const std::size_t room =
            ChannelLink::input_capacity -
            std::min(ChannelLink::input_capacity, handshake->early_input.size());
        handshake->early_input.append(static_cast<const char*>(data),
                                      std::min<std::size_t>(room, length));
    }
    return static_cast<int>(length);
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
    ssh_callbacks_init(&handshake->channel_callbacks);
    ssh_set_channel_callbacks(handshake->channel, &handshake->channel_callbacks);
    return handshake->channel;
}

// Every request no callback takes: the default answer, which refuses it
// (exec, subsystem, env, agent and X11 forwarding, port forwarding, other
// channels, other authentication methods). Taken at once, none is queued.
int refuse_message(ssh_session, ssh_message, void*) { return 1; }

void send_report(int report_fd, const Report& report) {
    // The socket is every visitor's: with hundreds ending at once its queue
    // may be full, and a report sent without waiting would be lost (the
    // listener would take the session for crashed). The wait is bounded.
    const timeval patience{2, 0};
    ::setsockopt(report_fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    while (::send(report_fd, &report, sizeof report, 0) < 0 && errno == EINTR) {
    }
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

std::string plain_terminal_name(std::string_view term) {
    if (term.empty() || term.size() > 64) {
        return {};
    }
    for (const char c : term) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-';
        if (!plain) {
            return {};
        }
    }
    if (term.front() == '.' || term.front() == '-') {
        return {};
    }
    return std::string(term);
}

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
    // away, or the deadline passed.
    bool run(ssh_event event, Clock::time_point deadline, Ending& why) {
        while (!state_.shell) {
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
            if (failed || (ssh_get_status(state_.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
                (state_.channel != nullptr && ssh_channel_is_closed(state_.channel))) {
                why = state_.channel != nullptr ? Ending::no_show : Ending::left;
                return false;
            }
        }
        return true;
    }

    ssh_channel channel() const { return state_.channel; }
    const VisitorTerminal& terminal() const { return state_.terminal; }
    std::string& early_input() { return state_.early_input; }
    // From now on the show's link handles the channel.
    void hand_over() { ssh_remove_channel_callbacks(state_.channel, &state_.channel_callbacks); }

  private:
    Handshake state_;
    ssh_server_callbacks_struct callbacks_{};
};

// The practice is only a warm-up: a side that stalls (seen once on a loaded
// machine, the server then not listening for 20 s) gives up soon, and the
// server listens all the same.
constexpr long practice_timeout_seconds = 2;

// The far end of the listener's practice handshake: a libssh client on the
// other end of a socket pair, reading no configuration.
void practice_client(int fd, const char* ciphers) {
    ssh_session client = ssh_new();
    bool process_config = false;
    ssh_options_set(client, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(client, SSH_OPTIONS_FD, &fd);
    ssh_options_set(client, SSH_OPTIONS_HOST, "practice");
    ssh_options_set(client, SSH_OPTIONS_USER, "practice");
    // Named so that no home folder is looked up for it (nothing is read there).
    ssh_options_set(client, SSH_OPTIONS_SSH_DIR, "/nonexistent");
    ssh_options_set(client, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(client, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // Named, so that no known-hosts file is read to order them.
    ssh_options_set(client, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519");
    ssh_options_set(client, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(client, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    ssh_options_set(client, SSH_OPTIONS_TIMEOUT, &practice_timeout_seconds);
    if (ssh_connect(client) == SSH_OK && ssh_userauth_none(client, nullptr) == SSH_AUTH_SUCCESS) {
        ssh_channel channel = ssh_channel_new(client);
        if (ssh_channel_open_session(channel) == SSH_OK &&
            ssh_channel_request_pty_size(channel, "xterm", 80, 25) == SSH_OK &&
            ssh_channel_request_shell(channel) == SSH_OK) {
            char answer[64];
            ssh_channel_write(channel, "x", 1);
            ssh_channel_read_timeout(channel, answer, sizeof answer, 0, 2000);
        }
        ssh_channel_free(channel);
    }
    ssh_disconnect(client);
    ssh_free(client);
    // libssh leaves a socket it was given open; the server sees its end.
    ::close(fd);
}

} // namespace

void practise_handshake(ssh_bind bind) {
    for (const char* ciphers : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
        std::array<int, 2> pair{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
            return;
        }
        std::thread client(practice_client, pair[1], ciphers);
        ssh_session session = ssh_new();
        if (session != nullptr) {
            ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &practice_timeout_seconds);
        }
        if (session != nullptr && ssh_bind_accept_fd(bind, session, pair[0]) == SSH_OK) {
            ShellHandshake handshake(session);
            ssh_event event = ssh_event_new();
            ssh_event_add_session(event, session);
            Ending why{};
            if (ssh_handle_key_exchange(session) == SSH_OK &&
                handshake.run(event, Clock::now() + std::chrono::seconds(5), why)) {
                ssh_set_blocking(session, 0);
                ssh_channel_write(handshake.channel(), "practice", 8);
                const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
                while (Clock::now() < give_up &&
                       !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
                    if (ssh_event_dopoll(event, 50) == SSH_ERROR) {
                        break;
                    }
                }
            }
            ssh_event_remove_session(event, session);
            ssh_event_free(event);
        }
        if (session != nullptr) {
            // Closes pair[0] too; a client still waiting then sees its end.
            ssh_disconnect(session);
            ssh_free(session);
        } else {
            ::close(pair[0]);
        }
        client.join();
    }
}

namespace {

[[noreturn]] void serve_on_this_thread(ssh_bind bind, const Options& options, int fd, int report_fd,
                                       const ShowRunner& show, const VisitorStack& stack);

struct VisitorThread {
    ssh_bind bind;
    const Options* options;
    int fd;
    int report_fd;
    const ShowRunner* show;
    VisitorStack stack;
};

void* run_visitor_thread(void* argument) {
    const auto* visitor = static_cast<const VisitorThread*>(argument);
    serve_on_this_thread(visitor->bind, *visitor->options, visitor->fd, visitor->report_fd,
                         *visitor->show, visitor->stack);
}

// Room left below the caller's frame when the stack is given back: what the
// calls it makes next may take without a fault.
constexpr std::uintptr_t stack_kept_below = 8 * 1024;

} // namespace

void VisitorStack::release_unused() const {
    const char here = 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(&here);
    if (size == 0 || frame < low + stack_kept_below || frame >= low + size) {
        return;
    }
    const std::uintptr_t end = (frame - stack_kept_below) & ~(page - 1);
    if (end > low) {
        ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
    }
}

void serve_visitor(ssh_bind bind, const Options& options, int fd, const Address&, int report_fd,
                   const ShowRunner& show) {
    // The session runs on a thread of its own: its memory comes from an
    // allocator arena of its own, fresh pages, rather than from the free
    // places left in the listener's heap, each of which would copy a whole
    // page of the listener's on the first write. The process ends on that
    // thread.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapping = ::mmap(nullptr, visitor_stack_size + page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        serve_on_this_thread(bind, options, fd, report_fd, show, VisitorStack{});
    }
    // A guard page below the stack: an overflow faults instead of writing
    // into whatever lies beneath.
    ::mprotect(mapping, page, PROT_NONE);
    const VisitorStack stack{reinterpret_cast<std::uintptr_t>(mapping) + page, visitor_stack_size};
    const VisitorThread visitor{bind, &options, fd, report_fd, &show, stack};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, reinterpret_cast<void*>(stack.low), stack.size);
    pthread_t thread{};
    if (pthread_create(&thread, &attributes, run_visitor_thread,
                       const_cast<VisitorThread*>(&visitor)) != 0) {
        serve_on_this_thread(bind, options, fd, report_fd, show, VisitorStack{});
    }
    pthread_join(thread, nullptr);
    ::_exit(0);
}

namespace {

void serve_on_this_thread(ssh_bind bind, const Options& options, int fd, int report_fd,
                          const ShowRunner& show, const VisitorStack& stack) {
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
    if (!handshake.run(event, handshake_deadline, report.ending)) {
        end(report_fd, report, session, &counter);
    }
    Report started;
    started.kind = Report::Kind::show_started;
    started.pid = ::getpid();
    send_report(report_fd, started);

    // The session's limit: the process dies of SIGALRM past it.
    ::alarm(static_cast<unsigned>(options.session_limit.count()));
    ssh_set_blocking(session, 0);
    handshake.hand_over();
    ShowOutcome outcome;
    {
        ChannelLink link(session, handshake.channel(), event, std::move(handshake.early_input()));
        outcome = show(link, handshake.terminal(), options, stack);
        report.ending = outcome.ending;
        report.exit_status = outcome.exit_status;
        if (!link.closed()) {
            link.drain(2000);
            ssh_channel_request_send_exit_status(handshake.channel(), outcome.exit_status);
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

#include "server/visitor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <libssh/callbacks.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// What the requests before the show have asked and been given.
struct Handshake {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr; // the one session channel granted
    bool pty = false;
    bool shell = false;
    VisitorTerminal terminal;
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

int on_data_early(ssh_session, ssh_channel, void*, std::uint32_t length, int, void*) {
    // Nothing typed before the show is kept.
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
    while (::send(report_fd, &report, sizeof report, MSG_DONTWAIT) < 0 && errno == EINTR) {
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

void serve_visitor(ssh_bind bind, const Options& options, int fd, const Address& source,
                   int report_fd, const ShowRunner& show) {
    (void)source;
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
    if (ssh_handle_key_exchange(session) != SSH_OK) {
        end(report_fd, report, session, &counter);
    }

    Handshake handshake;
    handshake.session = session;
    ssh_server_callbacks_struct server_callbacks{};
    server_callbacks.userdata = &handshake;
    server_callbacks.auth_none_function = on_auth_none;
    server_callbacks.channel_open_request_session_function = on_channel_open;
    ssh_callbacks_init(&server_callbacks);
    ssh_set_server_callbacks(session, &server_callbacks);
    ssh_set_message_callback(session, refuse_message, nullptr);
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_NONE);

    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session);
    while (!handshake.shell) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(handshake_deadline - Clock::now())
                .count();
        if (left <= 0) {
            report.ending = Ending::handshake_timeout;
            end(report_fd, report, session, &counter);
        }
        if (ssh_event_dopoll(event, static_cast<int>(std::min<long long>(left, 1000))) ==
            SSH_ERROR) {
            report.ending = handshake.channel != nullptr ? Ending::no_show : Ending::left;
            end(report_fd, report, session, &counter);
        }
        if ((ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
            (handshake.channel != nullptr && ssh_channel_is_closed(handshake.channel))) {
            report.ending = handshake.channel != nullptr ? Ending::no_show : Ending::left;
            end(report_fd, report, session, &counter);
        }
    }
    Report started;
    started.kind = Report::Kind::show_started;
    started.pid = ::getpid();
    send_report(report_fd, started);

    // The session's limit: the process dies of SIGALRM past it.
    ::alarm(static_cast<unsigned>(options.session_limit.count()));
    ssh_set_blocking(session, 0);
    ssh_remove_channel_callbacks(handshake.channel, &handshake.channel_callbacks);
    ShowOutcome outcome;
    {
        ChannelLink link(session, handshake.channel, event);
        outcome = show(link, handshake.terminal, options);
        report.ending = outcome.ending;
        report.exit_status = outcome.exit_status;
        if (!link.closed()) {
            link.drain(2000);
            ssh_channel_request_send_exit_status(handshake.channel, outcome.exit_status);
            ssh_channel_send_eof(handshake.channel);
            ssh_channel_close(handshake.channel);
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

} // namespace server

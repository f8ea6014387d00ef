// The window sizes a visitor's terminal gives, in its pty request and its
// window changes, as the show is told them: a size no terminal has (no cells,
// more than 1000 a side, or past what an int holds) is not followed, and the
// show keeps the size it had. One visitor's session, served as the listener
// serves it (in a process of its own, which it ends), to a libssh client in
// the test's process over a socket pair; the show in it answers each byte
// the visitor sends with the size it was last told.
#include "server/admission.h"
#include "server/options.h"
#include "server/visitor.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using server::ChannelLink;
using server::ShowOutcome;

ShowOutcome answer_with_the_size(ChannelLink& link, const server::VisitorTerminal& terminal,
                                 const server::Options&, const server::VisitorStack&,
                                 const server::LateWake&) {
    int columns = terminal.columns;
    int rows = terminal.rows;
    link.on_resize([&](int new_columns, int new_rows) {
        columns = new_columns;
        rows = new_rows;
    });
    std::array<std::uint8_t, 64> input{};
    while (!link.closed()) {
        link.pump(50);
        // A window change sent before a byte is taken before the byte is.
        const std::size_t got = link.read_some(input);
        for (std::size_t i = 0; i < got; ++i) {
            if (input[i] == 'q') {
                return {};
            }
            link.write(std::to_string(columns) + "x" + std::to_string(rows) + "\n");
        }
    }
    return {server::Ending::hung_up, 0};
}

// A visitor's session in a child process, on one end of a socket pair.
class VisitorProcess {
  public:
    VisitorProcess() {
        ssh_init();
        ssh_key key = nullptr;
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
            return;
        }
        bind_ = ssh_bind_new();
        bool process_config = false;
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key); // the bind takes the key
        std::array<int, 2> pair{};
        std::array<int, 2> reports{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0 ||
            ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, reports.data()) != 0) {
            return;
        }
        // The listener's answer to the visitor's report that its handshake is
        // done, sent at once: go. Blocked before the fork, as the listener
        // has it, so that it waits in the visitor's process to be read.
        sigset_t turn;
        sigemptyset(&turn);
        sigaddset(&turn, server::turn_signal());
        ::sigprocmask(SIG_BLOCK, &turn, nullptr);
        pid_ = ::fork();
        if (pid_ > 0) {
            ::sigqueue(pid_, server::turn_signal(), sigval{server::turn_go});
        }
        if (pid_ == 0) {
            ::close(pair[1]);
            ::close(reports[1]);
            server::Options options;
            server::serve_visitor(bind_, options, sandbox_, pair[0], server::Address{}, reports[0],
                                  answer_with_the_size);
        }
        ::close(pair[0]);
        ::close(reports[0]);
        client_fd_ = pair[1];
        reports_fd_ = reports[1];
    }
    ~VisitorProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (reports_fd_ >= 0) {
            ::close(reports_fd_);
        }
        if (bind_ != nullptr) {
            ssh_bind_free(bind_);
        }
    }
    VisitorProcess(const VisitorProcess&) = delete;
    VisitorProcess& operator=(const VisitorProcess&) = delete;

    // The client's end; libssh leaves it open.
    int client_fd() const { return client_fd_; }
    std::optional<int> wait() {
        int status = 0;
        if (pid_ > 0 && !status_ && ::waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
        }
        return status_;
    }

  private:
    // As the server has it started by this test's user (by root: visitors
    // run as nobody).
    server::Sandbox sandbox_ = server::Sandbox::prepare("nobody");
    ssh_bind bind_ = nullptr;
    pid_t pid_ = -1;
    int client_fd_ = -1;
    int reports_fd_ = -1;
    std::optional<int> status_;
};

// A libssh client that reads no configuration, on `fd`.
class Visitor {
  public:
    explicit Visitor(int fd) : fd_(fd), session_(ssh_new()) {
        bool process_config = false;
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
        ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
        ssh_options_set(session_, SSH_OPTIONS_HOST, "visitor");
        ssh_options_set(session_, SSH_OPTIONS_USER, "visitor");
        ssh_options_set(session_, SSH_OPTIONS_SSH_DIR, "/nonexistent");
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519");
        const long timeout = 10;
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    }
    ~Visitor() {
        if (channel_ != nullptr) {
            ssh_channel_free(channel_);
        }
        ssh_disconnect(session_);
        ssh_free(session_);
        ::close(fd_);
    }
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;

    bool open_terminal(int columns, int rows) {
        if (ssh_connect(session_) != SSH_OK ||
            ssh_userauth_none(session_, nullptr) != SSH_AUTH_SUCCESS) {
            return false;
        }
        channel_ = ssh_channel_new(session_);
        return ssh_channel_open_session(channel_) == SSH_OK &&
               ssh_channel_request_pty_size(channel_, "xterm", columns, rows) == SSH_OK &&
               ssh_channel_request_shell(channel_) == SSH_OK;
    }
    bool change_size(int columns, int rows) {
        return ssh_channel_change_pty_size(channel_, columns, rows) == SSH_OK;
    }
    // The size the show was last told, as it answers a byte.
    std::string size_the_show_has() {
        if (ssh_channel_write(channel_, ".", 1) != 1) {
            return "(the byte was not sent)";
        }
        std::string line;
        std::array<char, 64> got{};
        while (line.find('\n') == std::string::npos) {
            const int n = ssh_channel_read_timeout(channel_, got.data(), got.size(), 0, 5000);
            if (n <= 0) {
                return "(no answer: " + line + ")";
            }
            line.append(got.data(), static_cast<std::size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }
    void end_the_show() {
        ssh_channel_write(channel_, "q", 1);
        std::array<char, 64> got{};
        while (ssh_channel_read_timeout(channel_, got.data(), got.size(), 0, 5000) > 0) {
        }
    }

  private:
    int fd_;
    ssh_session session_;
    ssh_channel channel_ = nullptr;
};

struct SizeCase {
    int columns;
    int rows;
    const char* shown; // the size the show then has
};

TEST(VisitorWindowSize, SizesNoTerminalHasAreNotFollowed) {
    VisitorProcess visitor_process;
    ASSERT_GE(visitor_process.client_fd(), 0);
    {
        Visitor visitor(visitor_process.client_fd());
        // A pty request of no terminal's size leaves the show at 80x24.
        ASSERT_TRUE(visitor.open_terminal(2000, 50));
        EXPECT_EQ(visitor.size_the_show_has(), "80x24") << "the pty request's 2000x50";
        const SizeCase changes[] = {
            {100, 40, "100x40"},  {0, 30, "100x40"},         {120, 0, "100x40"},
            {1001, 30, "100x40"}, {120, 1001, "100x40"},     {120, 100000, "100x40"},
            {-1, -1, "100x40"},   {1000, 1000, "1000x1000"}, {1, 1, "1x1"},
            {80, 25, "80x25"},
        };
        for (const SizeCase& change : changes) {
            ASSERT_TRUE(visitor.change_size(change.columns, change.rows));
            EXPECT_EQ(visitor.size_the_show_has(), change.shown)
                << "after a window change to " << change.columns << "x" << change.rows;
        }
        visitor.end_the_show();
    } // the visitor disconnects: its session ends at once
    const std::optional<int> status = visitor_process.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace

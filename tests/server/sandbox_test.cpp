// What a visitor's process can still do once a stranger's bytes reach it: no
// file opened or made, no program run, no process or thread made, nothing
// connected to, no other process signalled or traced, nothing mapped
// executable, nothing read from the standard descriptors nor written but
// the log (each fails with EPERM or kills the process with SIGSYS), no
// descriptor the server was started with; it runs as the server's other
// user when the server is started by root, in an empty root, with no
// capabilities and no new privileges. One visitor's
// session, served as the listener serves it (a process of its own, the
// sandbox as the listener prepares it), to a libssh client in the test's
// process; the show in it makes one call and says how it went.
#include "server/admission.h"
#include "server/options.h"
#include "server/sandbox.h"
#include "server/visitor.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using server::ChannelLink;
using server::ShowOutcome;

// The user the server drops to in these tests when they run as root.
constexpr const char* other_user = "nobody";

// What a call in the visitor's process came to: its result, or the errno
// it failed with.
using Call = std::function<long()>;

// One session whose show makes `call`, writes "done" or "failed ERRNO",
// and, when `hold` is set, waits for the visitor's byte before it ends.
class SandboxedVisitor {
  public:
    SandboxedVisitor(Call call, bool hold) {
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
        const server::Sandbox sandbox = server::Sandbox::prepare(other_user);
        description_ = sandbox.description();
        // The listener's answer to the visitor's report that its handshake
        // is done, sent at once: go (blocked before the fork, as the
        // listener has it, so that it waits in the visitor's process).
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
            const auto show = [&call, hold](ChannelLink& link, const server::VisitorTerminal&,
                                            const server::Options&, const server::VisitorStack&,
                                            const server::LateWake&) -> ShowOutcome {
                errno = 0;
                const long result = call();
                link.write(result < 0 ? "failed " + std::to_string(errno) + "\n" : "done\n");
                std::array<std::uint8_t, 8> input{};
                while (hold && !link.closed() && link.read_some(input) == 0) {
                    link.pump(50);
                }
                return {};
            };
            server::serve_visitor(bind_, server::Options{}, sandbox, pair[0], server::Address{},
                                  reports[0], show);
        }
        ::close(pair[0]);
        ::close(reports[0]);
        reports_fd_ = reports[1];
        client_fd_ = pair[1];
        session_ = ssh_new();
        bool client_config = false;
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &client_config);
        ssh_options_set(session_, SSH_OPTIONS_FD, &client_fd_);
        ssh_options_set(session_, SSH_OPTIONS_HOST, "visitor");
        ssh_options_set(session_, SSH_OPTIONS_USER, "visitor");
        ssh_options_set(session_, SSH_OPTIONS_SSH_DIR, "/nonexistent");
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519");
        const long timeout = 10;
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    }
    ~SandboxedVisitor() {
        hang_up();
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
    SandboxedVisitor(const SandboxedVisitor&) = delete;
    SandboxedVisitor& operator=(const SandboxedVisitor&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& description() const { return description_; }

    // Into the show: the first line it writes ("" when it wrote none).
    std::string start() {
        if (pid_ <= 0 || ssh_connect(session_) != SSH_OK ||
            ssh_userauth_none(session_, nullptr) != SSH_AUTH_SUCCESS) {
            return "(no session)";
        }
        channel_ = ssh_channel_new(session_);
        if (ssh_channel_open_session(channel_) != SSH_OK ||
            ssh_channel_request_pty_size(channel_, "xterm", 80, 25) != SSH_OK ||
            ssh_channel_request_shell(channel_) != SSH_OK) {
            return "(no show)";
        }
        std::string text;
        std::array<char, 64> got{};
        while (text.find('\n') == std::string::npos) {
            const int n = ssh_channel_read_timeout(channel_, got.data(), got.size(), 0, 10000);
            if (n <= 0) {
                break;
            }
            text.append(got.data(), static_cast<std::size_t>(n));
        }
        return text.substr(0, text.find('\n'));
    }
    void release() { ssh_channel_write(channel_, "q", 1); }
    // The visitor goes: a session that has ended need not wait for it.
    void hang_up() {
        if (channel_ != nullptr) {
            ssh_channel_free(std::exchange(channel_, nullptr));
        }
        if (session_ != nullptr) {
            ssh_disconnect(session_);
            ssh_free(std::exchange(session_, nullptr));
            ::close(client_fd_);
        }
    }

    std::optional<int> wait() {
        int status = 0;
        if (pid_ > 0 && !status_ && ::waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
        }
        return status_;
    }

  private:
    ssh_bind bind_ = nullptr;
    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
    pid_t pid_ = -1;
    int client_fd_ = -1;
    int reports_fd_ = -1;
    std::string description_;
    std::optional<int> status_;
};

// One line of /proc/PID/status ("Uid:\t65534\t65534..."), its value.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            const std::size_t start = line.find_first_not_of(" \t", name.size() + 1);
            const std::size_t end = line.find_last_not_of(" \t");
            return start == std::string::npos ? "" : line.substr(start, end + 1 - start);
        }
    }
    return "(none)";
}

struct Attempt {
    const char* what;
    Call call;
};

TEST(VisitorSandbox, NoFileNoProgramNoProcessNoConnection) {
    const pid_t test_process = ::getpid();
    const std::vector<Attempt> attempts = {
        {"open a file", [] { return long{::open("/etc/passwd", O_RDONLY)}; }},
        {"open the root", [] { return long{::open("/", O_RDONLY | O_DIRECTORY)}; }},
        {"make a file", [] { return long{::open("/tmp/sandboxed", O_CREAT | O_WRONLY, 0600)}; }},
        {"look at a file", [] { return long{::access("/etc/passwd", F_OK)}; }},
        {"run a program",
         [] {
             char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
             return long{::execve(argv[0], argv, nullptr)};
         }},
        {"make a process",
         [] {
             const pid_t child = ::fork();
             if (child == 0) {
                 ::_exit(0);
             }
             return long{child};
         }},
        {"make a thread",
         [] {
             pthread_t thread{};
             const int failed = ::pthread_create(
                 &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
             errno = failed;
             return failed != 0 ? -1L : 0L;
         }},
        {"open a socket", [] { return long{::socket(AF_INET, SOCK_STREAM, 0)}; }},
        {"connect",
         [] {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // An abstract name: no root hides those.
             const char name[] = "\0skenzatron-sandbox-test";
             std::copy(std::begin(name), std::end(name), address.sun_path);
             return ::syscall(SYS_connect, 0, &address, sizeof address);
         }},
        // A pointer whose low half is 0 is no null pointer: the filter
        // reads both halves.
        {"send to an address at a pointer whose low half is 0",
         [] {
             for (const std::uintptr_t at : {0x6000'0000'0000UL, 0x5000'0000'0000UL}) {
                 void* page = ::mmap(reinterpret_cast<void*>(at), 4096, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                 if (page != MAP_FAILED) {
                     auto* address = static_cast<sockaddr_un*>(page);
                     address->sun_family = AF_UNIX;
                     return ::syscall(SYS_sendto, -1, "", 0, 0, address, sizeof *address);
                 }
             }
             return -1L; // no such page: errno says why
         }},
        {"signal another process", [test_process] { return long{::kill(test_process, 0)}; }},
        {"trace another process",
         [test_process] { return ::ptrace(PTRACE_ATTACH, test_process, nullptr, nullptr); }},
        {"map memory executable",
         [] {
             void* page =
                 ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return page == MAP_FAILED ? -1L : 0L;
         }},
        {"make itself more privileged", [] { return long{::setuid(0)}; }},
        // The standard descriptors may be the terminal the server runs on.
        {"read the standard input",
         [] {
             char byte = 0;
             return long{::read(STDIN_FILENO, &byte, 0)};
         }},
        {"read the log's descriptor",
         [] {
             char byte = 0;
             return long{::read(STDERR_FILENO, &byte, 0)};
         }},
        {"write to the standard output", [] { return long{::write(STDOUT_FILENO, "", 0)}; }},
        {"set the log's descriptor's flags",
         [] { return long{::fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK)}; }},
    };
    for (const Attempt& attempt : attempts) {
        SandboxedVisitor visitor(attempt.call, false);
        const std::string said = visitor.start();
        visitor.hang_up();
        const std::optional<int> status = visitor.wait();
        ASSERT_TRUE(status) << attempt.what;
        const bool killed = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS;
        const bool refused = said == "failed " + std::to_string(EPERM);
        EXPECT_TRUE(killed || refused)
            << attempt.what << ": the show said \"" << said << "\", the process "
            << (WIFSIGNALED(*status) ? "died of signal " + std::to_string(WTERMSIG(*status))
                                     : "exited " + std::to_string(WEXITSTATUS(*status)))
            << "; " << visitor.description();
    }
}

TEST(VisitorSandbox, HoldsNoDescriptorTheServerWasStartedWith) {
    // As a shell or a supervisor may leave one open in the server; at a
    // number the session's own descriptors do not take after it is closed.
    const int opened = ::open("/etc/hostname", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int inherited = ::dup2(opened, 60);
    ::close(opened);
    ASSERT_EQ(inherited, 60);
    SandboxedVisitor visitor([inherited] { return long{::fcntl(inherited, F_GETFD)}; }, false);
    EXPECT_EQ(visitor.start(), "failed " + std::to_string(EBADF)) << visitor.description();
    ::close(inherited);
}

TEST(VisitorSandbox, RunsAsTheOtherUserInAnEmptyRootWithNoPrivileges) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {
        const passwd* entry = ::getpwnam(other_user);
        ASSERT_NE(entry, nullptr) << "no user " << other_user;
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    SandboxedVisitor visitor([] { return long{::getuid()}; }, true);
    // The show's own calls are made, and it runs as the user: what is read
    // from outside while it waits for the visitor's byte.
    ASSERT_EQ(visitor.start(), "done") << visitor.description();
    const std::string ids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                            std::to_string(uid) + "\t" + std::to_string(uid);
    EXPECT_EQ(status_field(visitor.pid(), "Uid"), ids);
    const std::string group_ids = std::to_string(gid) + "\t" + std::to_string(gid) + "\t" +
                                  std::to_string(gid) + "\t" + std::to_string(gid);
    EXPECT_EQ(status_field(visitor.pid(), "Gid"), group_ids);
    EXPECT_EQ(status_field(visitor.pid(), "CapEff"), "0000000000000000");
    EXPECT_EQ(status_field(visitor.pid(), "CapPrm"), "0000000000000000");
    EXPECT_EQ(status_field(visitor.pid(), "NoNewPrivs"), "1");
    EXPECT_EQ(status_field(visitor.pid(), "Seccomp"), "2");
    if (::getuid() == 0) {
        EXPECT_EQ(status_field(visitor.pid(), "Groups"), "");
    }
    // The root is a removed directory (where the kernel allows a user
    // namespace when not started by root, which the description says).
    std::array<char, 256> root{};
    const std::string link = "/proc/" + std::to_string(visitor.pid()) + "/root";
    const ssize_t n = ::readlink(link.c_str(), root.data(), root.size() - 1);
    ASSERT_GT(n, 0);
    const std::string target(root.data(), static_cast<std::size_t>(n));
    if (::getuid() == 0 || visitor.description().find("empty-root=") != std::string::npos) {
        EXPECT_TRUE(target.ends_with(" (deleted)")) << target << "; " << visitor.description();
    }
    visitor.release();
    visitor.hang_up();
    const std::optional<int> status = visitor.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace

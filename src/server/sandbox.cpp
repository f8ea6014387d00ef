#include "server/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SKENZATRON_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKENZATRON_ADDRESS_SANITIZER 1
#endif
#endif

namespace server {

namespace {

#ifdef SKENZATRON_ADDRESS_SANITIZER
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t audit_arch = 0; // no allow-list written for it
#endif

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The seccomp program: classic BPF over struct seccomp_data (the call's
// number, the architecture, the six arguments as 64-bit words).
class FilterProgram {
  public:
    explicit FilterProgram(std::uint32_t otherwise) : otherwise_(otherwise) {
        load(offsetof(seccomp_data, arch));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
        // The x32 calls have numbers of their own on the same architecture.
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    }

    // The call `nr` gets `action` whatever its arguments.
    void answer(long nr, std::uint32_t action) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    void allow(long nr) { answer(nr, SECCOMP_RET_ALLOW); }

    // A test of one argument: its high word 0, and its low word one of
    // `one_of`, or (with no list) above `above`.
    struct Condition {
        int arg;
        std::vector<std::uint32_t> one_of;
        std::uint32_t above = 0;
    };

    // The call `nr` is allowed when every condition holds; otherwise it
    // gets `failing`.
    void allow_when(long nr, const std::vector<Condition>& conditions, std::uint32_t failing) {
        // The block after the number's test, its jumps to labels patched at
        // its end: each condition goes on to the next, the last to the
        // allowing return; any that fails to the failing one.
        std::vector<sock_filter> block;
        struct Jump {
            std::size_t at;
            bool on_true;
            std::size_t label;
        };
        std::vector<Jump> jumps;
        std::vector<std::size_t> labels(conditions.size() + 2);
        const std::size_t fail = conditions.size();
        const std::size_t allowed = conditions.size() + 1;
        const auto jump = [&](std::uint16_t code, std::uint32_t k, std::optional<std::size_t> yes,
                              std::optional<std::size_t> no) {
            if (yes) {
                jumps.push_back({block.size(), true, *yes});
            }
            if (no) {
                jumps.push_back({block.size(), false, *no});
            }
            block.push_back(BPF_JUMP(code, k, 0, 0));
        };
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            const Condition& condition = conditions[i];
            labels[i] = block.size();
            const std::size_t next = i + 1 < conditions.size() ? i + 1 : allowed;
            block.push_back(load_statement(argument_high(condition.arg)));
            jump(BPF_JMP | BPF_JEQ | BPF_K, 0, std::nullopt, fail);
            block.push_back(load_statement(argument_low(condition.arg)));
            if (condition.one_of.empty()) {
                jump(BPF_JMP | BPF_JGT | BPF_K, condition.above, next, fail);
            } else {
                for (const std::uint32_t value : condition.one_of) {
                    jump(BPF_JMP | BPF_JEQ | BPF_K, value, next, std::nullopt);
                }
                jump(BPF_JMP | BPF_JEQ | BPF_K, 0, fail, fail); // none of them
            }
        }
        labels[fail] = block.size();
        block.push_back(BPF_STMT(BPF_RET | BPF_K, failing));
        labels[allowed] = block.size();
        block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        for (const Jump& patch : jumps) {
            const auto offset = static_cast<std::uint8_t>(labels[patch.label] - patch.at - 1);
            (patch.on_true ? block[patch.at].jt : block[patch.at].jf) = offset;
        }
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0,
                                 static_cast<std::uint8_t>(block.size())));
        code_.insert(code_.end(), block.begin(), block.end());
    }
    void allow_when(long nr, int arg, const std::vector<std::uint32_t>& values) {
        allow_when(nr, {{arg, values}}, otherwise_);
    }

    // The call `nr` is allowed unless a bit of `mask` is set in its argument
    // `arg`'s low word; then it fails with EPERM.
    void allow_without_bits(long nr, int arg, std::uint32_t mask) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 4));
        load(argument_low(arg));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }

    std::vector<sock_filter> finish() {
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, otherwise_));
        return std::move(code_);
    }

  private:
    static sock_filter load_statement(std::size_t offset) {
        return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
    }
    // Every block leaves the call's number in the accumulator for the next,
    // so the loads of arguments are followed by returns only.
    void load(std::size_t offset) { code_.push_back(load_statement(offset)); }
    static std::size_t argument_low(int arg) {
        return offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(arg) +
               (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
    }
    static std::size_t argument_high(int arg) {
        return offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(arg) +
               (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 4 : 0);
    }

    std::uint32_t otherwise_;
    std::vector<sock_filter> code_;
};

// The calls a visitor's process makes from its first read of the visitor's
// bytes to its end (strace of OpenSSH visitors: the key exchange, rekeying,
// the requests, the show to each of its endings, the report), and the few
// that the C library and the allocator may make on their way.
std::vector<sock_filter> allow_list(pid_t self) {
    // Off the list: the process is killed (the listener logs the signal),
    // or, under AddressSanitizer, the call fails.
    const std::uint32_t otherwise =
        address_sanitizer ? SECCOMP_RET_ERRNO | EPERM : SECCOMP_RET_KILL_PROCESS;
    FilterProgram program(otherwise);
    const auto pid = static_cast<std::uint32_t>(self);
    for (const long nr : {
             // The visitor's socket, the report socket, the link's own
             // descriptors (epoll, the input-ready counter, timers).
             long{SYS_ppoll},
             long{SYS_epoll_pwait},
             long{SYS_epoll_ctl},
             long{SYS_epoll_create1},
             long{SYS_eventfd2},
             long{SYS_timerfd_create},
             long{SYS_timerfd_settime},
             long{SYS_timerfd_gettime},
             long{SYS_signalfd4},
             long{SYS_pipe2},
             long{SYS_close},
             long{SYS_shutdown},
             long{SYS_setsockopt},
             long{SYS_getsockopt},
             long{SYS_getsockname},
             long{SYS_getpeername},
             // Time: the show's clock, its pacing, the process's limits.
             long{SYS_clock_gettime},
             long{SYS_clock_getres},
             long{SYS_gettimeofday},
             long{SYS_clock_nanosleep},
             long{SYS_nanosleep},
             long{SYS_setitimer},
             long{SYS_getitimer},
             // Memory (mmap and mprotect below: never executable).
             long{SYS_brk},
             long{SYS_munmap},
             long{SYS_mremap},
             long{SYS_madvise},
             // Threads already there, signals to this process, the end.
             long{SYS_futex},
             long{SYS_sched_yield},
             long{SYS_rt_sigaction},
             long{SYS_rt_sigprocmask},
             long{SYS_rt_sigreturn},
             long{SYS_rt_sigtimedwait},
             long{SYS_sigaltstack},
             long{SYS_restart_syscall},
             long{SYS_getpid},
             long{SYS_gettid},
             long{SYS_getuid},
             long{SYS_geteuid},
             long{SYS_getgid},
             long{SYS_getegid},
             long{SYS_exit},
             long{SYS_exit_group},
             // Keys for the key exchange and rekeying.
             long{SYS_getrandom},
             // libgcrypt's random generator stirs its own usage into the pool.
             long{SYS_getrusage},
#ifdef SYS_poll
             long{SYS_poll},
             long{SYS_epoll_wait},
             long{SYS_alarm},
             long{SYS_time},
#endif
#ifdef SYS_epoll_pwait2
             long{SYS_epoll_pwait2},
#endif
         }) {
        program.allow(nr);
    }
    // Not the standard descriptors, which may be the terminal the server
    // was started on: nothing read from them, nothing but the log written
    // (standard error).
    constexpr std::uint32_t standard_error = 2;
    for (const long nr : {long{SYS_read}, long{SYS_readv}, long{SYS_recvfrom}, long{SYS_recvmsg}}) {
        program.allow_when(nr, {{0, {}, standard_error}}, SECCOMP_RET_ERRNO | EPERM);
    }
    for (const long nr : {long{SYS_write}, long{SYS_writev}}) {
        program.allow_when(nr, {{0, {}, standard_error - 1}}, SECCOMP_RET_ERRNO | EPERM);
    }
    // To the sockets' own peers only: a datagram socket told an address
    // could reach an abstract Unix socket, which no root hides.
    program.allow_when(SYS_sendto, {{0, {}, standard_error}, {4, {0}}}, otherwise);
    // W^X: nothing new is ever executable.
    program.allow_without_bits(SYS_mmap, 2, PROT_EXEC);
    program.allow_without_bits(SYS_mprotect, 2, PROT_EXEC);
    // The descriptor's own flags only (libssh's non-blocking mode).
    program.allow_when(
        SYS_fcntl, {{0, {}, standard_error}, {1, {F_GETFD, F_SETFD, F_GETFL, F_SETFL}}}, otherwise);
    program.allow_when(SYS_ioctl, {{0, {}, standard_error}, {1, {FIONBIO, FIONREAD}}}, otherwise);
    // The show's timer slack, nothing else of prctl's.
    program.allow_when(SYS_prctl, 0, {PR_SET_TIMERSLACK});
    // Signals to this process only (abort, raise): every visitor's process
    // has the same user, and none may signal another.
    program.allow_when(SYS_tgkill, 0, {pid});
    program.allow_when(SYS_kill, 0, {pid});
    // Files: none can be opened, looked at or made. These fail with EPERM
    // rather than killing, so a library looking for a file (the C library's
    // stdio asks what its descriptor is) carries on without it.
    for (const long nr : {
             long{SYS_openat},
             long{SYS_newfstatat},
             long{SYS_statx},
             long{SYS_faccessat},
             long{SYS_readlinkat},
             long{SYS_fstat},
#ifdef SYS_open
             long{SYS_open},
             long{SYS_creat},
             long{SYS_stat},
             long{SYS_lstat},
             long{SYS_access},
             long{SYS_readlink},
#endif
#ifdef SYS_openat2
             long{SYS_openat2},
#endif
#ifdef SYS_faccessat2
             long{SYS_faccessat2},
#endif
         }) {
        program.answer(nr, SECCOMP_RET_ERRNO | EPERM);
    }
    return program.finish();
}

bool install(const std::vector<sock_filter>& code) {
    const sock_fprog program{static_cast<unsigned short>(code.size()),
                             const_cast<sock_filter*>(code.data())};
    // Every thread of the process at once: the one waiting for the
    // visitor's thread too.
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) ==
           0;
}

bool enter_empty_root(int fd) {
    return ::fchdir(fd) == 0 && ::chroot(".") == 0 && ::chdir("/") == 0;
}

bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The address space the process has now, from its own statistics.
std::uint64_t mapped_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Closes every descriptor from 3 up but `kept` and `also`.
bool close_all_but(std::initializer_list<int> kept, int also) {
    std::vector<unsigned> open(kept.begin(), kept.end());
    open.push_back(static_cast<unsigned>(also));
    std::sort(open.begin(), open.end());
    unsigned from = 3;
    for (const unsigned fd : open) {
        if (fd >= from && fd < static_cast<unsigned>(INT32_MAX)) {
            if (fd > from && ::syscall(SYS_close_range, from, fd - 1, 0) != 0) {
                return false;
            }
            from = fd + 1;
        }
    }
    return ::syscall(SYS_close_range, from, ~0U, 0) == 0;
}

bool set_limit(int resource, rlim_t value) {
    const rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0;
}

bool set_limits() {
    if (!set_limit(RLIMIT_CORE, 0) || !set_limit(RLIMIT_NOFILE, Sandbox::open_files)) {
        return false;
    }
    // SIGXCPU at the soft limit, SIGKILL at the hard one.
    const rlimit cpu{Sandbox::cpu_seconds, Sandbox::cpu_seconds + 1};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) {
        return false;
    }
    if (!address_sanitizer) {
        const std::uint64_t mapped = mapped_bytes();
        if (mapped == 0 || !set_limit(RLIMIT_AS, mapped + Sandbox::memory_headroom)) {
            return false;
        }
    }
    return true;
}

// A directory made and removed at once, and held open: the root of every
// visitor's process. -1 (and why in `missing`) when none could be made.
int make_empty_root(std::string& missing) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && folder[0] == '/' ? folder : "/tmp") +
                       "/skenzatron-empty-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
        missing += " empty root (" + error_text(("mkdtemp " + path).c_str()) + ")";
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    ::rmdir(path.c_str());
    if (fd < 0) {
        errno = saved;
        missing += " empty root (" + error_text(("open " + path).c_str()) + ")";
    }
    return fd;
}

} // namespace

void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
}

Sandbox Sandbox::prepare(const std::string& user) {
    Sandbox sandbox;
    sandbox.as_root_ = ::geteuid() == 0;
    if (sandbox.as_root_) {
        // Read here: nothing can be once visitors' processes are confined.
        const passwd* entry = ::getpwnam(user.c_str());
        if (entry == nullptr) {
            throw std::runtime_error("no user " + user + " for the visitors' processes: make one " +
                                     "(adduser --system --group --no-create-home " + user +
                                     ") or name another with --user");
        }
        if (entry->pw_uid == 0 || entry->pw_gid == 0) {
            throw std::runtime_error("user " + user + " is root's: visitors never run as root");
        }
        sandbox.uid_ = entry->pw_uid;
        sandbox.gid_ = entry->pw_gid;
        sandbox.user_ = user;
    }
    sandbox.empty_root_fd_ = make_empty_root(sandbox.missing_);
    sandbox.user_namespace_ = !sandbox.as_root_ && sandbox.empty_root_fd_ >= 0;
    sandbox.seccomp_ = audit_arch != 0;
    if (audit_arch == 0) {
        sandbox.missing_ += " allow-list (none written for this architecture)";
    }
    // What every visitor's process will do, done once in a child of the
    // listener: what fails here is left out, or stops the server.
    Trial trial = sandbox.try_out();
    if (trial.failed == Trial::Step::confine && sandbox.user_namespace_) {
        sandbox.missing_ +=
            std::string(" empty root (no user namespace: ") + std::strerror(trial.error) + ")";
        sandbox.user_namespace_ = false;
        ::close(std::exchange(sandbox.empty_root_fd_, -1));
        trial = sandbox.try_out();
    }
    if (trial.failed == Trial::Step::confine) {
        throw std::runtime_error(std::string("visitors' processes cannot be confined: ") +
                                 std::strerror(trial.error));
    }
    if (trial.failed == Trial::Step::lock) {
        sandbox.missing_ +=
            std::string(" allow-list (the kernel refused it: ") + std::strerror(trial.error) + ")";
        sandbox.seccomp_ = false;
    }
    if (!sandbox.as_root_) {
        sandbox.missing_ += " user of their own (not started by root)";
    }
    return sandbox;
}

Sandbox::Sandbox(Sandbox&& other) noexcept
    : as_root_(other.as_root_), user_namespace_(other.user_namespace_), seccomp_(other.seccomp_),
      empty_root_fd_(std::exchange(other.empty_root_fd_, -1)), uid_(other.uid_), gid_(other.gid_),
      user_(std::move(other.user_)), missing_(std::move(other.missing_)) {}

Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
    if (this != &other) {
        if (empty_root_fd_ >= 0) {
            ::close(empty_root_fd_);
        }
        as_root_ = other.as_root_;
        user_namespace_ = other.user_namespace_;
        seccomp_ = other.seccomp_;
        empty_root_fd_ = std::exchange(other.empty_root_fd_, -1);
        uid_ = other.uid_;
        gid_ = other.gid_;
        user_ = std::move(other.user_);
        missing_ = std::move(other.missing_);
    }
    return *this;
}

Sandbox::~Sandbox() {
    if (empty_root_fd_ >= 0) {
        ::close(empty_root_fd_);
    }
}

bool Sandbox::confine(std::initializer_list<int> kept) const {
    if (!close_all_but(kept, empty_root_fd_)) {
        return false;
    }
    // The limit on memory is taken from the process as it is, so before
    // the root that hides its statistics.
    if (!set_limits()) {
        return false;
    }
    if (user_namespace_ && ::unshare(CLONE_NEWUSER) != 0) {
        return false;
    }
    if (empty_root_fd_ >= 0) {
        if ((as_root_ || user_namespace_) && !enter_empty_root(empty_root_fd_)) {
            return false;
        }
        ::close(empty_root_fd_);
    }
    if (as_root_) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 ||
            ::setresuid(uid_, uid_, uid_) != 0) {
            return false;
        }
    } else if (user_namespace_ && !drop_capabilities()) {
        // The namespace's own capabilities, which only its root needed.
        return false;
    }
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

Sandbox::Trial Sandbox::try_out() const {
    const pid_t child = ::fork();
    if (child < 0) {
        return {Trial::Step::confine, errno};
    }
    if (child == 0) {
        // The exit status: 0, or the failed step's errno (below 128), with
        // 128 added when it was lock().
        if (!confine({})) {
            ::_exit(std::min(errno, 127));
        }
        ::_exit(lock() ? 0 : 128 + std::min(errno, 127));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        return {Trial::Step::confine, EINVAL};
    }
    const int code = WEXITSTATUS(status);
    if (code == 0) {
        return {};
    }
    return {code >= 128 ? Trial::Step::lock : Trial::Step::confine, code & 127};
}

bool Sandbox::lock() const {
    // The process's threads are all there: none more, and no process.
    if (!set_limit(RLIMIT_NPROC, 0)) {
        return false;
    }
    return !seccomp_ || install(allow_list(::getpid()));
}

std::string Sandbox::description() const {
    std::string text = "sandbox for visitors:";
    if (as_root_) {
        text += " user=" + user_ + " (uid " + std::to_string(uid_) + ")";
    }
    if (empty_root_fd_ >= 0) {
        text += as_root_ ? " empty-root=chroot" : " empty-root=user-namespace";
    }
    if (seccomp_) {
        text += address_sanitizer ? " allow-list=seccomp (EPERM off the list: ASan build)"
                                  : " allow-list=seccomp";
    }
    text += " no-new-privileges limits=files:" + std::to_string(open_files) +
            ",cpu:" + std::to_string(cpu_seconds) + "s,processes:0";
    text += address_sanitizer ? ",memory:unlimited (ASan build)"
                              : ",memory:+" + std::to_string(memory_headroom >> 20) + "MB";
    if (!missing_.empty()) {
        text += "; without:" + missing_;
    }
    return text;
}

} // namespace server

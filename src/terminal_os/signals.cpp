#include "terminal_os/signals.h"

#include "terminal_os/tty.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace terminal {

namespace {

constexpr std::array termination_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::array crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// What a crash handler needs besides its own: a handler for a stack
// overflow runs where the overflow left room, and the restore writes and
// two terminal calls fit many times over.
constexpr std::size_t crash_stack_floor = 64 * 1024;

std::atomic<bool> guard_in_place{false};

volatile std::sig_atomic_t pending_terminate = 0;
volatile std::sig_atomic_t pending_stop = 0;
volatile std::sig_atomic_t pending_resume = 0;
volatile std::sig_atomic_t pending_resize = 0;
std::array<int, 2> wake_pipe = {-1, -1};

// What a handler writes to give the terminal back, in two slots: the main
// thread fills the one not published and then publishes it, so a signal
// that comes meanwhile still finds the last whole one. The signal fences
// keep the compiler from moving the filling past the publication.
struct Emergency {
    int fd = -1; // whose modes are given back, or -1
    int restore_fd = -1;
    termios modes{};
    std::size_t length = 0;
    std::array<char, 8192> bytes{};
};
std::array<Emergency, 2> emergencies{};
std::atomic<int> published_emergency{-1}; // a slot, or -1: none
static_assert(std::atomic<int>::is_always_lock_free, "a handler may only touch lock-free atomics");

std::array<struct sigaction, NSIG> previous_actions{};

void wake() {
    if (wake_pipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
    }
}

void emergency_restore() {
    const int slot = published_emergency.exchange(-1);
    if (slot < 0) {
        return;
    }
    std::atomic_signal_fence(std::memory_order_acquire);
    const Emergency& e = emergencies[static_cast<std::size_t>(slot)];
    if (e.length > 0) {
        // CAN ends any sequence a frame left half written.
        [[maybe_unused]] ssize_t ignored = ::write(e.restore_fd, "\x18", 1);
        ignored = ::write(e.restore_fd, e.bytes.data(), e.length);
    }
    if (e.fd >= 0) {
        restore_modes(e.fd, e.modes);
    }
}

void on_termination(int signal) {
    if (pending_terminate == signal) {
        // Asked twice: the main thread is not getting to it.
        emergency_restore();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    pending_terminate = signal;
    wake();
}

void on_crash(int signal) {
    emergency_restore();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void on_stop(int) {
    pending_stop = 1;
    wake();
}
void on_resume(int) {
    pending_resume = 1;
    wake();
}
void on_resize(int) {
    pending_resize = 1;
    wake();
}

void install(int signal, void (*handler)(int), int flags = 0) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags; // no SA_RESTART: a blocked write or poll returns
    ::sigaction(signal, &action, &previous_actions[static_cast<std::size_t>(signal)]);
}

void uninstall(int signal) {
    ::sigaction(signal, &previous_actions[static_cast<std::size_t>(signal)], nullptr);
}

void unblock(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

std::size_t crash_stack_size() {
    // SIGSTKSZ is a sysconf call since glibc 2.34; it may exceed the floor
    // on machines with large vector registers to save.
    return std::max(crash_stack_floor, static_cast<std::size_t>(SIGSTKSZ));
}

} // namespace

SignalGuard::SignalGuard() {
    if (guard_in_place.exchange(true)) {
        throw GuardTaken{};
    }
    crash_stack_.resize(crash_stack_size());
    stack_t stack{};
    stack.ss_sp = crash_stack_.data();
    stack.ss_size = crash_stack_.size();
    ::sigaltstack(&stack, &previous_stack_);

    if (::pipe2(wake_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe = {-1, -1};
    }
    for (const int s : termination_signals) {
        install(s, on_termination);
    }
    for (const int s : crash_signals) {
        install(s, on_crash, SA_ONSTACK);
    }
    install(SIGTSTP, on_stop);
    install(SIGCONT, on_resume);
    install(SIGWINCH, on_resize);
}

SignalGuard::~SignalGuard() {
    for (const int s : termination_signals) {
        uninstall(s);
    }
    for (const int s : crash_signals) {
        uninstall(s);
    }
    uninstall(SIGTSTP);
    uninstall(SIGCONT);
    uninstall(SIGWINCH);
    clear_emergency();
    ::sigaltstack(&previous_stack_, nullptr);
    for (int& fd : wake_pipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    pending_terminate = 0;
    pending_stop = 0;
    pending_resume = 0;
    pending_resize = 0;
    guard_in_place = false;
}

int SignalGuard::wake_fd() const { return wake_pipe[0]; }

SignalGuard::Events SignalGuard::take() {
    if (wake_pipe[0] >= 0) {
        std::array<char, 64> drain{};
        while (::read(wake_pipe[0], drain.data(), drain.size()) > 0) {
        }
    }
    Events events;
    events.terminate = pending_terminate;
    events.stop = pending_stop != 0;
    events.resumed = pending_resume != 0;
    events.resized = pending_resize != 0;
    pending_stop = 0;
    pending_resume = 0;
    pending_resize = 0;
    return events;
}

void SignalGuard::set_emergency(int tty_fd, const termios& modes, std::string_view restore,
                                int restore_fd) {
    const int slot = published_emergency == 0 ? 1 : 0;
    Emergency& e = emergencies[static_cast<std::size_t>(slot)];
    e.fd = tty_fd;
    e.restore_fd = restore_fd;
    e.modes = modes;
    e.length = std::min(restore.size(), e.bytes.size());
    std::copy_n(restore.begin(), e.length, e.bytes.begin());
    std::atomic_signal_fence(std::memory_order_release);
    published_emergency = slot;
}

void SignalGuard::clear_emergency() {
    published_emergency = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void SignalGuard::die_by(int signal) {
    ::signal(signal, SIG_DFL);
    unblock(signal);
    ::raise(signal);
    ::_exit(128 + signal);
}

void SignalGuard::stop_now() {
    ::signal(SIGTSTP, SIG_DFL);
    unblock(SIGTSTP);
    ::raise(SIGTSTP);
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTSTP, &action, nullptr);
}

} // namespace terminal

/*
 * Turns signals into flags for the main thread, and gives the terminal back when a signal ends the
 * process from inside a handler. A handler sets its flag and writes a byte to a pipe; the main
 * thread waits on wake_fd(), then calls take(). Crashes and a repeated termination signal go
 * through emergency_restore(), which does nothing until set_emergency() has supplied a descriptor.
 * The state is process-wide, so two guards alive at once would overwrite each other's.
 */
#include "terminal/signals.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace terminal {

namespace {

constexpr std::array termination_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::array crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

volatile std::sig_atomic_t pending_terminate = 0;
volatile std::sig_atomic_t pending_stop = 0;
volatile std::sig_atomic_t pending_resume = 0;
volatile std::sig_atomic_t pending_resize = 0;
std::array<int, 2> wake_pipe = {-1, -1};

// Written by the main thread while no emergency length is published.
std::array<char, 8192> emergency_bytes{};
volatile std::sig_atomic_t emergency_length = 0;
volatile std::sig_atomic_t emergency_fd = -1;
termios emergency_modes{};

// Indexed by signal number; install() fills an entry and uninstall() puts it back.
struct sigaction previous_actions[65];

void wake() {
    if (wake_pipe[1] >= 0) {
        const char byte = 0;
        // The pipe is non-blocking, so a write to a full one fails without harm: it is readable
        // already.
        [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
    }
}

void emergency_restore() {
    const int fd = emergency_fd;
    if (fd < 0) {
        return;
    }
    // CAN ends any sequence a frame left half written.
    [[maybe_unused]] ssize_t ignored = ::write(fd, "\x18", 1);
    const auto length = static_cast<std::size_t>(emergency_length);
    if (length > 0) {
        ignored = ::write(fd, emergency_bytes.data(), length);
    }
    ::tcflush(fd, TCIFLUSH);
    ::tcsetattr(fd, TCSANOW, &emergency_modes);
    // Makes a further call return early, so the restore is not sent twice.
    emergency_fd = -1;
}

void on_termination(int signal) {
    if (pending_terminate == signal) {
        // Asked twice: the main thread is not getting to it.
        emergency_restore();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // The signal is blocked while its own handler runs, so the raise takes effect once this
        // returns.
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

void install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked write or poll returns
    ::sigaction(signal, &action, &previous_actions[signal]);
}

void uninstall(int signal) { ::sigaction(signal, &previous_actions[signal], nullptr); }

void unblock(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace

SignalGuard::SignalGuard() {
    if (::pipe2(wake_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a pipe the flags are still set, but wake() writes nothing and wake_fd() gives
        // -1.
        wake_pipe = {-1, -1};
    }
    for (const int s : termination_signals) {
        install(s, on_termination);
    }
    for (const int s : crash_signals) {
        install(s, on_crash);
    }
    install(SIGTSTP, on_stop);
    install(SIGCONT, on_resume);
    install(SIGWINCH, on_resize);
}

SignalGuard::~SignalGuard() {
    // Handlers are removed before the pipe is closed, so none writes to a closed descriptor.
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
    for (int& fd : wake_pipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

int SignalGuard::wake_fd() const { return wake_pipe[0]; }

SignalGuard::Events SignalGuard::take() {
    // Drained before the flags are read: a signal arriving in between leaves its byte for the next
    // wait.
    if (wake_pipe[0] >= 0) {
        std::array<char, 64> drain{};
        while (::read(wake_pipe[0], drain.data(), drain.size()) > 0) {
        }
    }
    Events events;
    // Not cleared below, so a later signal of the same number counts as the second in
    // on_termination().
    events.terminate = pending_terminate;
    events.stop = pending_stop != 0;
    events.resumed = pending_resume != 0;
    events.resized = pending_resize != 0;
    pending_stop = 0;
    pending_resume = 0;
    pending_resize = 0;
    return events;
}

void SignalGuard::set_emergency(int tty_fd, const termios& modes, std::string_view restore) {
    // Zero while the buffer changes, so a handler skips the text; anything past 8192 bytes is cut.
    emergency_length = 0;
    const std::size_t length = std::min(restore.size(), emergency_bytes.size());
    std::memcpy(emergency_bytes.data(), restore.data(), length);
    emergency_modes = modes;
    emergency_fd = tty_fd;
    emergency_length = static_cast<std::sig_atomic_t>(length);
}

void SignalGuard::clear_emergency() {
    emergency_fd = -1;
    emergency_length = 0;
}

void SignalGuard::die_by(int signal) {
    ::signal(signal, SIG_DFL);
    // A blocked signal would only stay pending. Should raise() return, SIGTERM (15) exits with
    // 143.
    unblock(signal);
    ::raise(signal);
    ::_exit(128 + signal);
}

void SignalGuard::stop_now() {
    ::signal(SIGTSTP, SIG_DFL);
    unblock(SIGTSTP);
    ::raise(SIGTSTP);
    // Not done through install(), which would overwrite the saved action the destructor puts back.
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTSTP, &action, nullptr);
}

} // namespace terminal

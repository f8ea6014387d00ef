// Signals while the show has the terminal. A handler can reach nothing but
// process-wide state, so this file keeps the few globals the program has:
// flags for the signals to be handled on the main thread, the write end of a
// pipe that wakes it from a wait, and what a crash handler must write to
// the terminal to give it back. There is one such state, so there is at
// most one guard at a time.
#pragma once

#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <termios.h>
#include <vector>

namespace terminal {

// A second guard while one is in place: the two would undo each other's
// handlers, and the last one gone would leave the terminal unguarded.
class GuardTaken : public std::logic_error {
  public:
    GuardTaken() : std::logic_error("the signals are already guarded") {}
};

class SignalGuard {
  public:
    // Termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and SIGTSTP are
    // noted and handled on the main thread; a second one of the same kind
    // restores the terminal at once. Crash signals restore it at once, on a
    // stack of their own, so a stack overflow does too. Throws GuardTaken
    // if there is a guard already.
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

    // Readable once a signal has come.
    int wake_fd() const;

    struct Events {
        int terminate = 0; // the signal, or 0
        bool stop = false;
        bool resumed = false;
        bool resized = false;
    };
    Events take();

    // What restores the terminal if the process must end from a handler:
    // `restore` written to `tty_fd` (after a CAN that ends any sequence
    // left half written), then `modes` given back as Tty::give_back does.
    void set_emergency(int tty_fd, const termios& modes, std::string_view restore) {
        set_emergency(tty_fd, modes, restore, tty_fd);
    }
    // The same with `restore` written to another terminal, `restore_fd`
    // (the show's output where the keyboard is another stream); `tty_fd`
    // -1 where no modes were changed.
    void set_emergency(int tty_fd, const termios& modes, std::string_view restore, int restore_fd);
    void clear_emergency();

    // Ends the process by `signal` with its default action.
    [[noreturn]] static void die_by(int signal);
    // Stops the process as SIGTSTP does; returns once it is continued.
    static void stop_now();

  private:
    std::vector<std::byte> crash_stack_;
    stack_t previous_stack_{};
};

} // namespace terminal

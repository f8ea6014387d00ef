// Signals while the show has the terminal. A handler can reach nothing but
// process-wide state, so this file keeps the few globals the program has:
// flags for the signals to be handled on the main thread, the write end of a
// pipe that wakes it from a wait, and what a crash handler must write to
// the terminal to give it back.
#pragma once

#include <string_view>
#include <termios.h>

namespace terminal {

class SignalGuard {
  public:
    // Termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and SIGTSTP are
    // noted and handled on the main thread; a second one of the same kind
    // restores the terminal at once. Crash signals restore it at once.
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

    // What restores the terminal if the process must end from a handler.
    void set_emergency(int tty_fd, const termios& modes, std::string_view restore);
    void clear_emergency();

    // Ends the process by `signal` with its default action.
    [[noreturn]] static void die_by(int signal);
    // Stops the process as SIGTSTP does; returns once it is continued.
    static void stop_now();
};

} // namespace terminal

#include "host/play.h"

#include "host/host_stdio.h"
#include "host/real_time_pacer.h"
#include "show/show.h"
#include "terminal/front_end.h"
#include "terminal/plain_keyboard.h"
#include "terminal/tty.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/display_timing.h"
#include "virtual_pc/machine.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace host {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

int play_show() { return play(program_main); }

int play(int (*program)()) {
    // DOS ignores the results of writes; a reader that has gone must not
    // end the show.
    std::signal(SIGPIPE, SIG_IGN);
    // The display was scanning long before the show started; its phase is
    // the one a viewer wants: the first retrace, and with it the first
    // frame of the error, comes just after the program has saved the
    // palette (4.4 ms on the machine) and written the error, rather than a
    // frame later.
    vpc::RealClock clock(vpc::DisplayTiming::retrace_start(0) - std::chrono::microseconds(5'500));
    vpc::Machine machine(clock);
    RealTimePacer pacer(clock);
    machine.set_pacer(&pacer);

    const terminal::FrontEndSettings settings{environment("TERM"), environment("COLORTERM"),
                                              !environment("TMUX").empty(),
                                              !environment("STY").empty()};
    // Without a controlling terminal, or one that cannot place text, the
    // show is not drawn; a terminal on standard input is still its keyboard.
    std::optional<terminal::Tty> monitor;
    if (settings.term != "dumb") {
        monitor = terminal::Tty::open_controlling();
    }
    std::optional<terminal::Tty> keyboard;
    if (!monitor) {
        keyboard = terminal::Tty::of(STDIN_FILENO);
    }
    StdioOptions options;
    options.console_on_terminal = monitor && terminal::is_controlling_terminal(STDOUT_FILENO);
    bind_stdio(machine, options);

    std::optional<terminal::FrontEnd> front_end;
    std::optional<terminal::PlainKeyboard> plain_keyboard;
    if (monitor) {
        front_end.emplace(machine, *monitor, settings);
        front_end->start();
    } else if (keyboard) {
        plain_keyboard.emplace(machine, *keyboard);
        plain_keyboard->start();
    }
    const vpc::RunResult result = machine.run(program);
    if (front_end) {
        front_end->finish();
    }
    if (plain_keyboard) {
        plain_keyboard->finish();
    }
    return result.exit_status;
}

} // namespace host

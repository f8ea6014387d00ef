// skenzatron: the show on a virtual PC, with the host's standard streams as
// its DOS handles and the controlling terminal as its monitor and keyboard.
#include "host/host_stdio.h"
#include "host/real_time_pacer.h"
#include "show/show.h"
#include "terminal/front_end.h"
#include "terminal/tty.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/machine.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

int main() {
    // DOS ignores the results of writes; a reader that has gone must not
    // end the show.
    std::signal(SIGPIPE, SIG_IGN);
    vpc::RealClock clock;
    vpc::Machine machine(clock);
    host::RealTimePacer pacer(clock);
    machine.set_pacer(&pacer);

    const terminal::FrontEndSettings settings{environment("TERM"), environment("COLORTERM"),
                                              !environment("TMUX").empty(),
                                              !environment("STY").empty()};
    // Without a controlling terminal, or one that cannot place text, the
    // show runs headless.
    std::optional<terminal::Tty> tty;
    if (settings.term != "dumb") {
        tty = terminal::Tty::open_controlling();
    }
    host::StdioOptions options;
    if (tty) {
        options.console_on_terminal = terminal::is_controlling_terminal(STDOUT_FILENO);
        options.keyboard_from_front_end = true;
    }

    const vpc::RunResult result = [&] {
        const host::HostStdio stdio(machine, options);
        std::optional<terminal::FrontEnd> front_end;
        if (tty) {
            front_end.emplace(machine, *tty, settings);
            front_end->start();
        }
        vpc::RunResult run = machine.run(program_main);
        if (front_end) {
            front_end->finish();
        }
        return run;
    }();
    return result.exit_status;
}

// skenzatron: the show on a virtual PC, with the host's standard streams as
// its DOS handles.
#include "host/host_stdio.h"
#include "show/show.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/machine.h"

#include <csignal>

int main() {
    // DOS ignores the results of writes; a reader that has gone must not
    // end the show.
    std::signal(SIGPIPE, SIG_IGN);
    vpc::RealClock clock;
    vpc::Machine machine(clock);
    const vpc::RunResult result = [&] {
        const host::HostStdio stdio(machine);
        return machine.run(program_main);
    }();
    return result.exit_status;
}

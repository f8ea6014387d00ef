// How the real-time pacer rests the host, and what the program loses by it:
// the show's pauses and its fade on the host's clock, headless, with the CPU
// they cost and how often the host was woken.
#include "screen/screen.h"
#include "session/real_time_pacer.h"
#include "show/pause.h"
#include "timer/pit_stopwatch.h"
#include "virtual_pc/machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

using Host = std::chrono::steady_clock;

struct Usage {
    double cpu_ms;
    long wakeups; // voluntary context switches
};

Usage usage_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    return {cpu, u.ru_nvcsw};
}

double ms(Host::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_spread(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%s: min %.3f, median %.3f, max %.3f %s (%zu)\n", what, values.front(),
                values[values.size() / 2], values.back(), unit, values.size());
}

// The pauses of the prank: 75 ms each, timed on the host around the call.
std::vector<double> pause_overshoots;

int pauses() {
    for (int i = 0; i < 20; ++i) {
        const Host::time_point start = Host::now();
        pause_ms(75);
        pause_overshoots.push_back(ms(Host::now() - start) - 75.0);
    }
    return 0;
}

} // namespace

int main() {
    vpc::RealClock clock;
    vpc::Machine machine(clock);
    session::RealTimePacer pacer(clock);
    machine.set_pacer(&pacer);
    machine.dos().bind_output({vpc::Device::nul, {}});

    Usage before = usage_now();
    Host::time_point start = Host::now();
    std::uint64_t rests = pacer.rests();
    machine.run(pauses);
    Usage after = usage_now();
    double wall = ms(Host::now() - start);
    print_spread("pause of 75 ms, overshoot", pause_overshoots, "ms");
    std::printf("pauses: CPU %.1f ms over %.0f ms (%.2f %%), %llu rests, %.0f wake-ups a second\n",
                after.cpu_ms - before.cpu_ms, wall, 100.0 * (after.cpu_ms - before.cpu_ms) / wall,
                static_cast<unsigned long long>(pacer.rests() - rests),
                static_cast<double>(after.wakeups - before.wakeups) / wall * 1e3);

    // The fade: each retrace's lateness, and one pass of the DAC per retrace.
    std::vector<double> lateness;
    std::vector<int> level_at_retrace;
    // White text is DAC entry 63.
    machine.on_frame([&](const vpc::Frame& frame) {
        lateness.push_back(
            std::chrono::duration<double, std::micro>(machine.now() - frame.time).count());
        level_at_retrace.push_back(frame.colours[15].red);
    });
    before = usage_now();
    start = Host::now();
    rests = pacer.rests();
    machine.run([] { return fade_palette_to_black(); });
    after = usage_now();
    wall = ms(Host::now() - start);
    machine.on_frame({});
    int one_step = 0;
    int other = 0;
    for (std::size_t i = 1; i < level_at_retrace.size(); ++i) {
        const int drop = level_at_retrace[i - 1] - level_at_retrace[i];
        if (level_at_retrace[i - 1] == 0) {
            break;
        }
        (drop == 1 ? one_step : other) += 1;
    }
    print_spread("fade: retrace seen late by", lateness, "us");
    std::printf("fade: %d frames lowered white by one step, %d by more or none\n", one_step, other);
    std::printf("fade: CPU %.1f ms over %.0f ms (%.2f %%), %llu rests\n",
                after.cpu_ms - before.cpu_ms, wall, 100.0 * (after.cpu_ms - before.cpu_ms) / wall,
                static_cast<unsigned long long>(pacer.rests() - rests));
    return 0;
}

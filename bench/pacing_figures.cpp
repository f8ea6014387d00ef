// How the one pacer rests the host, and what the program loses by it: the
// show's pauses and its fade on the host's clock, headless, with the CPU
// they cost and how often the host was woken. A pause ends with a byte
// written out, which the host shows at its time; the fade changes the
// picture at every retrace, as a monitor would see it.
#include "platform/platform.h"
#include "screen/screen.h"
#include "show/pause.h"
#include "timer/pit_stopwatch.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

namespace {

using Host = std::chrono::steady_clock;

struct Usage {
    double cpu_ms;
    long wakeups; // context switches, voluntary and not
};

Usage usage_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    return {cpu, u.ru_nvcsw + u.ru_nivcsw};
}

double ms(Host::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's order alone. There must be at least one
// value, and of an even count the upper middle one is the median: index 10 of 20.
void print_spread(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%s: min %.3f, median %.3f, max %.3f %s (%zu)\n", what, values.front(),
                values[values.size() / 2], values.back(), unit, values.size());
}

// A host that sleeps, with a viewer that sees a new picture at every retrace
// or none at all.
class SleepingHost final : public vpc::PaceHost {
  public:
    SleepingHost(vpc::Machine& machine, const vpc::PacedClock& clock)
        : machine_(machine), clock_(clock) {}

    bool rest(vpc::Nanos until) override {
        const vpc::Nanos left = std::max(vpc::Nanos{0}, until - clock_.host_time());
        const timespec timeout{0, static_cast<long>(left.count())};
        ::ppoll(nullptr, 0, &timeout, nullptr);
        return true;
    }
    void await_key(std::optional<vpc::Nanos>) override {}
    std::optional<vpc::Nanos> next_change(vpc::Nanos) override {
        return every_retrace ? std::optional(machine_.next_retrace()) : std::nullopt;
    }

    bool every_retrace = false;

  private:
    vpc::Machine& machine_;
    const vpc::PacedClock& clock_;
};

// The pauses of the prank: 75 ms each, a byte written after each.
int pauses() {
    for (int i = 0; i < 20; ++i) {
        pause_ms(75);
        dos_write(1, "x", 1);
    }
    return 0;
}

} // namespace

int main() {
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
    vpc::PacedClock clock(vpc::steady_host_time());
    vpc::Machine machine(clock);
    SleepingHost host(machine, clock);
    vpc::AheadPacer pacer(machine, clock, host);
    machine.set_pacer(&pacer);

    // Each byte's host time against the pause's end on the host's clock.
    std::vector<double> pause_overshoots;
    Host::time_point pause_started = Host::now();
    machine.dos().bind_output({vpc::Device::file, [&](std::span<const std::uint8_t>) {
                                   const Host::time_point now = Host::now();
                                   pause_overshoots.push_back(ms(now - pause_started) - 75.0);
                                   pause_started = now;
                               }});
    Usage before = usage_now();
    Host::time_point start = Host::now();
    pause_started = start;
    std::uint64_t rests = pacer.rests();
    machine.run(pauses);
    Usage after = usage_now();
    double wall = ms(Host::now() - start);
    print_spread("pause of 75 ms, byte after it late by", pause_overshoots, "ms");
    std::printf("pauses: CPU %.1f ms over %.0f ms (%.2f %%), %llu rests, %ld wake-ups "
                "(%.0f a second)\n",
                after.cpu_ms - before.cpu_ms, wall, 100.0 * (after.cpu_ms - before.cpu_ms) / wall,
                static_cast<unsigned long long>(pacer.rests() - rests),
                after.wakeups - before.wakeups,
                static_cast<double>(after.wakeups - before.wakeups) / wall * 1e3);

    // The fade: each frame's lateness on the host, and one pass of the DAC
    // per frame.
    machine.dos().bind_output({vpc::Device::nul, {}});
    host.every_retrace = true;
    std::vector<double> lateness;
    std::vector<int> level_at_retrace;
    // White text is DAC entry 63.
    machine.on_frame([&](const vpc::Frame& frame) {
        lateness.push_back(
            std::chrono::duration<double, std::micro>(clock.host_time() - frame.time).count());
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
    print_spread("fade: frame shown late by", lateness, "us");
    std::printf("fade: %d frames lowered white by one step, %d by more or none\n", one_step, other);
    std::printf("fade: CPU %.1f ms over %.0f ms (%.2f %%), %llu rests, %ld wake-ups\n",
                after.cpu_ms - before.cpu_ms, wall, 100.0 * (after.cpu_ms - before.cpu_ms) / wall,
                static_cast<unsigned long long>(pacer.rests() - rests),
                after.wakeups - before.wakeups);
    return 0;
}

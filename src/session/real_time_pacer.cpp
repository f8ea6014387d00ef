#include "session/real_time_pacer.h"

#include <optional>
#include <sys/prctl.h>
#include <time.h>
#include <utility>

namespace session {

RealTimePacer::RealTimePacer(const vpc::RealClock& clock)
    : RealTimePacer([&clock](vpc::Nanos until) { sleep_until(clock, until); }) {}

RealTimePacer::RealTimePacer(Rest rest) : rest_(std::move(rest)) {
    // prctl(2): the slack is in nanoseconds; 0 would restore the default.
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
}

void RealTimePacer::polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) {
    if (const std::optional<vpc::Nanos> rest = pacing_.rest_after(port, now, steady_until)) {
        rest_until(*rest);
    }
}

void RealTimePacer::blocked(vpc::Nanos, vpc::Nanos until) { rest_until(until); }

void RealTimePacer::rest_until(vpc::Nanos until) {
    // A signal ends the rest early: the machine asks again, and a viewer
    // handles the signal at the retrace.
    rest_(until);
    ++rests_;
    pacing_.rested_until(until);
}

void sleep_until(const vpc::RealClock& clock, vpc::Nanos until) {
    const auto since_epoch = clock.host_time(until).time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec wake{};
    wake.tv_sec = static_cast<time_t>(seconds.count());
    wake.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    // The steady clock is CLOCK_MONOTONIC.
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
}

} // namespace session

#include "session/real_time_pacer.h"

#include "virtual_pc/display_timing.h"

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
    if (last_poll_ < vpc::Nanos{0} || now - last_poll_ > tight_gap) {
        // The program did something else since its last poll.
        steady_polls_ = 0;
        moving_polls_ = 0;
    }
    last_poll_ = now;
    if (steady_until > now) {
        moving_polls_ = 0;
        steady_polls_ = steady_until == steady_until_ ? steady_polls_ + 1 : 1;
        steady_until_ = steady_until;
        // The retrace bit is set for a moment only: wake before it and
        // spin. The timer's output stays after its edge: wake at it.
        const vpc::Nanos early =
            port == vpc::DisplayTiming::input_status_port ? wake_before_edge : vpc::Nanos{0};
        if (steady_polls_ >= polls_before_rest && steady_until - now >= shortest_rest + early) {
            rest_until(steady_until - early);
            steady_polls_ = 0;
        }
        return;
    }
    if (++moving_polls_ >= polls_before_rest) {
        rest_until(now + timer_quantum);
        moving_polls_ = 0;
    }
}

void RealTimePacer::blocked(vpc::Nanos, vpc::Nanos until) { rest_until(until); }

void RealTimePacer::rest_until(vpc::Nanos until) {
    // A signal ends the rest early: the machine asks again, and a viewer
    // handles the signal at the retrace.
    rest_(until);
    ++rests_;
    // The next poll comes right after the wake: it continues the run.
    last_poll_ = until;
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

#include "virtual_pc/poll_pacing.h"

#include "virtual_pc/display_timing.h"

namespace vpc {

std::optional<Nanos> PollPacing::rest_after(std::uint16_t port, Nanos now, Nanos steady_until) {
    if (!last_poll_ || now - *last_poll_ > tight_gap) {
        // The program did something else since its last poll.
        steady_polls_ = 0;
        moving_polls_ = 0;
    }
    last_poll_ = now;
    if (steady_until > now) {
        moving_polls_ = 0;
        steady_polls_ = steady_until == steady_until_ ? steady_polls_ + 1 : 1;
        steady_until_ = steady_until;
        // The retrace bit is set for a moment only: wake before it. The
        // timer's output stays after its edge: wake at it.
        const Nanos early = port == DisplayTiming::input_status_port ? wake_before_edge_ : Nanos{0};
        if (steady_polls_ >= polls_before_rest && steady_until - now >= shortest_rest_ + early) {
            steady_polls_ = 0;
            return steady_until - early;
        }
        return std::nullopt;
    }
    if (++moving_polls_ >= polls_before_rest) {
        moving_polls_ = 0;
        return now + timer_quantum;
    }
    return std::nullopt;
}

} // namespace vpc

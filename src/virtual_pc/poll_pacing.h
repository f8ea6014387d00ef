// When a host rests while the program polls a port whose answer only time
// changes: the one policy of every pacer, whatever rests the host (a sleep
// on the host's clock, or a page handing its thread back to the browser).
//
// A program that reads a status port once between pieces of work is not
// held up: only polls in a row rest. Waiting for the retrace bit's edge, the
// host rests until shortly before it, as early as its rests may end late, so
// that the 64 us retrace is still seen on time; the timer's output pin stays
// after its edge and is rested right up to it. Timing itself by the moving
// count, the program is rested a quantum at a time, so that a pause ends
// within a millisecond of its time.
#pragma once

#include "virtual_pc/clock.h"

#include <cstdint>
#include <optional>

namespace vpc {

class PollPacing {
  public:
    static constexpr int polls_before_rest = 8;
    // Polls further apart than this are not in a row.
    static constexpr Nanos tight_gap = std::chrono::microseconds(20);
    static constexpr Nanos timer_quantum = std::chrono::microseconds(900);

    // `wake_lateness`: how late the host's rests may end. A host whose rests
    // end on time (a clock that only moves when told) rests every wait right
    // up to its end.
    explicit PollPacing(Nanos wake_lateness)
        : wake_before_edge_(wake_lateness), shortest_rest_(2 * wake_lateness) {}

    // The program read `port` at `now`, and the answer stays the same until
    // `steady_until` (virtual_pc/pacer.h): until when the host should rest,
    // if it should.
    std::optional<Nanos> rest_after(std::uint16_t port, Nanos now, Nanos steady_until);

    // The host rested until `until`: the next poll continues the run.
    void rested_until(Nanos until) { last_poll_ = until; }

  private:
    Nanos wake_before_edge_;
    Nanos shortest_rest_;
    std::optional<Nanos> last_poll_;
    // Polls that saw the same steady answer, and polls of a running count
    // with no steady poll between them.
    int steady_polls_ = 0;
    Nanos steady_until_{-1};
    int moving_polls_ = 0;
};

} // namespace vpc

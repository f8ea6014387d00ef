// Rests the host while the program on the virtual PC waits, on the host's
// monotonic clock, without ever making the program late for what it waits
// for: a retrace is still seen at its start, a pause still ends within a
// millisecond of its time.
#pragma once

#include "virtual_pc/clock.h"
#include "virtual_pc/pacer.h"

#include <cstdint>
#include <functional>

namespace session {

class RealTimePacer final : public vpc::Pacer {
  public:
    // Polls in a row (each within `tight_gap` of the one before) before the
    // host rests: a program that reads a status port once between pieces of
    // work is not held up.
    static constexpr int polls_before_rest = 8;
    static constexpr vpc::Nanos tight_gap = std::chrono::microseconds(20);
    // Waiting for the retrace bit's edge: rest until shortly before it and
    // let the program spin the rest, so that a host that wakes a little
    // late still shows the 64 us retrace on time (and one that wakes very
    // late shows it late: see Machine). The timer's output pin is rested
    // to its edge. Shorter waits are spun.
    static constexpr vpc::Nanos wake_before_edge = std::chrono::microseconds(50);
    static constexpr vpc::Nanos shortest_rest = std::chrono::microseconds(100);
    // Timing itself by the running timer count: rest a quantum at a time,
    // short enough that a pause overshoots its end by less than 1 ms.
    static constexpr vpc::Nanos timer_quantum = std::chrono::microseconds(900);

    // How the host rests until a machine time: asleep on the clock, or in
    // a wait that input also ends (a terminal session's poll).
    using Rest = std::function<void(vpc::Nanos until)>;

    // Asks the kernel to wake this thread's rests to the microsecond rather
    // than within its default 50 us timer slack. Rests sleep on the clock.
    explicit RealTimePacer(const vpc::RealClock& clock);
    explicit RealTimePacer(Rest rest);

    void polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) override;
    void blocked(vpc::Nanos now, vpc::Nanos until) override;

    // How often the host was put to sleep.
    std::uint64_t rests() const { return rests_; }

  private:
    void rest_until(vpc::Nanos until);

    Rest rest_;
    vpc::Nanos last_poll_{-1};
    // Polls that saw the same steady answer, and polls of a running count
    // with no steady poll between them.
    int steady_polls_ = 0;
    vpc::Nanos steady_until_{-1};
    int moving_polls_ = 0;
    std::uint64_t rests_ = 0;
};

// Sleeps until machine time `until` on `clock`; a signal ends it early.
void sleep_until(const vpc::RealClock& clock, vpc::Nanos until);

} // namespace session

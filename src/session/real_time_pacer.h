// Rests the host while the program on the virtual PC waits, on the host's
// monotonic clock, without ever making the program late for what it waits
// for: a retrace is still seen at its start, a pause still ends within a
// millisecond of its time.
#pragma once

#include "virtual_pc/clock.h"
#include "virtual_pc/pacer.h"
#include "virtual_pc/poll_pacing.h"

#include <cstdint>
#include <functional>

namespace session {

class RealTimePacer final : public vpc::Pacer {
  public:
    // How late the host's rests may end: a waiting program is woken this
    // much before the retrace bit's edge and spins the rest, so that the
    // 64 us retrace is still seen on time (and a host that wakes very late
    // shows it late: see Machine). When to rest is the policy every pacer
    // shares (virtual_pc/poll_pacing.h).
    static constexpr vpc::Nanos wake_lateness = std::chrono::microseconds(50);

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
    vpc::PollPacing pacing_{wake_lateness};
    std::uint64_t rests_ = 0;
};

// Sleeps until machine time `until` on `clock`; a signal ends it early.
void sleep_until(const vpc::RealClock& clock, vpc::Nanos until);

} // namespace session

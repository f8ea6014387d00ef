// The machine's clock in the browser: the page's performance.now(), with
// waits that hand the thread back to the browser so the page stays alive.
#pragma once

#include "virtual_pc/clock.h"

namespace browser {

class PageClock final : public vpc::Clock {
  public:
    // `origin_ms` is the performance.now() reading the machine counts from.
    explicit PageClock(double origin_ms) : origin_ms_(origin_ms) {}

    vpc::Nanos now() const override;
    void bus_cycle() override {}
    void skip_to(vpc::Nanos) override {}
    bool simulated() const override { return false; }
    // Sleeps through the browser's timers up to a little before `until`,
    // then spins the rest: a timer may fire a millisecond or more late.
    void sleep_until(vpc::Nanos until);

  private:
    double origin_ms_;
};

} // namespace browser

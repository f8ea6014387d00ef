// The one time base every device of the virtual PC reads.
#pragma once

#include <chrono>

namespace vpc {

using Nanos = std::chrono::nanoseconds;

// Time since the machine was switched on. Tests run on simulated time, where
// only the machine's own activity moves the clock; the executable, the
// server and the page run on a clock their pacer lets on as the host's time
// goes (virtual_pc/paced_clock.h).
class PacedClock;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;
    // One ISA bus cycle: what a port access costs.
    virtual void bus_cycle() = 0;
    // Nothing can happen before `until`: simulated time jumps there. Real
    // time cannot be skipped; resting the host meanwhile is a pacer's
    // business (virtual_pc/pacer.h).
    virtual void skip_to(Nanos until) = 0;
    virtual bool simulated() const = 0;
    // The clock a pacer lets on (virtual_pc/paced_clock.h), if this is one.
    virtual PacedClock* paced() { return nullptr; }
};

class SimulatedClock final : public Clock {
  public:
    static constexpr Nanos default_bus_cycle = std::chrono::microseconds(1);

    explicit SimulatedClock(Nanos bus_cycle_cost = default_bus_cycle) : bus_cost_(bus_cycle_cost) {}

    Nanos now() const override { return now_; }
    void bus_cycle() override { now_ += bus_cost_; }
    void skip_to(Nanos until) override {
        if (until > now_) {
            now_ = until;
        }
    }
    bool simulated() const override { return true; }
    void advance(Nanos by) { now_ += by; }

  private:
    Nanos bus_cost_;
    Nanos now_{0};
};

// Whole cycles of a clock of `hz` elapsed in `t`, without overflow for any
// run length a person would sit through.
constexpr long long cycles_in(Nanos t, long long hz) {
    constexpr long long per_second = 1'000'000'000;
    const long long ns = t.count();
    return (ns / per_second) * hz + (ns % per_second) * hz / per_second;
}

// The time at which the `cycles`-th cycle of a clock of `hz` begins (rounded up).
constexpr Nanos time_of_cycle(long long cycles, long long hz) {
    constexpr long long per_second = 1'000'000'000;
    const long long whole = cycles / hz;
    const long long rest = cycles % hz;
    return Nanos(whole * per_second + (rest * per_second + hz - 1) / hz);
}

} // namespace vpc

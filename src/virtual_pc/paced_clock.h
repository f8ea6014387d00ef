// The machine's clock on a real host, as its pacer lets it on
// (virtual_pc/ahead_pacer.h): time on the machine passes only as the program
// waits, up to the host's time, or ahead of it through what nobody can see,
// so a pass of the fade or a pause lasts what it lasts on the machine however
// busy the host is, and a frame shows what the machine has drawn up to it.
#pragma once

#include "virtual_pc/clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace vpc {

class PacedClock final : public Clock {
  public:
    // The host's time on the machine's scale: since the machine was
    // switched on.
    using HostTime = std::function<Nanos()>;

    // The machine starts at the host's time.
    explicit PacedClock(HostTime host_time)
        : host_time_(std::move(host_time)), now_(host_time_()) {}

    Nanos now() const override { return now_; }
    void bus_cycle() override {}
    // A machine with no pacer runs flat out: nothing holds its time back.
    // A pacer lets time on itself, and a wait it ended early (a key came)
    // is asked for again.
    void skip_to(Nanos until) override {
        if (!driven_) {
            now_ = std::max(now_, until);
        }
    }
    bool simulated() const override { return false; }
    PacedClock* paced() override { return this; }

    Nanos host_time() const { return host_time_(); }
    // Lets the machine's time reach `until` at once, ahead of the host's if
    // need be.
    void run_ahead_to(Nanos until) { now_ = std::max(now_, until); }
    // Lets the machine's time follow the host's, up to `until` at most.
    void follow_host(std::optional<Nanos> until = std::nullopt) {
        const Nanos host = host_time();
        now_ = std::max(now_, until ? std::min(host, *until) : host);
    }
    void set_driven(bool driven) { driven_ = driven; }

  private:
    HostTime host_time_;
    Nanos now_;
    bool driven_ = false;
};

// The host's steady clock, as a machine switched on `running_for` ago counts
// it (the display was scanning before any program started).
inline PacedClock::HostTime steady_host_time(Nanos running_for = Nanos{0}) {
    const auto start = std::chrono::steady_clock::now() -
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(running_for);
    return [start] {
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - start);
    };
}

} // namespace vpc

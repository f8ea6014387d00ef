// A show that is not drawn (TERM=dumb, or a terminal another show holds)
// rests in the key wait as a drawn one does: its host shows nothing that
// changes by itself, so it is woken for the key, not at each of the 70
// retraces a second that pass meanwhile.
#include "show/show.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>

namespace {

using namespace std::chrono_literals;
using vpc::Nanos;

// The host of an undrawn show on a time of the test's own: its rests take
// no time but reach their end at once, and a person presses a key at
// `key_at`.
class UndrawnHost final : public vpc::PaceHost {
  public:
    UndrawnHost(vpc::Machine& machine, Nanos key_at) : machine_(machine), key_at_(key_at) {}

    bool rest(Nanos until) override {
        ++wakes_;
        wakes_in_key_wait_ += awaiting_ ? 1 : 0;
        time_ = std::max(time_, std::min(until, key_at_));
        return time_ == until;
    }
    void await_key(std::optional<Nanos> until) override {
        ++wakes_;
        wakes_in_key_wait_ += awaiting_ ? 1 : 0;
        time_ = std::max(time_, until ? std::min(*until, key_at_) : key_at_);
    }
    std::optional<Nanos> next_change(Nanos) override { return std::nullopt; }
    void key_awaited(bool awaiting) override {
        awaiting_ = awaiting;
        if (awaiting && !wait_began_) {
            wait_began_ = time_;
        }
    }
    void look() override {
        if (!pressed_ && time_ >= key_at_) {
            pressed_ = true;
            machine_.keyboard().press({'x', 0x2D}, time_);
        }
    }

    Nanos time() const { return time_; }
    int wakes() const { return wakes_; }
    int wakes_in_key_wait() const { return wakes_in_key_wait_; }
    std::optional<Nanos> wait_began() const { return wait_began_; }

  private:
    vpc::Machine& machine_;
    Nanos key_at_;
    Nanos time_{0};
    bool awaiting_ = false;
    bool pressed_ = false;
    std::optional<Nanos> wait_began_;
    int wakes_ = 0;
    int wakes_in_key_wait_ = 0;
};

TEST(UndrawnShow, TheKeyWaitRestsUntilTheKey) {
    std::optional<UndrawnHost> host;
    vpc::PacedClock clock([&host] { return host ? host->time() : Nanos{0}; });
    vpc::Machine machine(clock);
    host.emplace(machine, 20s);
    vpc::AheadPacer pacer(machine, clock, *host);
    machine.set_pacer(&pacer);
    const vpc::RunResult result = machine.run(program_main);
    machine.set_pacer(nullptr);
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_TRUE(host->wait_began()) << "the show never waited for a key";
    // The title is up some 4.5 s in; the key comes at 20 s: 15 s of
    // waiting, a thousand retraces, at most a few wakes.
    EXPECT_LT(*host->wait_began(), 10s);
    EXPECT_GE(clock.now(), 20s) << "the key was taken before it came";
    EXPECT_LE(host->wakes_in_key_wait(), 3);
}

} // namespace

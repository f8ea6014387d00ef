#include "browser/page_pacer.h"

#include "browser/page.h"
#include "virtual_pc/display_timing.h"

#include <algorithm>
#include <chrono>

namespace browser {

namespace {

using namespace std::chrono_literals;

// Polls of the same steady answer before the page rests, and how early it
// wakes before the answer changes, to spin the rest and not oversleep the
// 64 us retrace.
constexpr int polls_before_rest = 8;
constexpr vpc::Nanos wake_before_edge = 200us;
constexpr vpc::Nanos shortest_rest = 500us;
// Timer reads in a row before the page rests a quantum: short enough to keep
// every pause within a millisecond.
constexpr int timer_polls_before_rest = 48;
constexpr vpc::Nanos timer_quantum = 500us;

// A wait with nothing to end it but a key.
constexpr double forever_ms = 24.0 * 60 * 60 * 1000;

double to_ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

} // namespace

void PagePacer::polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) {
    if (steady_until > now) {
        moving_polls_ = 0;
        steady_polls_ = steady_until == steady_until_ ? steady_polls_ + 1 : 1;
        steady_until_ = steady_until;
        // Only the retrace bit is set for a moment: the timer's output pin
        // stays after its edge, so the page sleeps right up to it.
        const vpc::Nanos early =
            port == vpc::DisplayTiming::input_status_port ? wake_before_edge : vpc::Nanos{0};
        if (steady_polls_ >= polls_before_rest && steady_until - now >= shortest_rest + early) {
            clock_.sleep_until(steady_until - early);
            steady_polls_ = 0;
        }
        return;
    }
    if (++moving_polls_ >= timer_polls_before_rest) {
        clock_.sleep_until(now + timer_quantum);
        moving_polls_ = 0;
    }
}

void PagePacer::blocked(vpc::Nanos now, vpc::Nanos until) {
    page::wait_for_key_ms(to_ms(until - now));
    // A key typed now reaches the machine at the retrace; until then the
    // page rests rather than ask again and again.
    clock_.sleep_until(until);
}

void PagePacer::awaiting_key(vpc::Nanos now, vpc::Nanos until) {
    const std::optional<vpc::Nanos> change =
        next_picture_change_ ? next_picture_change_(now) : std::optional<vpc::Nanos>(until);
    if (change && *change <= until) {
        blocked(now, until);
        return;
    }
    // With nothing on the screen to change, the page sleeps until a key, or
    // the next blink: waking at every retrace would cost it a few per cent
    // of a core.
    page::announce_key_wait();
    page::wait_for_key_ms(change ? to_ms(*change - now) : forever_ms);
    clock_.sleep_until(until);
}

} // namespace browser

#include "browser/page_clock.h"

#include "browser/page.h"

#include <chrono>

namespace browser {

namespace {

// How late a timer set from a message's task fires, measured in headless
// Chromium 156 (100 timers each of 1, 2, 5 and 10 ms): median 0.2-0.4 ms,
// 95th percentile 0.5-1.0 ms.
constexpr double timer_lateness_ms = 1.0;

double to_ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

} // namespace

vpc::Nanos PageClock::now() const {
    const double ms = page::now_ms() - origin_ms_;
    return std::chrono::duration_cast<vpc::Nanos>(std::chrono::duration<double, std::milli>(ms));
}

void PageClock::sleep_until(vpc::Nanos until) {
    const double left_ms = to_ms(until - now());
    // Every wait goes round the browser's event loop at least once, so that
    // it can paint and take keys whatever the program does.
    page::sleep_ms(left_ms > 2 * timer_lateness_ms ? left_ms - timer_lateness_ms : 0.0);
    while (now() < until) {
    }
}

} // namespace browser

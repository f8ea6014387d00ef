#include "browser/page_clock.h"

#include "browser/page.h"

#include <algorithm>
#include <chrono>

namespace browser {

namespace {

vpc::Nanos from_ms(double ms) {
    return std::chrono::duration_cast<vpc::Nanos>(std::chrono::duration<double, std::milli>(ms));
}

double to_ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

} // namespace

PageClock::PageClock(double origin_ms) : origin_ms_(origin_ms), now_(page_time()) {}

vpc::Nanos PageClock::page_time() const { return from_ms(page::now_ms() - origin_ms_); }

void PageClock::rest_until(vpc::Nanos until) {
    for (vpc::Nanos left = until - page_time(); left > vpc::Nanos{0}; left = until - page_time()) {
        page::rest_ms(to_ms(left));
    }
    now_ = std::max(now_, until);
}

void PageClock::wait_for_key(std::optional<vpc::Nanos> until) {
    page::wait_for_key_ms(until ? to_ms(*until - page_time()) : -1.0);
    // A key or a tap: the machine's time is the page's, so that the key
    // comes at the time it was typed.
    const vpc::Nanos woken = page_time();
    now_ = std::max(now_, until ? std::min(woken, *until) : woken);
}

} // namespace browser

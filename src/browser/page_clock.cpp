/*
 * Converts between the page's milliseconds and the machine clock's durations, and builds the waits
 * for a time or a key on that.
 */
#include "browser/page_clock.h"

#include "browser/page.h"

#include <chrono>

namespace browser {

namespace {

vpc::Nanos from_ms(double ms) {
    return std::chrono::duration_cast<vpc::Nanos>(std::chrono::duration<double, std::milli>(ms));
}

double to_ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

} // namespace

vpc::PacedClock::HostTime page_time(double origin_ms) {
    return [origin_ms] { return from_ms(page::now_ms() - origin_ms); };
}

void rest_until(const vpc::PacedClock& clock, vpc::Nanos until) {
    // A rest lasts only about as long as asked, so the time left is measured again after each one.
    for (vpc::Nanos left = until - clock.host_time(); left > vpc::Nanos{0};
         left = until - clock.host_time()) {
        page::rest_ms(to_ms(left));
    }
}

void wait_for_key(const vpc::PacedClock& clock, std::optional<vpc::Nanos> until) {
    page::wait_for_key_ms(until ? to_ms(*until - clock.host_time()) : -1.0);
}

} // namespace browser

// The page's time as the machine's clock follows it (virtual_pc/paced_clock.h):
// the machine runs ahead in bursts, as far as its pacer lets it, and each
// wait beyond that hands the thread to the browser until then (a timer).
// While the page is hidden the machine stands still (page.html holds the
// page's time meanwhile).
#pragma once

#include "virtual_pc/clock.h"
#include "virtual_pc/paced_clock.h"

#include <optional>

namespace browser {

// The page's time since `origin_ms`, the page's time the machine counts
// from: the machine is running already (the VGA scans before any program
// starts).
vpc::PacedClock::HostTime page_time(double origin_ms);

// Hands the thread to the browser until the page's time `until` (of
// `clock`).
void rest_until(const vpc::PacedClock& clock, vpc::Nanos until);
// Hands the thread to the browser until a key or a tap, or `until` at the
// latest if there is one.
void wait_for_key(const vpc::PacedClock& clock, std::optional<vpc::Nanos> until);

} // namespace browser

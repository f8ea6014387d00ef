/*
 * Machine time is the host's steady time since start_, in nanoseconds.
 */
#include "virtual_pc/clock.h"

namespace vpc {

Nanos RealClock::now() const {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - start_);
}

} // namespace vpc

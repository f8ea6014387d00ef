#include "virtual_pc/clock.h"

#include <thread>

namespace vpc {

Nanos RealClock::now() const {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - start_);
}

void RealClock::idle_until(Nanos until) { std::this_thread::sleep_until(start_ + until); }

} // namespace vpc

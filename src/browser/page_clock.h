// The machine's clock in the browser follows the page's: the machine runs
// ahead in bursts, as far as the page's time has come, and each wait beyond
// that hands the thread to the browser until then (a timer). Time on the
// machine passes only as the program waits, so a pass of the fade or a
// pause lasts what it lasts on the machine however busy the page is, and a
// frame of the page shows what the machine has drawn up to it. While the
// page is hidden the machine stands still (page.html holds the page's time
// meanwhile).
#pragma once

#include "virtual_pc/clock.h"

#include <algorithm>
#include <optional>

namespace browser {

class PageClock final : public vpc::Clock {
  public:
    // `origin_ms`: the page's time the machine counts from; the machine is
    // running already (the VGA scans before any program starts).
    explicit PageClock(double origin_ms);

    vpc::Nanos now() const override { return now_; }
    void bus_cycle() override {}
    // Waits as rest_until does, unless the pacer has let the machine run
    // ahead that far already.
    void skip_to(vpc::Nanos until) override {
        if (now_ < until) {
            rest_until(until);
        }
    }
    bool simulated() const override { return false; }

    // Lets the machine's time reach `until`, first waiting for the page's
    // frames until the page's time has come that far.
    void rest_until(vpc::Nanos until);
    // Lets the machine's time reach `until` at once, ahead of the page's,
    // for a wait of which nothing can be seen or answered before then.
    void run_ahead_to(vpc::Nanos until) { now_ = std::max(now_, until); }
    // Hands the thread to the browser until a key or a tap, or `until` at
    // the latest if there is one, and lets the machine's time follow the
    // page's up to then.
    void wait_for_key(std::optional<vpc::Nanos> until);

    // The page's time, as far as the machine may go.
    vpc::Nanos page_time() const;

  private:
    double origin_ms_;
    vpc::Nanos now_;
};

} // namespace browser

// Rests the page while the program waits: every rest goes round the
// browser's event loop, so that it paints and takes keys whatever the
// program does.
#pragma once

#include "browser/page_clock.h"
#include "virtual_pc/pacer.h"

#include <functional>
#include <optional>

namespace browser {

class PagePacer final : public vpc::Pacer {
  public:
    explicit PagePacer(PageClock& clock) : clock_(clock) {}

    void polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) override;
    // Waits for a key or `until`, whichever comes first.
    void blocked(vpc::Nanos now, vpc::Nanos until) override;
    // Waits for a key, or until the picture would change by itself.
    void awaiting_key(vpc::Nanos now, vpc::Nanos until) override;

    // When the page's picture next changes by itself (a blink), if ever.
    void watch_picture(std::function<std::optional<vpc::Nanos>(vpc::Nanos now)> next_change) {
        next_picture_change_ = std::move(next_change);
    }

  private:
    PageClock& clock_;
    std::function<std::optional<vpc::Nanos>(vpc::Nanos)> next_picture_change_;
    int steady_polls_ = 0;
    vpc::Nanos steady_until_{-1};
    int moving_polls_ = 0;
};

} // namespace browser

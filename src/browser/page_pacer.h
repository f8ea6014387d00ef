// Rests the page while the program waits: the machine's clock is let on as
// far as the wait goes (page_clock.h), which hands the thread to the browser
// whenever the wait goes beyond the page's time.
#pragma once

#include "browser/page_clock.h"
#include "virtual_pc/pacer.h"
#include "virtual_pc/poll_pacing.h"

#include <functional>
#include <optional>

namespace browser {

class PagePacer final : public vpc::Pacer {
  public:
    explicit PagePacer(PageClock& clock) : clock_(clock) {}

    void polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) override;
    void blocked(vpc::Nanos now, vpc::Nanos until) override;
    // Waits for a key or a tap, or until the picture would change by itself.
    void awaiting_key(vpc::Nanos now, vpc::Nanos until) override;

    // When the page's picture next changes by itself (a blink), if ever.
    void watch_picture(std::function<std::optional<vpc::Nanos>(vpc::Nanos now)> next_change) {
        next_picture_change_ = std::move(next_change);
    }

  private:
    // Taps are the key only while the program waits for one.
    void key_awaited(bool awaited);

    PageClock& clock_;
    // The page's clock ends every rest on time.
    vpc::PollPacing pacing_{vpc::Nanos{0}};
    std::function<std::optional<vpc::Nanos>(vpc::Nanos)> next_picture_change_;
    bool key_awaited_ = false;
    bool key_wait_told_ = false;
};

} // namespace browser

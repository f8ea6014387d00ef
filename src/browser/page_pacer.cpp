#include "browser/page_pacer.h"

#include "browser/page.h"

namespace browser {

void PagePacer::key_awaited(bool awaited) {
    if (awaited != key_awaited_) {
        key_awaited_ = awaited;
        page::set_key_awaited(awaited);
    }
}

void PagePacer::polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) {
    key_awaited(false);
    if (const std::optional<vpc::Nanos> rest = pacing_.rest_after(port, now, steady_until)) {
        clock_.rest_until(*rest);
        pacing_.rested_until(*rest);
    }
}

void PagePacer::blocked(vpc::Nanos, vpc::Nanos until) {
    key_awaited(false);
    clock_.rest_until(until);
}

void PagePacer::awaiting_key(vpc::Nanos now, vpc::Nanos until) {
    key_awaited(true);
    const std::optional<vpc::Nanos> change =
        next_picture_change_ ? next_picture_change_(now) : std::optional<vpc::Nanos>(until);
    if (change && *change <= until) {
        clock_.rest_until(until);
        return;
    }
    // Nothing on the screen changes before the next blink, if any: the page
    // sleeps until a key, a tap or that blink, and passes the retraces
    // meanwhile when it wakes.
    if (!key_wait_told_) {
        key_wait_told_ = true;
        page::announce_key_wait();
    }
    clock_.wait_for_key(change ? &*change : nullptr);
}

} // namespace browser

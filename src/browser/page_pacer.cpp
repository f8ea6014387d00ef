#include "browser/page_pacer.h"

#include "browser/page.h"

#include <algorithm>

namespace browser {

void PagePacer::key_awaited(bool awaited) {
    if (awaited != key_awaited_) {
        key_awaited_ = awaited;
        page::set_key_awaited(awaited);
    }
}

void PagePacer::polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) {
    key_awaited(false);
    std::optional<vpc::Nanos> rest = pacing_.rest_after(port, now, steady_until);
    if (!rest) {
        return;
    }
    const std::optional<vpc::Nanos> change = view_.next_change(now);
    if (*rest == steady_until) {
        // The retraces up to the answer's change pass late, all at once,
        // when none of them would show anything new.
        const vpc::Nanos edge = view_.answer_steady_until(port, now, steady_until);
        rest = std::max(steady_until, change ? std::min(edge, *change) : edge);
    }
    wait_until(*rest, change);
    pacing_.rested_until(*rest);
}

void PagePacer::blocked(vpc::Nanos now, vpc::Nanos until) {
    key_awaited(false);
    wait_until(until, view_.next_change(now));
}

void PagePacer::wait_until(vpc::Nanos until, std::optional<vpc::Nanos> change) {
    // Nothing the program does is seen before the next retrace, nor before
    // the picture's next change; keys typed meanwhile reach it at the
    // retraces it passes, at most the limit late.
    const bool unseen =
        until < view_.next_retrace() ||
        ((!change || until < *change) && until <= clock_.page_time() + run_ahead_limit);
    if (unseen) {
        clock_.run_ahead_to(until);
    } else {
        clock_.rest_until(until);
    }
    view_.take_keys();
}

void PagePacer::awaiting_key(vpc::Nanos now, vpc::Nanos until) {
    key_awaited(true);
    std::optional<vpc::Nanos> change = view_.next_change(now);
    if (change && *change <= until) {
        clock_.rest_until(until);
        view_.take_keys();
        return;
    }
    // Nothing on the screen changes before the next blink, if any: the page
    // sleeps until a key, a tap or that blink, and passes the retraces
    // meanwhile when it wakes.
    if (!key_wait_told_) {
        key_wait_told_ = true;
        page::announce_key_wait();
    }
    view_.key_wait();
    change = view_.next_change(now);
    clock_.wait_for_key(change);
    view_.take_keys();
}

} // namespace browser

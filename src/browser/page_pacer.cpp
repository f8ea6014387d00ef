#include "browser/page_pacer.h"

#include "browser/page.h"

namespace browser {

void PageHost::look() {
    if (page::key_typed()) {
        view_.take_keys();
    }
}

void PageHost::key_awaited(bool awaited) { page::set_key_awaited(awaited); }

void PageHost::key_wait() {
    // Nothing on the screen changes before the next blink, if any: the page
    // sleeps until a key, a tap or that blink, and passes the retraces
    // meanwhile when it wakes.
    if (!key_wait_told_) {
        key_wait_told_ = true;
        page::announce_key_wait();
    }
    view_.key_wait();
}

} // namespace browser

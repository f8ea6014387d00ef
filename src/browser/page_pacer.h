// The page as the host of the one pacer (virtual_pc/ahead_pacer.h): it rests
// by handing its thread to the browser, shows the picture on its canvas and
// reads the words out, and takes the keys typed and the taps between frames.
// A wait for an answer that holds still is rested right up to the answer's
// change, past the retraces on the way when they would show nothing new: the
// page then wakes only when there is something to show.
#pragma once

#include "browser/page_clock.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/paced_clock.h"

#include <functional>
#include <optional>

namespace browser {

// What the host asks of the page's picture and of the machine.
struct PageView {
    // When the picture or the words read out would next change by
    // themselves (a retrace that shows something new, a blink), if ever.
    std::function<std::optional<vpc::Nanos>(vpc::Nanos now)> next_change;
    // The program waits for a key and nothing on the screen will change
    // but for the blinks.
    std::function<void()> key_wait;
    // The keys typed and tapped since the last look go to the machine's
    // keyboard: called after a wait when there are some, between frames.
    std::function<void()> take_keys;
};

class PageHost final : public vpc::PaceHost {
  public:
    PageHost(const vpc::PacedClock& clock, PageView view) : clock_(clock), view_(std::move(view)) {}

    // The page's timers end every rest on time; keys wait for the next look.
    bool rest(vpc::Nanos until) override {
        browser::rest_until(clock_, until);
        return true;
    }
    void await_key(std::optional<vpc::Nanos> until) override { wait_for_key(clock_, until); }
    std::optional<vpc::Nanos> next_change(vpc::Nanos now) override {
        return view_.next_change(now);
    }
    void key_wait() override;
    // Taps are the key only while the program waits for one.
    void key_awaited(bool awaited) override;
    // Looked at after every wait, a few hundred times a show and mostly
    // with no key: what runs that often stays a few instructions (a browser
    // compiles a function that runs often again, optimised, which for the
    // taking of keys cost some 10 ms at once).
    void look() override;

  private:
    const vpc::PacedClock& clock_;
    PageView view_;
    bool key_wait_told_ = false;
};

} // namespace browser

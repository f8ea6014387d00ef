// Rests the page while the program waits: the machine's clock is let on as
// far as the wait goes (page_clock.h), which hands the thread to the browser
// whenever the wait goes beyond the page's time. A wait for an answer that
// holds still is rested right up to the answer's change, past the retraces
// on the way when they would show nothing new: the page then wakes only
// when there is something to show. A wait of which nothing can be seen is
// not waited for at all, and the machine runs ahead of the page: one that
// ends before the next retrace (nothing the program does is seen, and no
// key reaches it, before a retrace: the time the program's writes take),
// or one that ends before the picture's next change and at most
// `run_ahead_limit` ahead of the page's time (a pause's polls of the timer,
// its last milliseconds timed on the moving count a quantum at a time; the
// fade's last passes, which darken colours no dot on the screen has). The
// machine waits for the page's time before any retrace that shows something
// new, so every picture is still shown at its time; keys typed meanwhile
// reach the program at most the limit late.
#pragma once

#include "browser/page_clock.h"
#include "virtual_pc/pacer.h"
#include "virtual_pc/poll_pacing.h"

#include <functional>
#include <optional>

namespace browser {

// What the pacer asks of the page's picture and of the machine.
struct PageView {
    // When the picture or the words read out would next change by
    // themselves (a retrace that shows something new, a blink), if ever.
    std::function<std::optional<vpc::Nanos>(vpc::Nanos now)> next_change;
    // Until when the answer of `port` really stays the same: a steady
    // answer that the machine reports only up to the next retrace may hold
    // past it (the timer's output pin).
    std::function<vpc::Nanos(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until)>
        answer_steady_until;
    // The machine's next retrace: the first moment at which what the
    // program does is seen and the keys typed reach it.
    std::function<vpc::Nanos()> next_retrace;
    // The program waits for a key and nothing on the screen will change
    // but for the blinks.
    std::function<void()> key_wait;
    // The keys typed and tapped since the last look go to the machine's
    // keyboard: called after every wait, between frames.
    std::function<void()> take_keys;
};

class PagePacer final : public vpc::Pacer {
  public:
    // Later than this a key is noticed: a typist sees no lag.
    static constexpr vpc::Nanos run_ahead_limit = std::chrono::milliseconds(100);

    PagePacer(PageClock& clock, PageView view) : clock_(clock), view_(std::move(view)) {}

    void polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) override;
    void blocked(vpc::Nanos now, vpc::Nanos until) override;
    // Waits for a key or a tap, or until the picture would change by itself.
    void awaiting_key(vpc::Nanos now, vpc::Nanos until) override;

  private:
    // Lets the machine's time reach `until`: at once when nothing the
    // program does until then is seen, else as the page's time gets there.
    // `change`: when the picture would next change, if ever.
    void wait_until(vpc::Nanos until, std::optional<vpc::Nanos> change);
    // Taps are the key only while the program waits for one.
    void key_awaited(bool awaited);

    PageClock& clock_;
    PageView view_;
    // The page's clock ends every rest on time.
    vpc::PollPacing pacing_{vpc::Nanos{0}};
    bool key_awaited_ = false;
    bool key_wait_told_ = false;
};

} // namespace browser

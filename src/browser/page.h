// What the browser binding asks of the page around it (page.html): its
// clocks, waits that hand the thread back to the browser, the keys typed
// and taps, the canvas and the words read out.
#pragma once

#include "browser/keys.h"
#include "vga_picture/picture.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace browser::page {

struct WallClock {
    double utc_ms;           // Date.now()
    double page_ms;          // now_ms() at the same moment
    int minutes_east_of_utc; // the local zone
};
WallClock wall_clock();

// The page's time in milliseconds, less the time it was hidden: the time
// the machine may reach.
double now_ms();

// Hands the thread to the browser until the page is first shown.
void when_shown();
// Hands the thread to the browser for about `ms` (while the page is
// hidden, until it is shown again); the newest picture is drawn meanwhile.
void rest_ms(double ms);
// Hands the thread to the browser until a key is typed or the screen
// tapped, or `ms` have passed (never, if `ms` is negative).
void wait_for_key_ms(double ms);
// Whether the program waits for a key now: a tap is the key only then.
void set_key_awaited(bool awaited);

// Tells a watcher of the page (a test) that the program now waits for a
// key, or that it has ended, with the newest picture on its way to the
// canvas.
void announce_key_wait();
void announce_end();

struct TypedKey {
    std::string key; // KeyboardEvent.key; a tap is "Enter"
    Modifiers modifiers;
};
// Whether a key was typed (or the screen tapped) and not yet taken.
bool key_typed();
// The oldest key typed and not yet taken.
std::optional<TypedKey> take_key();

// Makes `rgba` (720x400, four bytes a dot) the picture the canvas shows at
// the display's next frame; it differs from the one presented before only in
// the box `changed`.
void present(std::span<const std::uint8_t> rgba, long long frame, const vga_picture::Box& changed);

// Reads `words` out to assistive technology.
void say(std::string_view words);

// The end: the keys are the browser's again, and the blinks change only
// the dots of one box, (x, y) to (x + width, y + height): `phases` holds
// the box as each of `phase_count` phases shows it, in turn, each for
// `period_ms`, the first from `first_ms` on. Hands the thread to the
// browser until a key or a tap asks for the show again.
struct Blinks {
    std::span<const std::uint8_t> phases;
    int phase_count;
    int x;
    int y;
    int width;
    int height;
    double first_ms;
    double period_ms;
};
void wait_for_replay(const Blinks& blinks);

} // namespace browser::page

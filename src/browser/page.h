// What the browser binding asks of the page around it (page.html): its
// clocks, sleeps that hand the thread back to the browser, the keys typed
// and the canvas.
#pragma once

#include "browser/keys.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace browser::page {

struct WallClock {
    double utc_ms;           // Date.now()
    double page_ms;          // performance.now() at the same moment
    int minutes_east_of_utc; // the local zone
};
WallClock wall_clock();

// performance.now(): milliseconds since the page opened.
double now_ms();

// Hands the thread to the browser for about `ms` (0: just once round its
// event loop) and comes back.
void sleep_ms(double ms);
// Hands the thread to the browser until a key is typed or `ms` have passed.
void wait_for_key_ms(double ms);

// Tells a watcher of the page (a test) that the program now waits for a
// key, or that it has ended, with the newest picture on its way to the
// canvas.
void announce_key_wait();
void announce_end();

struct TypedKey {
    std::string key; // KeyboardEvent.key
    Modifiers modifiers;
};
// The oldest key typed and not yet taken.
std::optional<TypedKey> take_key();

// Makes `rgba` (720x400, four bytes a dot) the picture the canvas shows at
// the display's next frame.
void present(std::span<const std::uint8_t> rgba, long long frame);

} // namespace browser::page

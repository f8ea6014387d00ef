/*
 * Joins the C++ side to the JavaScript object Module.page. The EM_JS functions call into the page
 * and return at once, while the EM_ASYNC_JS ones suspend the C++ stack until the awaited promise
 * settles, which is what lets the browser run in the meantime. The functions in browser::page wrap
 * them, turning bools, spans and strings into the numbers and heap addresses that can cross over.
 */
#include "browser/page.h"

#include <array>
#include <emscripten.h>

namespace {

// clang-format off
EM_JS(double, page_utc_ms, (), { return Date.now(); });
EM_JS(double, page_now_ms, (), { return Module.page.now(); });
// getTimezoneOffset counts minutes west of UTC, so the sign is turned: two hours east gives -120
// there and 120 here.
EM_JS(int, page_minutes_east_of_utc, (), { return -new Date().getTimezoneOffset(); });
EM_ASYNC_JS(void, page_when_shown, (), { await Module.page.whenShown(); });
EM_ASYNC_JS(void, page_rest, (double ms), { await Module.page.rest(ms); });
EM_ASYNC_JS(void, page_wait_for_key, (double ms), { await Module.page.waitForKey(ms); });
EM_JS(void, page_set_key_awaited, (int awaited), { Module.page.keyAwaited(awaited !== 0); });
EM_JS(void, page_announce_key_wait, (), { Module.page.announce('keyWait'); });
EM_JS(void, page_announce_end, (), { Module.page.announce('end'); });
EM_JS(int, page_key_typed, (), { return Module.page.keyTyped() ? 1 : 0; });
// Returns -1 when no key is waiting, else bit 0 for Ctrl and bit 1 for Alt, so both together give
// 3. stringToUTF8 counts the closing zero in `size`: 64 bytes hold at most 63 of text.
EM_JS(int, page_take_key, (char* buffer, int size), {
    const typed = Module.page.takeKey();
    if (!typed) return -1;
    stringToUTF8(typed.key, buffer, size);
    return (typed.ctrl ? 1 : 0) | (typed.alt ? 2 : 0);
});
EM_JS(void, page_present, (const std::uint8_t* rgba, int size, double frame, int x, int y,
                           int width, int height), {
    Module.page.present(HEAPU8.subarray(rgba, rgba + size), frame, x, y, width, height);
});
EM_JS(void, page_say, (const char* words, int size), {
    Module.page.say(UTF8ArrayToString(HEAPU8.subarray(words, words + size), 0));
});
// slice copies the phases out of the heap, where page_present and page_say pass subarray views of
// it.
EM_ASYNC_JS(void, page_wait_for_replay, (const std::uint8_t* phases, int phase_count, int x, int y,
                                         int width, int height, double first_ms, double period_ms), {
    await Module.page.waitForReplay({
        phases: HEAPU8.slice(phases, phases + phase_count * width * height * 4),
        phaseCount: phase_count, x, y, width, height, firstMs: first_ms, periodMs: period_ms,
    });
});
// clang-format on

} // namespace

namespace browser::page {

WallClock wall_clock() {
    const double page = page_now_ms();
    return {page_utc_ms(), page, page_minutes_east_of_utc()};
}

double now_ms() { return page_now_ms(); }

void when_shown() { page_when_shown(); }

void rest_ms(double ms) { page_rest(ms); }

void wait_for_key_ms(double ms) { page_wait_for_key(ms); }

void set_key_awaited(bool awaited) { page_set_key_awaited(awaited ? 1 : 0); }

void announce_key_wait() { page_announce_key_wait(); }

void announce_end() { page_announce_end(); }

bool key_typed() { return page_key_typed() != 0; }

std::optional<TypedKey> take_key() {
    // A key value is a short name or one character; longer ones are cut.
    std::array<char, 64> buffer{};
    const int modifiers = page_take_key(buffer.data(), static_cast<int>(buffer.size()));
    if (modifiers < 0) {
        return std::nullopt;
    }
    return TypedKey{std::string(buffer.data()), {(modifiers & 1) != 0, (modifiers & 2) != 0}};
}

void present(std::span<const std::uint8_t> rgba, long long frame, const vga_picture::Box& changed) {
    // The frame number crosses as a double, which is exact up to 2^53.
    page_present(rgba.data(), static_cast<int>(rgba.size()), static_cast<double>(frame), changed.x,
                 changed.y, changed.width, changed.height);
}

void say(std::string_view words) { page_say(words.data(), static_cast<int>(words.size())); }

void wait_for_replay(const Blinks& blinks) {
    page_wait_for_replay(blinks.phases.data(), blinks.phase_count, blinks.x, blinks.y, blinks.width,
                         blinks.height, blinks.first_ms, blinks.period_ms);
}

} // namespace browser::page

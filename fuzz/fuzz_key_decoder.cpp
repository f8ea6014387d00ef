// The key decoder fed any bytes at any pace. It gives only keystrokes a PC
// keyboard can give, never more than one for each byte it was fed, and it
// never leaves a sequence waiting for a deadline that cannot come.
//
// Input: chunks (see fuzz_support.h). A chunk's flag first expires what is
// pending at that time and flips whether a cursor report (and replies at
// all) are expected.
#include "fuzz_support.h"
#include "monitor/key_decoder.h"

#include <array>
#include <variant>

namespace {

using monitor::InputEvent;
using terminal::Nanos;

// Character codes 0x80-0xFF reach the BIOS buffer with scan code 0 (Alt and
// the keypad); so may any other character.
constexpr std::uint8_t no_key = 0;

// The scan codes of the US keyboard's keys that give a character code, with
// Shift or Ctrl or alone, and of the keypad.
struct CharacterKey {
    std::uint8_t character;
    std::uint8_t scan;
};
constexpr CharacterKey character_keys[] = {
    {0x1B, 0x01}, {'1', 0x02},  {'!', 0x02},  {'2', 0x03},  {'@', 0x03},  {'3', 0x04},
    {'#', 0x04},  {'4', 0x05},  {'$', 0x05},  {'5', 0x06},  {'%', 0x06},  {'6', 0x07},
    {'^', 0x07},  {0x1E, 0x07}, {'7', 0x08},  {'&', 0x08},  {'8', 0x09},  {'*', 0x09},
    {'9', 0x0A},  {'(', 0x0A},  {'0', 0x0B},  {')', 0x0B},  {'-', 0x0C},  {'_', 0x0C},
    {0x1F, 0x0C}, {'=', 0x0D},  {'+', 0x0D},  {0x08, 0x0E}, {0x7F, 0x0E}, {0x09, 0x0F},
    {'[', 0x1A},  {'{', 0x1A},  {0x1B, 0x1A}, {']', 0x1B},  {'}', 0x1B},  {0x1D, 0x1B},
    {0x0D, 0x1C}, {0x0A, 0x1C}, {';', 0x27},  {':', 0x27},  {'\'', 0x28}, {'"', 0x28},
    {'`', 0x29},  {'~', 0x29},  {'\\', 0x2B}, {'|', 0x2B},  {0x1C, 0x2B}, {',', 0x33},
    {'<', 0x33},  {'.', 0x34},  {'>', 0x34},  {'/', 0x35},  {'?', 0x35},  {'*', 0x37},
    {' ', 0x39},  {'7', 0x47},  {'8', 0x48},  {'9', 0x49},  {'-', 0x4A},  {'4', 0x4B},
    {'5', 0x4C},  {'6', 0x4D},  {'+', 0x4E},  {'1', 0x4F},  {'2', 0x50},  {'3', 0x51},
    {'0', 0x52},  {'.', 0x53},
};

// The letter keys, in alphabetical order.
constexpr std::array<std::uint8_t, 26> letter_scans = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

bool character_key(std::uint8_t character, std::uint8_t scan) {
    if (scan == no_key) {
        return true;
    }
    if (character >= 'a' && character <= 'z') {
        return scan == letter_scans[static_cast<std::size_t>(character - 'a')];
    }
    if (character >= 'A' && character <= 'Z') {
        return scan == letter_scans[static_cast<std::size_t>(character - 'A')];
    }
    // Ctrl and a letter; Backspace, Tab, Enter and Esc are also Ctrl-H, I, M, [.
    if (character >= 0x01 && character <= 0x1A &&
        scan == letter_scans[static_cast<std::size_t>(character - 1)]) {
        return true;
    }
    for (const CharacterKey& key : character_keys) {
        if (key.character == character && key.scan == scan) {
            return true;
        }
    }
    return false;
}

// The second byte of an extended key: what the BIOS of an enhanced keyboard
// gives with character code 0.
bool extended_key(std::uint8_t scan) {
    if (scan == 0x01 || scan == 0x03 || scan == 0x37 || scan == 0x9B || scan == 0x9D) {
        return true; // Alt-Esc, Ctrl-2, Alt-keypad *, Alt-Left, Alt-Right
    }
    const auto in = [scan](int low, int high) { return scan >= low && scan <= high; };
    return in(0x0E, 0x1C)     // Alt-Backspace, Shift-Tab, Alt-Q to Alt-], Alt-Enter
           || in(0x1E, 0x29)  // Alt-A to Alt-`
           || in(0x2B, 0x35)  // Alt-\ to Alt-/
           || in(0x3B, 0x44)  // F1-F10
           || in(0x47, 0x53)  // the cursor keys and the keypad
           || in(0x54, 0x99)  // F1-F10 with Shift, Ctrl, Alt; Ctrl and Alt with the rest
           || in(0x9F, 0xA6); // Alt-End to Alt-keypad Enter
}

bool valid(vpc::Keystroke key) {
    return key.character == 0 ? extended_key(key.scan) : character_key(key.character, key.scan);
}

struct Run {
    monitor::InputDecoder decoder;
    std::vector<InputEvent> events;
    std::size_t fed = 0;
    std::size_t keys = 0;

    void take() {
        for (const InputEvent& event : events) {
            if (const auto* key = std::get_if<vpc::Keystroke>(&event)) {
                FUZZ_CHECK(valid(*key), "keystroke %02x %02x", key->character, key->scan);
                ++keys;
            }
        }
        events.clear();
        FUZZ_CHECK(keys <= fed, "%zu keystrokes from %zu bytes", keys, fed);
    }

    // What the front end does when a deadline comes.
    void expire_due() {
        if (const std::optional<Nanos> due = decoder.deadline()) {
            decoder.expire(*due, events);
            take();
            FUZZ_CHECK(!decoder.deadline() || *decoder.deadline() > *due,
                       "the deadline stays where it was after it expired");
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in({data, size});
    Run run;
    Nanos now{0};
    bool expected = false;
    while (!in.done()) {
        const fuzz::Chunk chunk = fuzz::next_chunk(in);
        now += chunk.pause;
        if (chunk.flag) {
            run.decoder.expire(now, run.events);
            run.take();
            expected = !expected;
            run.decoder.set_cursor_report_expected(expected);
            run.decoder.set_replies_expected_until(expected ? now + chunk.pause : Nanos(0));
        }
        if (const std::optional<Nanos> due = run.decoder.deadline()) {
            FUZZ_CHECK(*due <= now + terminal::InputTokenizer::string_timeout,
                       "a deadline further off than the longest timeout");
        }
        run.fed += chunk.bytes.size();
        run.decoder.feed(chunk.bytes, now, run.events);
        run.take();
    }
    run.expire_due();
    FUZZ_CHECK(!run.decoder.deadline(), "still waiting after the deadline has passed");
    return 0;
}

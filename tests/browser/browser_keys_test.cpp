// Key presses of the page's keyboard events as PC keystrokes.
#include "browser/keys.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

using browser::Modifiers;
using vpc::Keystroke;

// One key press and what must come of it. `name` becomes the test's suffix, so it has to be unique
// and hold only letters, digits and underscores, or GoogleTest rejects the table.
struct KeyCase {
    const char* name;
    const char* key; // KeyboardEvent.key
    // Two flags in the order Ctrl, Alt: `ctrl_c` sets {true, false}, `alt_x` {false, true}; {}
    // holds neither.
    Modifiers modifiers;
    // nullopt means the press stores nothing. That differs from a keystroke with character 0,
    // which is how the arrows and function keys arrive.
    std::optional<Keystroke> keystroke;
};

class PageKeys : public testing::TestWithParam<KeyCase> {};

// Compares the whole optional, so character and scan code must both match, and an unwanted
// keystroke fails as surely as a missing one.
TEST_P(PageKeys, BecomeTheKeystrokeThePcWouldStore) {
    EXPECT_EQ(browser::keystroke_for(GetParam().key, GetParam().modifiers), GetParam().keystroke);
}

// Letters, digits and the space carry their scan code, while "?" and the code page 437 letter
// expect 0 there. Ctrl keeps the low five bits of the letter, so 'c' (0x63) and 'C' (0x43) both
// give 0x03; Alt gives character 0 and leaves the scan code to tell the key. A modifier pressed
// alone must yield nothing even with its own flag set, as in `control_alone`.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, PageKeys,
    testing::Values(KeyCase{"letter", "a", {}, Keystroke{'a', 0x1E}},
                    KeyCase{"capital", "Q", {}, Keystroke{'Q', 0x10}},
                    KeyCase{"digit", "7", {}, Keystroke{'7', 0x08}},
                    KeyCase{"space", " ", {}, Keystroke{' ', 0x39}},
                    KeyCase{"punctuation", "?", {}, Keystroke{'?', 0x00}},
                    KeyCase{"code_page_437_letter", "\xC3\xA9", {}, Keystroke{0x82, 0x00}},
                    KeyCase{"no_code_page_437_glyph", "\xE2\x82\xAC", {}, std::nullopt},
                    KeyCase{"enter", "Enter", {}, Keystroke{0x0D, 0x1C}},
                    KeyCase{"escape", "Escape", {}, Keystroke{0x1B, 0x01}},
                    KeyCase{"backspace", "Backspace", {}, Keystroke{0x08, 0x0E}},
                    KeyCase{"tab", "Tab", {}, Keystroke{0x09, 0x0F}},
                    KeyCase{"ctrl_c", "c", {true, false}, Keystroke{0x03, 0x2E}},
                    KeyCase{"ctrl_capital_c", "C", {true, false}, Keystroke{0x03, 0x2E}},
                    KeyCase{"alt_x", "x", {false, true}, Keystroke{0x00, 0x2D}},
                    KeyCase{"arrow_up", "ArrowUp", {}, Keystroke{0x00, 0x48}},
                    KeyCase{"arrow_left", "ArrowLeft", {}, Keystroke{0x00, 0x4B}},
                    KeyCase{"f1", "F1", {}, Keystroke{0x00, 0x3B}},
                    KeyCase{"f10", "F10", {}, Keystroke{0x00, 0x44}},
                    KeyCase{"f12", "F12", {}, Keystroke{0x00, 0x86}},
                    KeyCase{"delete", "Delete", {}, Keystroke{0x00, 0x53}},
                    KeyCase{"insert", "Insert", {}, Keystroke{0x00, 0x52}},
                    KeyCase{"home", "Home", {}, Keystroke{0x00, 0x47}},
                    KeyCase{"end", "End", {}, Keystroke{0x00, 0x4F}},
                    KeyCase{"page_up", "PageUp", {}, Keystroke{0x00, 0x49}},
                    KeyCase{"page_down", "PageDown", {}, Keystroke{0x00, 0x51}},
                    KeyCase{"f11", "F11", {}, Keystroke{0x00, 0x85}},
                    // "a" in two bytes: not UTF-8, no key.
                    KeyCase{"overlong_letter", "\xC1\xA1", {}, std::nullopt},
                    KeyCase{"shift_alone", "Shift", {}, std::nullopt},
                    KeyCase{"control_alone", "Control", {true, false}, std::nullopt},
                    KeyCase{"alt_alone", "Alt", {false, true}, std::nullopt},
                    KeyCase{"meta_alone", "Meta", {}, std::nullopt},
                    KeyCase{"caps_lock", "CapsLock", {}, std::nullopt},
                    KeyCase{"dead_key", "Dead", {}, std::nullopt}),
    [](const testing::TestParamInfo<KeyCase>& key_case) { return key_case.param.name; });

} // namespace

// What the monitor shows at one vertical retrace, as a plain value: the text
// page, the cursor, the 16 text colours as the attribute controller and the
// DAC make them, and the time. A viewer is handed one at every retrace and
// needs nothing else of the machine; it may keep the last one it showed.
#pragma once

#include "virtual_pc/clock.h"
#include "virtual_pc/text_memory.h"
#include "virtual_pc/text_palette.h"

#include <array>
#include <cstdint>

namespace vpc {

struct Frame {
    std::array<std::uint16_t, page_cells> page{};
    int cursor_row = 0;
    int cursor_column = 0;
    // The BIOS cursor shape (int 10h AH=01h): start line in the high byte,
    // with bit 5 hiding the cursor, end line in the low byte.
    std::uint16_t cursor_shape = 0x0607;
    // How often the program set the shape: a viewer keeps the user's own
    // shape until the program sets one.
    std::uint64_t cursor_shape_changes = 0;
    TextPalette colours{};
    // Attribute bit 7 blinks the character rather than brightening the
    // background (attribute mode control bit 3).
    bool blink_enabled = true;
    // Whether blinking characters are lit in this frame: the VGA turns them
    // on and off every 16 frames (the cursor every 8).
    bool blink_lit = true;
    // How often the console has scrolled the screen up a line so far.
    std::uint64_t scrolls = 0;
    long long number = 0;
    Nanos time{0};

    bool cursor_visible() const { return ((cursor_shape >> 8) & 0x20) == 0; }
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The frames each of the VGA's blink phases lasts (IBM VGA Technical
// Reference: characters blink at the vertical frequency / 32).
inline constexpr long long blink_frames = 16;

} // namespace vpc

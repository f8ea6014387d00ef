// What the monitor shows at one vertical retrace, as a plain value: the text
// page, the cursor, the 16 text colours as the attribute controller and the
// DAC make them, the attribute controller's mode, and the time. Frames are
// all a machine gives its viewers: a viewer needs nothing else of it, may
// keep the last one it showed, and draws the same from a recorded stream of
// frames as from the live machine.
#pragma once

#include "virtual_pc/clock.h"
#include "virtual_pc/display_timing.h"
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
    // The ninth dot of codes C0h-DFh repeats the eighth, so that lines join
    // (attribute mode control bit 2).
    bool line_graphics = true;
    // Whether blinking characters are lit in this frame: the VGA turns them
    // on and off every 16 frames (the cursor every 8).
    bool blink_lit = true;
    long long number = 0;
    Nanos time{0};

    bool cursor_visible() const { return ((cursor_shape >> 8) & 0x20) == 0; }
    // The same screen as frame `other` shows it, had nothing changed: only
    // the blinks' phase moves.
    Frame at(long long other) const;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The frames each of the VGA's blink phases lasts (IBM VGA Technical
// Reference: characters blink at the vertical frequency / 32).
inline constexpr long long blink_frames = 16;

inline Frame Frame::at(long long other) const {
    Frame f = *this;
    f.number = other;
    f.time = DisplayTiming::retrace_start(other);
    f.blink_lit = (other / blink_frames) % 2 == 0;
    return f;
}

} // namespace vpc

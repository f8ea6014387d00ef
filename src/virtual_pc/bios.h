// The video BIOS state the program and the console driver share.
//
//   int 10h AH=01h   set cursor shape: CH start line (bit 5 hides the
//                    cursor), CL end line; kept at 0040:0060
//   int 10h AH=0Fh   current video mode in AL (03h: 80x25 colour text)
//   0040:0050        cursor column and row of page 0
//   0040:0084        rows on screen minus one (24)
// Source: the PC BIOS interface as listed in the DOS interrupt list, and
// the BIOS data area. Mode 3's boot cursor 0607h and 0040:0084 = 24 read
// back in DOSBox 0.74 by tests/dos/dump.cpp and tests/dos/probe.cpp.
#pragma once

#include "virtual_pc/text_memory.h"

#include <cstdint>

namespace vpc {

class Bios {
  public:
    static constexpr std::uint16_t boot_cursor_shape = 0x0607;
    static constexpr std::uint8_t cursor_hidden_bit = 0x20;

    std::uint8_t video_mode() const { return 3; }
    int columns() const { return screen_columns; }
    // Kept as the BIOS data area does: the number of the last row.
    std::uint8_t last_row() const { return screen_rows - 1; }

    int row() const { return row_; }
    int column() const { return column_; }
    // The position is kept on the screen whatever is asked.
    void set_cursor(int row, int column);

    std::uint16_t cursor_shape() const { return cursor_shape_; }
    void set_cursor_shape(std::uint16_t shape) {
        cursor_shape_ = shape;
        ++generation_;
        ++shape_changes_;
    }
    // How often the shape was set, apart from moves of the cursor.
    std::uint64_t shape_changes() const { return shape_changes_; }
    bool cursor_visible() const { return ((cursor_shape_ >> 8) & cursor_hidden_bit) == 0; }
    std::uint64_t generation() const { return generation_; }

  private:
    int row_ = 0;
    int column_ = 0;
    std::uint16_t cursor_shape_ = boot_cursor_shape;
    std::uint64_t generation_ = 0;
    std::uint64_t shape_changes_ = 0;
};

} // namespace vpc

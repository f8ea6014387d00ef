// The video BIOS state the program and the console driver share.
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

/*
 * Keeps the shared cursor on the screen; every call bumps the generation, moved or not.
 */
#include "virtual_pc/bios.h"

#include <algorithm>

namespace vpc {

void Bios::set_cursor(int row, int column) {
    row_ = std::clamp(row, 0, screen_rows - 1);
    column_ = std::clamp(column, 0, screen_columns - 1);
    ++generation_;
}

} // namespace vpc

#include "platform/platform.h"
#include "screen/screen.h"

namespace {

constexpr uint16_t page_cells = 80 * 25;
// Character 0x07 in attribute 0x00: black on black, nothing shows.
constexpr uint16_t invisible_cell = 0x0007;

} // namespace

int blank_text_screen() {
    for (uint16_t cell = 0; cell < page_cells; ++cell) {
        text_memory_write(cell, invisible_cell);
    }
    return 0;
}

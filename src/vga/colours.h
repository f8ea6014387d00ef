// The VGA's 16 text colours as a terminal is told them, in the terminal's
// colour order; the numbers behind them are vga_colour/vga_colour.h's.
#pragma once

#include "vga_colour/vga_colour.h"

#include <array>
#include <cstdint>

namespace vga {

struct Rgb8 {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

// The VGA's 16 text colours as mode 3 sets them, in ANSI order (black, red,
// green, brown, ...), 8 bits a component: from the virtual PC's power-on
// palette, the one copy of those colours.
const std::array<Rgb8, 16>& text_colours_ansi_order();

} // namespace vga

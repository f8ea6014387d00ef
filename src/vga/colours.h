// What every monitor of the virtual PC shares about the VGA's colours: how
// the DAC's 6-bit values become light, and how the PC's text colours map to
// a terminal's (ANSI) colour order.
#pragma once

#include <array>
#include <cstdint>

namespace vga {

// A DAC value (6 bits) widened to 8 bits, as the DAC's converters scale it.
constexpr std::uint8_t widen_dac(std::uint8_t value) {
    const unsigned v = value & 0x3Fu;
    return static_cast<std::uint8_t>((v << 2) | (v >> 4));
}

// The terminal colour index (ANSI order) of a PC text colour 0-15: red and
// blue trade places (the PC's attribute bits are blue, green, red; ECMA-48's
// SGR 30-37 red, green, ..., blue at 34).
constexpr std::uint8_t ansi_of_pc(int pc_colour) {
    const int c = pc_colour & 0x0F;
    return static_cast<std::uint8_t>((c & 0x0A) | ((c & 1) << 2) | ((c >> 2) & 1));
}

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

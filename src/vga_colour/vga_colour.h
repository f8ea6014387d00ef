// The VGA's colours in numbers, for the virtual PC and every monitor of it
// alike: how the DAC's 6-bit values become light, and how the PC's text
// colours map to a terminal's (ANSI) colour order and back.
#pragma once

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

// The PC text colour of a terminal colour index 0-15 (SGR 30-37's order,
// bright above): the same trade of red and blue, which undoes itself.
constexpr std::uint8_t pc_of_ansi(int ansi_colour) { return ansi_of_pc(ansi_colour); }

} // namespace vga

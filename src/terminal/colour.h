// Colours as a terminal is told them, and how many it can show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace terminal {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A DAC value (6 bits) widened to 8 bits, as the DAC's converters scale it.
constexpr std::uint8_t widen_dac(std::uint8_t value) {
    const unsigned v = value & 0x3Fu;
    return static_cast<std::uint8_t>((v << 2) | (v >> 4));
}

// A cell colour: the terminal's own default, one of its indexed colours, or
// an exact colour.
struct Colour {
    enum class Kind : std::uint8_t { standard, indexed, exact };
    Kind kind = Kind::standard;
    std::uint8_t index = 0;
    Rgb rgb{};

    static constexpr Colour standard() { return {}; }
    static constexpr Colour indexed(std::uint8_t n) { return {Kind::indexed, n, {}}; }
    static constexpr Colour exact(Rgb c) { return {Kind::exact, 0, c}; }
    friend bool operator==(const Colour&, const Colour&) = default;
};

enum class ColourDepth { direct, indexed256, indexed16 };

// The terminal colour index (ANSI order) of a PC text colour 0-15: red and
// blue trade places.
constexpr std::uint8_t ansi_of_pc(int pc_colour) {
    const int c = pc_colour & 0x0F;
    return static_cast<std::uint8_t>((c & 0x0A) | ((c & 1) << 2) | ((c >> 2) & 1));
}

// The nearest of the 240 fixed colours 16-255 of a 256-colour terminal.
std::uint8_t nearest_256(Rgb c);
// The nearest of the 16 VGA text colours, as a terminal index (ANSI order).
std::uint8_t nearest_16(Rgb c);

// SGR parameters that select `c` as foreground or background at `depth`,
// without the CSI and the final m.
void append_sgr_colour(std::string& out, Colour c, bool background, ColourDepth depth);

// The VGA's 16 text colours in terminal order (black, red, green, brown...).
Rgb vga_colour_ansi_order(std::size_t index);

} // namespace terminal

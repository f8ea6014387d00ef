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

// The nearest of the 240 fixed colours 16-255 of a 256-colour terminal.
std::uint8_t nearest_256(Rgb c);
// The nearest of the 16 VGA text colours, as a terminal index (ANSI order):
// a terminal's first 16 colours are taken to look like the VGA's.
std::uint8_t nearest_16(Rgb c);

// SGR parameters that select `c` as foreground or background at `depth`,
// without the CSI and the final m.
void append_sgr_colour(std::string& out, Colour c, bool background, ColourDepth depth);

// The VGA's 16 text colours in terminal order (black, red, green, brown...).
Rgb vga_colour_ansi_order(std::size_t index);

} // namespace terminal

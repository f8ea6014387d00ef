#include "terminal/colour.h"

#include "vga/colours.h"

#include <array>
#include <limits>

namespace terminal {

namespace {

// The VGA's text colours in ANSI order, 8 bits a component.
const std::array<Rgb, 16>& vga_colours_ansi_order() {
    // Converted at the first call and kept, so the reference returned stays valid.
    static const std::array<Rgb, 16> colours = [] {
        std::array<Rgb, 16> ansi{};
        for (std::size_t i = 0; i < ansi.size(); ++i) {
            const vga::Rgb8 c = vga::text_colours_ansi_order()[i];
            ansi[i] = {c.red, c.green, c.blue};
        }
        return ansi;
    }();
    return colours;
}

constexpr std::array<int, 6> cube_levels = {0, 95, 135, 175, 215, 255};

// Components promote to int, so differences may be negative; the largest sum, 9 * 255 * 255 =
// 585225, fits.
int distance(Rgb a, Rgb b) {
    const int r = a.red - b.red;
    const int g = a.green - b.green;
    const int bl = a.blue - b.blue;
    // Weighted towards green, as the eye is.
    return 2 * r * r + 4 * g * g + 3 * bl * bl;
}

// The steps are uneven (95, then 40), so it searches. A tie keeps the lower level: 115 is 20 from
// both 95 and 135 and gives 1.
int nearest_level(int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
        if (std::abs(cube_levels[static_cast<std::size_t>(i)] - v) <
            std::abs(cube_levels[static_cast<std::size_t>(best)] - v)) {
            best = i;
        }
    }
    return best;
}

void append_number(std::string& out, unsigned n) { out += std::to_string(n); }

} // namespace

std::uint8_t nearest_256(Rgb c) {
    if (c.red == c.green && c.green == c.blue) {
        // A grey as a grey of the ramp (or the cube's black and white),
        // never the cube's other greys: GNU screen draws the 256 in 16 for
        // a terminal of 8 and maps the cube's greys otherwise than the
        // ramp's (95 as dark grey between ramp greys drawn black, 215 as
        // light grey between ramp greys drawn white), so that a fade
        // through them flickered back.
        int best = c.red < 4 ? 16 : 231;
        int best_distance = std::abs(c.red - (best == 16 ? 0 : 255));
        for (int i = 0; i < 24; ++i) {
            const int d = std::abs(c.red - (8 + 10 * i));
            if (d < best_distance) {
                best_distance = d;
                best = 232 + i;
            }
        }
        return static_cast<std::uint8_t>(best);
    }
    const int r = nearest_level(c.red);
    const int g = nearest_level(c.green);
    const int b = nearest_level(c.blue);
    const Rgb cube{static_cast<std::uint8_t>(cube_levels[static_cast<std::size_t>(r)]),
                   static_cast<std::uint8_t>(cube_levels[static_cast<std::size_t>(g)]),
                   static_cast<std::uint8_t>(cube_levels[static_cast<std::size_t>(b)])};
    const int cube_index = 16 + 36 * r + 6 * g + b;
    int best_grey = 0;
    int best_grey_distance = std::numeric_limits<int>::max();
    for (int i = 0; i < 24; ++i) {
        const auto level = static_cast<std::uint8_t>(8 + 10 * i);
        const int d = distance(c, {level, level, level});
        if (d < best_grey_distance) {
            best_grey_distance = d;
            best_grey = i;
        }
    }
    if (best_grey_distance < distance(c, cube)) {
        return static_cast<std::uint8_t>(232 + best_grey);
    }
    return static_cast<std::uint8_t>(cube_index);
}

std::uint8_t nearest_16(Rgb c) {
    std::size_t best = 0;
    const std::array<Rgb, 16>& vga = vga_colours_ansi_order();
    for (std::size_t i = 1; i < vga.size(); ++i) {
        if (distance(c, vga[i]) < distance(c, vga[best])) {
            best = i;
        }
    }
    return static_cast<std::uint8_t>(best);
}

void append_sgr_colour(std::string& out, Colour c, bool background, ColourDepth depth) {
    const unsigned base = background ? 40 : 30;
    if (c.kind == Colour::Kind::standard) {
        append_number(out, base + 9);
        return;
    }
    unsigned index = c.index;
    if (c.kind == Colour::Kind::exact) {
        if (depth == ColourDepth::direct) {
            append_number(out, base + 8);
            out += ";2;";
            append_number(out, c.rgb.red);
            out += ';';
            append_number(out, c.rgb.green);
            out += ';';
            append_number(out, c.rgb.blue);
            return;
        }
        index = depth == ColourDepth::indexed256 ? nearest_256(c.rgb) : nearest_16(c.rgb);
    }
    // Foreground 4 gives 34, 12 gives 30 + 60 + 12 - 8 = 94, and 200 gives 38;5;200.
    if (index < 8) {
        append_number(out, base + index);
    } else if (index < 16) {
        append_number(out, base + 60 + index - 8);
    } else {
        append_number(out, base + 8);
        out += ";5;";
        append_number(out, index);
    }
}

// An index past 15 wraps: 17 gives colour 1.
Rgb vga_colour_ansi_order(std::size_t index) { return vga_colours_ansi_order()[index % 16]; }

} // namespace terminal

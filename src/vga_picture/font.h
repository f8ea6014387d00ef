// The 8x16 glyphs of the VGA's text-mode font, in code page 437 order.
#pragma once

#include <array>
#include <cstdint>

namespace vga_picture {

// One byte a scan line, top line first; bit 7 is the leftmost dot.
using Glyph = std::array<std::uint8_t, 16>;
using Font = std::array<Glyph, 256>;

// Converted at build time from a Linux console font (tools/vga_font).
extern const Font vga_font;

} // namespace vga_picture

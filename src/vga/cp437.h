// Code page 437 glyphs as Unicode, both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vga {

// The character the VGA's font shows for `code`. NUL and 0xFF show as
// spaces.
char32_t cp437_glyph(std::uint8_t code);

// The code page 437 byte a typed character stands for, if there is one.
// Control characters and ASCII map to themselves.
std::optional<std::uint8_t> cp437_from_unicode(char32_t character);

void append_utf8(std::string& out, char32_t character);

} // namespace vga

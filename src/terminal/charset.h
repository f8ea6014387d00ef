// Writing characters in the terminal's character set: the locale's
// (terminal_os/locale.h), which may be UTF-8, a single-byte
// set such as ISO-8859-1, or plain ASCII. A character the set lacks goes out
// as the terminal's line-drawing character for it (terminfo's acsc, entered
// with smacs and left with rmacs), as a space in reverse video (the full
// block), or as the nearest ASCII character: never as bytes the set cannot
// show. Each character of a code page is looked up once, into a table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace terminal {

// The terminal's alternate (line-drawing) character set, as terminfo has it.
struct LineDrawing {
    std::string pairs; // acsc: a VT100 graphics key, then the byte that shows it
    std::string enter; // smacs
    std::string leave; // rmacs
    std::string setup; // enacs: once, before the set is first entered
    friend bool operator==(const LineDrawing&, const LineDrawing&) = default;
};

// How a character is shown.
enum class GlyphForm {
    charset,       // its own bytes in the character set
    line_drawing,  // `bytes` between LineDrawing::enter and leave
    reverse_space, // a space with foreground and background swapped
    ascii,         // the nearest ASCII character
};

struct Glyph {
    std::string bytes;
    GlyphForm form = GlyphForm::ascii;
    friend bool operator==(const Glyph&, const Glyph&) = default;
};

// Whether `codeset` names UTF-8, however it is spelt.
bool is_utf8(std::string_view codeset);

// The character set to write in for a locale that is not installed, by its
// name alone ("de_DE.ISO-8859-15", "en_US.utf8@euro"): UTF-8 where the name
// says so, else ASCII, since nothing tells which single-byte set (if any)
// the terminal shows.
std::string codeset_of_locale_name(std::string_view name);

// The nearest ASCII character, one column wide, to `character`; '?' where
// none is near.
char nearest_ascii(char32_t character);

// A code page's 256 characters as one character set shows them.
class Charset {
  public:
    static constexpr std::size_t size = 256;

    // `characters[i]` is the character that code i stands for.
    Charset(std::string_view codeset, std::span<const char32_t, size> characters,
            const LineDrawing& line_drawing);

    bool utf8() const { return utf8_; }
    const std::string& codeset() const { return codeset_; }
    const LineDrawing& line_drawing() const { return line_drawing_; }
    const Glyph& glyph(std::size_t code) const { return glyphs_[code]; }
    // The glyph of a character of the code page; one outside it as its
    // nearest ASCII.
    Glyph glyph_of(char32_t character) const;

  private:
    std::string codeset_;
    // The code page's characters, sorted, each with its code.
    std::array<std::pair<char32_t, std::uint8_t>, size> index_{};
    bool utf8_ = false;
    LineDrawing line_drawing_;
    std::array<Glyph, size> glyphs_;
};

} // namespace terminal

/*
 * Turns Unicode characters into bytes a terminal can show, settling a whole 256-code page up
 * front. The Charset constructor sends each character down a chain: controls go straight to
 * fallback(), UTF-8 encodes the rest directly, and any other set asks a Converter built on iconv
 * for a single byte. What the Converter refuses goes to fallback(), which tries reverse video,
 * then the terminal's line-drawing pairs, then plain ASCII. The results land in glyphs_, with
 * index_ as the sorted way back from character to code, so glyph_of() needs no iconv later.
 */
#include "terminal/charset.h"

#include "vga/cp437.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iconv.h>
#include <optional>

namespace terminal {

namespace {

// What `key` means depends on the table: a VT100 graphics key, still to be looked up in acsc, in
// the two line-drawing tables, but the replacement character itself in ascii_near.
struct Pair {
    char32_t character;
    char key;
};

// The VT100 graphics keys of terminfo's acsc and the characters they show.
constexpr auto line_drawing_keys = std::to_array<Pair>({
    {U'\u00A3', '}'}, {U'\u00B0', 'f'}, {U'\u00B1', 'g'}, {U'\u00B7', '~'}, {U'\u03C0', '{'},
    {U'\u2190', ','}, {U'\u2191', '-'}, {U'\u2192', '+'}, {U'\u2193', '.'}, {U'\u2260', '|'},
    {U'\u2264', 'y'}, {U'\u2265', 'z'}, {U'\u23BA', 'o'}, {U'\u23BB', 'p'}, {U'\u23BC', 'r'},
    {U'\u23BD', 's'}, {U'\u2500', 'q'}, {U'\u2502', 'x'}, {U'\u250C', 'l'}, {U'\u2510', 'k'},
    {U'\u2514', 'm'}, {U'\u2518', 'j'}, {U'\u251C', 't'}, {U'\u2524', 'u'}, {U'\u252C', 'w'},
    {U'\u2534', 'v'}, {U'\u253C', 'n'}, {U'\u2588', '0'}, {U'\u2591', 'h'}, {U'\u2592', 'a'},
    {U'\u25C6', '`'}, {U'\u2219', '~'}, {U'\u2022', '~'},
});

// Characters the line-drawing set has nothing for but a near one: the
// double and mixed boxes as the single ones, the shades as each other.
constexpr auto line_drawing_near = std::to_array<Pair>({
    {U'\u2550', 'q'}, {U'\u2551', 'x'}, {U'\u2552', 'l'}, {U'\u2553', 'l'}, {U'\u2554', 'l'},
    {U'\u2555', 'k'}, {U'\u2556', 'k'}, {U'\u2557', 'k'}, {U'\u2558', 'm'}, {U'\u2559', 'm'},
    {U'\u255A', 'm'}, {U'\u255B', 'j'}, {U'\u255C', 'j'}, {U'\u255D', 'j'}, {U'\u255E', 't'},
    {U'\u255F', 't'}, {U'\u2560', 't'}, {U'\u2561', 'u'}, {U'\u2562', 'u'}, {U'\u2563', 'u'},
    {U'\u2564', 'w'}, {U'\u2565', 'w'}, {U'\u2566', 'w'}, {U'\u2567', 'v'}, {U'\u2568', 'v'},
    {U'\u2569', 'v'}, {U'\u256A', 'n'}, {U'\u256B', 'n'}, {U'\u256C', 'n'}, {U'\u2591', 'a'},
    {U'\u2592', 'h'}, {U'\u2593', 'a'}, {U'\u2593', 'h'}, {U'\u25A0', '0'}, {U'\u2219', '.'},
});

// The nearest one-column ASCII character of each character a PC's font
// draws (and of the line-drawing set's), sorted by character.
constexpr auto ascii_near = std::to_array<Pair>({
    {U'\u00A0', ' '}, {U'\u00A1', '!'}, {U'\u00A2', 'c'}, {U'\u00A3', 'L'}, {U'\u00A5', 'Y'},
    {U'\u00A7', 'S'}, {U'\u00AA', 'a'}, {U'\u00AB', '<'}, {U'\u00AC', '-'}, {U'\u00B0', 'o'},
    {U'\u00B1', '+'}, {U'\u00B2', '2'}, {U'\u00B5', 'u'}, {U'\u00B6', 'P'}, {U'\u00B7', '.'},
    {U'\u00BA', 'o'}, {U'\u00BB', '>'}, {U'\u00BC', '4'}, {U'\u00BD', '2'}, {U'\u00BF', '?'},
    {U'\u00C4', 'A'}, {U'\u00C5', 'A'}, {U'\u00C6', 'A'}, {U'\u00C7', 'C'}, {U'\u00C9', 'E'},
    {U'\u00D1', 'N'}, {U'\u00D6', 'O'}, {U'\u00DC', 'U'}, {U'\u00DF', 'B'}, {U'\u00E0', 'a'},
    {U'\u00E1', 'a'}, {U'\u00E2', 'a'}, {U'\u00E4', 'a'}, {U'\u00E5', 'a'}, {U'\u00E6', 'a'},
    {U'\u00E7', 'c'}, {U'\u00E8', 'e'}, {U'\u00E9', 'e'}, {U'\u00EA', 'e'}, {U'\u00EB', 'e'},
    {U'\u00EC', 'i'}, {U'\u00ED', 'i'}, {U'\u00EE', 'i'}, {U'\u00EF', 'i'}, {U'\u00F1', 'n'},
    {U'\u00F2', 'o'}, {U'\u00F3', 'o'}, {U'\u00F4', 'o'}, {U'\u00F6', 'o'}, {U'\u00F7', '/'},
    {U'\u00F9', 'u'}, {U'\u00FA', 'u'}, {U'\u00FB', 'u'}, {U'\u00FC', 'u'}, {U'\u00FF', 'y'},
    {U'\u0192', 'f'}, {U'\u0393', 'G'}, {U'\u0398', 'O'}, {U'\u03A3', 'S'}, {U'\u03A6', 'F'},
    {U'\u03A9', 'O'}, {U'\u03B1', 'a'}, {U'\u03B4', 'd'}, {U'\u03B5', 'e'}, {U'\u03C0', 'n'},
    {U'\u03C3', 's'}, {U'\u03C4', 't'}, {U'\u03C6', 'f'}, {U'\u2022', '*'}, {U'\u203C', '!'},
    {U'\u207F', 'n'}, {U'\u20A7', 'P'}, {U'\u2190', '<'}, {U'\u2191', '^'}, {U'\u2192', '>'},
    {U'\u2193', 'v'}, {U'\u2194', '-'}, {U'\u2195', '|'}, {U'\u21A8', '|'}, {U'\u2219', '.'},
    {U'\u221A', 'v'}, {U'\u221E', '8'}, {U'\u221F', 'L'}, {U'\u2229', 'n'}, {U'\u2248', '~'},
    {U'\u2260', '#'}, {U'\u2261', '='}, {U'\u2264', '<'}, {U'\u2265', '>'}, {U'\u2302', '^'},
    {U'\u2310', '-'}, {U'\u2320', '('}, {U'\u2321', ')'}, {U'\u23BA', '-'}, {U'\u23BB', '-'},
    {U'\u23BC', '-'}, {U'\u23BD', '_'}, {U'\u2500', '-'}, {U'\u2502', '|'}, {U'\u250C', '+'},
    {U'\u2510', '+'}, {U'\u2514', '+'}, {U'\u2518', '+'}, {U'\u251C', '+'}, {U'\u2524', '+'},
    {U'\u252C', '+'}, {U'\u2534', '+'}, {U'\u253C', '+'}, {U'\u2550', '='}, {U'\u2551', '|'},
    {U'\u2552', '+'}, {U'\u2553', '+'}, {U'\u2554', '+'}, {U'\u2555', '+'}, {U'\u2556', '+'},
    {U'\u2557', '+'}, {U'\u2558', '+'}, {U'\u2559', '+'}, {U'\u255A', '+'}, {U'\u255B', '+'},
    {U'\u255C', '+'}, {U'\u255D', '+'}, {U'\u255E', '+'}, {U'\u255F', '+'}, {U'\u2560', '+'},
    {U'\u2561', '+'}, {U'\u2562', '+'}, {U'\u2563', '+'}, {U'\u2564', '+'}, {U'\u2565', '+'},
    {U'\u2566', '+'}, {U'\u2567', '+'}, {U'\u2568', '+'}, {U'\u2569', '+'}, {U'\u256A', '+'},
    {U'\u256B', '+'}, {U'\u256C', '+'}, {U'\u2580', '"'}, {U'\u2584', '_'}, {U'\u2588', '#'},
    {U'\u258C', '['}, {U'\u2590', ']'}, {U'\u2591', '.'}, {U'\u2592', ':'}, {U'\u2593', '#'},
    {U'\u25A0', '#'}, {U'\u25AC', '_'}, {U'\u25AE', '#'}, {U'\u25B2', '^'}, {U'\u25BA', '>'},
    {U'\u25BC', 'v'}, {U'\u25C4', '<'}, {U'\u25C6', '*'}, {U'\u25CB', 'o'}, {U'\u25D8', '#'},
    {U'\u25D9', 'o'}, {U'\u263A', 'o'}, {U'\u263B', 'o'}, {U'\u263C', '*'}, {U'\u2640', '+'},
    {U'\u2642', 'o'}, {U'\u2660', '*'}, {U'\u2663', '*'}, {U'\u2665', '*'}, {U'\u2666', '*'},
    {U'\u266A', 'd'}, {U'\u266B', 'd'},
});

// A character no character set may carry as itself: C0 and C1 controls,
// DEL and the surrogates. Bytes for them would move the cursor or start a
// sequence instead of showing a character.
bool is_control(char32_t character) {
    // The last test also refuses values past the end of Unicode. U+00A0 is the first character
    // above C1 that passes.
    return character < 0x20 || (character >= 0x7F && character < 0xA0) ||
           (character >= 0xD800 && character < 0xE000) || character > 0x10FFFF;
}

// The terminal's byte for a VT100 graphics key, from acsc's pairs.
std::optional<char> terminal_byte(const LineDrawing& set, char key) {
    // A line-drawing byte is only usable between the two switching strings: without `enter` it
    // would show as an ordinary letter, and without `leave` the text after it would stay in the
    // graphics set.
    if (set.enter.empty() || set.leave.empty()) {
        return std::nullopt;
    }
    // Steps pair by pair, and the i + 1 test drops a key left without its byte at the end: of
    // "qqx" only q is found. The first pair for a key decides, even if its byte is then refused.
    for (std::size_t i = 0; i + 1 < set.pairs.size(); i += 2) {
        if (set.pairs[i] == key) {
            const char byte = set.pairs[i + 1];
            // The cast keeps a high byte in 0x80-0xFF where char is signed. Without it 0xC4 would
            // widen to 0xFFFFFFC4, lie beyond 0x10FFFF and be refused as a control.
            if (is_control(static_cast<unsigned char>(byte))) {
                return std::nullopt;
            }
            return byte;
        }
    }
    return std::nullopt;
}

// Walks the whole table instead of stopping at the first match, because a character may be listed
// more than once: U+2593 tries key 'a', then 'h' if the terminal has no usable byte for 'a'. The
// order of entries is therefore the order of preference.
template <std::size_t N>
std::optional<char> line_drawing_byte(const std::array<Pair, N>& table, const LineDrawing& set,
                                      char32_t character) {
    for (const Pair& pair : table) {
        if (pair.character == character) {
            if (const auto byte = terminal_byte(set, pair.key)) {
                return byte;
            }
        }
    }
    return std::nullopt;
}

// One character converted to a character set, if it is in it and takes one
// byte there (a multi-byte set's box characters are two columns wide in its
// terminals, and a stateful set's escapes are not characters).
class Converter {
  public:
    // iconv_open takes the target set first. Naming the byte order in UTF-32LE matches the bytes
    // single_byte() lays out and needs no byte order mark. A set iconv does not know leaves the
    // value -1 in cd_, which valid() tests.
    explicit Converter(const std::string& codeset) : cd_(iconv_open(codeset.c_str(), "UTF-32LE")) {}
    ~Converter() {
        if (valid()) {
            iconv_close(cd_);
        }
    }
    // The object owns its descriptor, so a copy would close it a second time.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Callers must filter controls first, as the Charset constructor does: with an unknown set,
    // everything below 0x80 is passed through as it is.
    std::optional<char> single_byte(char32_t character) {
        if (!valid()) {
            return character < 0x80 ? std::optional<char>(static_cast<char>(character))
                                    : std::nullopt;
        }
        // Puts the descriptor back in its initial state, so that a shift or a failure left by the
        // previous character cannot affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // Lowest byte first, whatever the host's own order: U+2500 becomes 00 25 00 00.
        std::array<char, 4> in = {static_cast<char>(character & 0xFF),
                                  static_cast<char>((character >> 8) & 0xFF),
                                  static_cast<char>((character >> 16) & 0xFF),
                                  static_cast<char>((character >> 24) & 0xFF)};
        std::array<char, 16> out{};
        char* in_at = in.data();
        char* out_at = out.data();
        std::size_t in_left = in.size();
        std::size_t out_left = out.size();
        // The first call fails for a character the set lacks. The second, without input, writes
        // whatever returns a stateful set to its initial state, so those bytes count in the length
        // checked next.
        if (iconv(cd_, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) ||
            iconv(cd_, nullptr, nullptr, &out_at, &out_left) == static_cast<std::size_t>(-1)) {
            return std::nullopt;
        }
        if (out_at - out.data() != 1) {
            return std::nullopt;
        }
        // A byte that is a control in the set (ISO-8859's C1 range) is no
        // character shown.
        const auto byte = static_cast<unsigned char>(out[0]);
        // In CP1252, for example, the bullet U+2022 is byte 0x95, which is refused here and so
        // goes to fallback(). The unsigned copy matters: as a negative char, a good byte such as
        // 0xE9 would pass for one below 0x20.
        if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) {
            return std::nullopt;
        }
        return out[0];
    }

  private:
    iconv_t cd_;
};

// Goes from the most to the least faithful form and cannot fail, as nearest_ascii() has an answer
// for everything. U+2550 has no key of its own, so it takes the single line's 'q' from the near
// table, or '=' if the terminal has no byte for that.
Glyph fallback(char32_t character, const LineDrawing& set) {
    // A full block is a space in the colours swapped, in any set.
    if (character == U'\u2588') {
        return {" ", GlyphForm::reverse_space};
    }
    if (const auto byte = line_drawing_byte(line_drawing_keys, set, character)) {
        return {std::string(1, *byte), GlyphForm::line_drawing};
    }
    if (const auto byte = line_drawing_byte(line_drawing_near, set, character)) {
        return {std::string(1, *byte), GlyphForm::line_drawing};
    }
    return {std::string(1, nearest_ascii(character)), GlyphForm::ascii};
}

} // namespace

bool is_utf8(std::string_view codeset) {
    // Case, hyphens and underscores are dropped, so "UTF-8", "utf8" and "Utf_8" all compare equal.
    // The cast is needed because std::tolower is undefined for negative values.
    std::string folded;
    for (const char c : codeset) {
        if (c != '-' && c != '_') {
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return folded == "utf8";
}

std::string codeset_of_locale_name(std::string_view name) {
    // A name without a dot, such as "C", gives an empty codeset and so ASCII. With
    // "en_US.utf8@euro" the part after the dot is "utf8@euro", and cutting at '@' leaves "utf8";
    // without an '@' the whole rest is kept.
    const std::size_t dot = name.find('.');
    const std::string_view codeset =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    return is_utf8(codeset.substr(0, codeset.find('@'))) ? "UTF-8" : "ANSI_X3.4-1968";
}

char nearest_ascii(char32_t character) {
    if (character >= 0x20 && character < 0x7F) {
        return static_cast<char>(character);
    }
    // The binary search relies on ascii_near staying in ascending order: an entry out of place
    // could be missed. It yields the first entry not below the character, hence the equality test:
    // U+00A4 lands on U+00A5 and gives '?', not 'Y'.
    const auto* found = std::lower_bound(ascii_near.begin(), ascii_near.end(), character,
                                         [](const Pair& p, char32_t c) { return p.character < c; });
    if (found != ascii_near.end() && found->character == character) {
        return found->key;
    }
    return '?';
}

Charset::Charset(std::string_view codeset, std::span<const char32_t, size> characters,
                 const LineDrawing& line_drawing)
    : codeset_(codeset), utf8_(is_utf8(codeset)), line_drawing_(line_drawing) {
    // Needed only while the table is filled; its descriptor is closed when the constructor ends.
    Converter converter(codeset_);
    for (std::size_t code = 0; code < size; ++code) {
        index_[code] = {characters[code], static_cast<std::uint8_t>(code)};
    }
    // Pairs sort by character and then by code, so if a page holds a character twice, glyph_of()
    // finds the lower code.
    std::sort(index_.begin(), index_.end());
    for (std::size_t code = 0; code < size; ++code) {
        const char32_t character = characters[code];
        Glyph& glyph = glyphs_[code];
        // Comes before the UTF-8 case too, so that a control in the page becomes '?' rather than
        // being encoded as itself.
        if (is_control(character)) {
            glyph = fallback(character, line_drawing_);
        } else if (utf8_) {
            // The form has to be set, since a Glyph starts out as ascii; its bytes start empty, so
            // appending gives just this character.
            glyph.form = GlyphForm::charset;
            vga::append_utf8(glyph.bytes, character);
        } else if (const auto byte = converter.single_byte(character)) {
            glyph = {std::string(1, *byte), GlyphForm::charset};
        } else {
            glyph = fallback(character, line_drawing_);
        }
    }
}

// Returns by value because a character outside the page has no stored glyph to refer to.
Glyph Charset::glyph_of(char32_t character) const {
    const auto* found = std::lower_bound(
        index_.begin(), index_.end(), character,
        [](const std::pair<char32_t, std::uint8_t>& entry, char32_t c) { return entry.first < c; });
    if (found != index_.end() && found->first == character) {
        return glyphs_[found->second];
    }
    if (utf8_ && !is_control(character)) {
        Glyph glyph{"", GlyphForm::charset};
        vga::append_utf8(glyph.bytes, character);
        return glyph;
    }
    // Reached for controls, and in sets other than UTF-8 for whatever the page lacks. Neither the
    // set nor line drawing is tried here, so U+2500 outside the page becomes '-' even where acsc
    // has a line for it.
    return {std::string(1, nearest_ascii(character)), GlyphForm::ascii};
}

} // namespace terminal

// Build step: turns an 8x16 Linux console font (PSF 1 or 2, uncompressed)
// into the VGA picture's glyph table in code page 437 order, choosing each
// glyph through the font's Unicode table, so the font's own order does not
// matter.
//
// PSF layouts as the kbd project documents them (doc/font-formats/psf*.txt
// in kbd's sources): PSF 1 is a 4-byte header (36 04, mode, height), 256 or
// 512 glyphs of one byte a row, then with mode bit 1 or 2 a table of
// little-endian UCS-2 values per glyph, each list ended by FFFF (FFFE starts
// a sequence); PSF 2 is a 32-byte header (magic 72 B5 4A 86, version, header
// size, flags, glyph count, bytes per glyph, height, width), the glyphs, then
// with flag bit 0 a UTF-8 table per glyph, each list ended by FF (FE starts
// a sequence).
#include "vga/cp437.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int glyph_rows = 16;
constexpr int codes = 256;

struct ConsoleFont {
    std::vector<std::array<std::uint8_t, glyph_rows>> glyphs;
    // The first glyph that shows each Unicode character.
    std::map<char32_t, std::size_t> glyph_of;
};

std::uint32_t little_endian(const std::vector<std::uint8_t>& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
    }
    return value;
}

void read_glyphs(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t count,
                 std::size_t stride, ConsoleFont& font) {
    for (std::size_t g = 0; g < count; ++g) {
        std::array<std::uint8_t, glyph_rows> rows{};
        for (std::size_t r = 0; r < glyph_rows; ++r) {
            rows[r] = bytes.at(at + g * stride + r);
        }
        font.glyphs.push_back(rows);
    }
}

// UCS-2 lists of a PSF 1 font.
void read_psf1_table(const std::vector<std::uint8_t>& bytes, std::size_t at, ConsoleFont& font) {
    std::size_t glyph = 0;
    bool in_sequence = false;
    while (glyph < font.glyphs.size() && at + 1 < bytes.size()) {
        const auto value = static_cast<char32_t>(little_endian(bytes, at, 2));
        at += 2;
        if (value == 0xFFFF) {
            ++glyph;
            in_sequence = false;
        } else if (value == 0xFFFE) {
            in_sequence = true;
        } else if (!in_sequence) {
            font.glyph_of.emplace(value, glyph);
        }
    }
}

// UTF-8 lists of a PSF 2 font.
void read_psf2_table(const std::vector<std::uint8_t>& bytes, std::size_t at, ConsoleFont& font) {
    std::size_t glyph = 0;
    bool in_sequence = false;
    while (glyph < font.glyphs.size() && at < bytes.size()) {
        const std::uint8_t lead = bytes[at];
        if (lead == 0xFF) {
            ++glyph;
            in_sequence = false;
            ++at;
            continue;
        }
        if (lead == 0xFE) {
            in_sequence = true;
            ++at;
            continue;
        }
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t value = static_cast<char32_t>(length == 1 ? lead : lead & (0x7F >> length));
        for (int i = 1; i < length; ++i) {
            value = (value << 6) | (bytes.at(at + static_cast<std::size_t>(i)) & 0x3F);
        }
        at += static_cast<std::size_t>(length);
        if (!in_sequence) {
            font.glyph_of.emplace(value, glyph);
        }
    }
}

std::optional<ConsoleFont> parse(const std::vector<std::uint8_t>& bytes, std::string& problem) {
    ConsoleFont font;
    if (bytes.size() >= 4 && bytes[0] == 0x36 && bytes[1] == 0x04) {
        const std::uint8_t mode = bytes[2];
        if (bytes[3] != glyph_rows) {
            problem = "glyphs are not 16 rows high";
            return std::nullopt;
        }
        const std::size_t count = (mode & 0x01) != 0 ? 512 : 256;
        read_glyphs(bytes, 4, count, glyph_rows, font);
        if ((mode & 0x06) != 0) {
            read_psf1_table(bytes, 4 + count * glyph_rows, font);
        }
        return font;
    }
    if (bytes.size() >= 32 && little_endian(bytes, 0, 4) == 0x864AB572) {
        const std::size_t header = little_endian(bytes, 8, 4);
        const std::uint32_t flags = little_endian(bytes, 12, 4);
        const std::size_t count = little_endian(bytes, 16, 4);
        const std::size_t stride = little_endian(bytes, 20, 4);
        if (little_endian(bytes, 24, 4) != glyph_rows || little_endian(bytes, 28, 4) != 8) {
            problem = "glyphs are not 8x16";
            return std::nullopt;
        }
        read_glyphs(bytes, header, count, stride, font);
        if ((flags & 0x01) != 0) {
            read_psf2_table(bytes, header + count * stride, font);
        }
        return font;
    }
    problem = "not a PSF font";
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: psf_to_cpp FONT.psf FONT-NAME OUTPUT.cpp\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::string problem;
    const std::optional<ConsoleFont> font = parse(bytes, problem);
    if (!font) {
        std::cerr << argv[1] << ": " << problem << "\n";
        return 1;
    }
    if (font->glyph_of.empty()) {
        std::cerr << argv[1] << ": the font has no Unicode table to find code page 437 in\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated at build time from " << argv[2] << " by tools/vga_font; not stored.\n"
        << "#include \"vga_picture/font.h\"\n\nnamespace vga_picture {\n\n"
        << "const Font vga_font = {{\n";
    for (int code = 0; code < codes; ++code) {
        const char32_t shown = vga::cp437_glyph(static_cast<std::uint8_t>(code));
        const auto found = font->glyph_of.find(shown);
        if (found == font->glyph_of.end()) {
            std::cerr << argv[1] << ": no glyph for code page 437 byte " << code << " (U+"
                      << std::hex << static_cast<std::uint32_t>(shown) << ")\n";
            return 1;
        }
        out << "    {{";
        for (int r = 0; r < glyph_rows; ++r) {
            out << (r == 0 ? "" : ", ")
                << static_cast<int>(font->glyphs[found->second][static_cast<std::size_t>(r)]);
        }
        out << "}},\n";
    }
    out << "}};\n\n} // namespace vga_picture\n";

    std::ofstream file(argv[3]);
    file << out.str();
    return file ? 0 : 1;
}

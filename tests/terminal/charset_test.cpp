// The code page's characters in the terminal's character set: by the set's
// name, and under real locales (C, C.UTF-8 and an ISO-8859-1 locale, which
// `localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1` makes).
#include "support/missing_tool.h"
#include "terminal/charset.h"
#include "terminal_os/locale.h"
#include "terminal_os/terminfo_database.h"
#include "vga/cp437.h"

#include <array>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace terminal {

// gtest's printer for a glyph (found by argument-dependent lookup).
void PrintTo(const Glyph& glyph, std::ostream* out) {
    static constexpr std::array<const char*, 4> forms = {"charset", "line drawing", "reverse space",
                                                         "ascii"};
    *out << testing::PrintToString(glyph.bytes) << " as "
         << forms[static_cast<std::size_t>(glyph.form)];
}

namespace {

std::array<char32_t, Charset::size> code_page() {
    std::array<char32_t, Charset::size> characters{};
    for (std::size_t code = 0; code < characters.size(); ++code) {
        characters[code] = vga::cp437_glyph(static_cast<std::uint8_t>(code));
    }
    return characters;
}

// What terminfo's xterm and linux entries say (infocmp -1 xterm / linux):
// xterm's set has no block or board, the Linux console's has both.
const LineDrawing xterm_set{"``aaffggiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~", "\x1b(0",
                            "\x1b(B", ""};
const LineDrawing linux_set{"++,,--..00``aaffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~",
                            "\x0e", "\x0f", "\x1b)0"};
const LineDrawing no_set{};

struct Case {
    const char* codeset;
    const LineDrawing* set;
    std::uint8_t code;
    Glyph want;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.codeset << " code 0x" << std::hex << int{c.code};
}

class CharsetCase : public testing::TestWithParam<Case> {};

TEST_P(CharsetCase, ShowsTheCodeAsTheSetCan) {
    const Case& c = GetParam();
    const auto characters = code_page();
    const Charset table(c.codeset, characters, *c.set);
    EXPECT_EQ(table.glyph(c.code), c.want);
}

using enum GlyphForm;
INSTANTIATE_TEST_SUITE_P(Codes, CharsetCase,
                         testing::Values(
                             // UTF-8: every character as itself.
                             Case{"UTF-8", &no_set, 0xB0, {"\xE2\x96\x91", charset}},
                             Case{"utf8", &no_set, 0xDB, {"\xE2\x96\x88", charset}},
                             Case{"UTF-8", &no_set, 0xDF, {"\xE2\x96\x80", charset}},
                             Case{"UTF-8", &no_set, 'A', {"A", charset}},
                             // ISO-8859-1 has the accents, the degree and the fractions...
                             Case{"ISO-8859-1", &xterm_set, 0x82, {"\xE9", charset}},
                             Case{"ISO-8859-1", &xterm_set, 0xF8, {"\xB0", charset}},
                             Case{"ISO-8859-1", &xterm_set, 0xAB, {"\xBD", charset}},
                             // ...but no block, shade or box: those come from the line-drawing
                             // set, a reversed space, or ASCII.
                             Case{"ISO-8859-1", &xterm_set, 0xB1, {"a", line_drawing}},
                             Case{"ISO-8859-1", &xterm_set, 0xB0, {"a", line_drawing}},
                             Case{"ISO-8859-1", &linux_set, 0xB0, {"h", line_drawing}},
                             Case{"ISO-8859-1", &xterm_set, 0xB2, {"a", line_drawing}},
                             Case{"ISO-8859-1", &xterm_set, 0xDB, {" ", reverse_space}},
                             Case{"ISO-8859-1", &linux_set, 0xDB, {" ", reverse_space}},
                             Case{"ISO-8859-1", &xterm_set, 0xDF, {"\"", ascii}},
                             Case{"ISO-8859-1", &xterm_set, 0xDC, {"_", ascii}},
                             Case{"ISO-8859-1", &xterm_set, 0xFE, {"#", ascii}},
                             Case{"ISO-8859-1", &linux_set, 0xFE, {"0", line_drawing}},
                             Case{"ISO-8859-1", &xterm_set, 0xC4, {"q", line_drawing}},
                             Case{"ISO-8859-1", &xterm_set, 0xC9, {"l", line_drawing}},
                             Case{"ISO-8859-1", &no_set, 0xC9, {"+", ascii}},
                             Case{"ISO-8859-1", &no_set, 0xB1, {":", ascii}},
                             // ASCII (the C and POSIX locales): the rest as its nearest.
                             Case{"ANSI_X3.4-1968", &xterm_set, 0x82, {"e", ascii}},
                             Case{"ANSI_X3.4-1968", &xterm_set, 0xF8, {"f", line_drawing}},
                             Case{"ANSI_X3.4-1968", &no_set, 0xF8, {"o", ascii}},
                             Case{"ANSI_X3.4-1968", &xterm_set, 0xFF, {" ", charset}},
                             Case{"ANSI_X3.4-1968", &xterm_set, 0x01, {"o", ascii}},
                             Case{"ANSI_X3.4-1968", &no_set, 'z', {"z", charset}},
                             // A set iconv does not know is taken for ASCII.
                             Case{"NO-SUCH-SET", &no_set, 0x82, {"e", ascii}},
                             Case{"NO-SUCH-SET", &no_set, 'A', {"A", charset}}));

// A code page that holds controls never sends them, in any set.
TEST(Charset, NeverSendsAControl) {
    std::array<char32_t, Charset::size> characters{};
    for (std::size_t code = 0; code < characters.size(); ++code) {
        characters[code] = static_cast<char32_t>(code);
    }
    for (const char* codeset : {"UTF-8", "ISO-8859-1", "ANSI_X3.4-1968"}) {
        const Charset table(codeset, characters, xterm_set);
        for (std::size_t code = 0; code < 0x20; ++code) {
            EXPECT_EQ(table.glyph(code), (Glyph{"?", ascii})) << codeset << " " << code;
        }
        for (std::size_t code = 0x7F; code < 0xA0; ++code) {
            EXPECT_EQ(table.glyph(code), (Glyph{"?", ascii})) << codeset << " " << code;
        }
    }
}

TEST(NearestAscii, EveryCharacterOfTheCodePageHasOne) {
    for (int code = 1; code < 0x100; ++code) {
        const char32_t character = vga::cp437_glyph(static_cast<std::uint8_t>(code));
        // The inverted question mark is the only one whose nearest is '?'.
        if (character != U'?' && character != U'\u00BF') {
            EXPECT_NE(nearest_ascii(character), '?') << "code " << code;
        }
        const char near = nearest_ascii(character);
        EXPECT_TRUE(near >= 0x20 && near < 0x7F) << "code " << code;
    }
    EXPECT_EQ(nearest_ascii(U'\u4E00'), '?');
}

TEST(Utf8Name, SpellingsOfUtf8) {
    EXPECT_TRUE(is_utf8("UTF-8"));
    EXPECT_TRUE(is_utf8("utf8"));
    EXPECT_TRUE(is_utf8("UTF_8"));
    EXPECT_FALSE(is_utf8("ISO-8859-1"));
    EXPECT_FALSE(is_utf8("UTF-16"));
    EXPECT_FALSE(is_utf8(""));
}

// A locale that is not installed is known by its name alone: UTF-8 only
// where the name says so; a single-byte name (ssh forwards LANG from a
// machine that has it) or none gets ASCII, never UTF-8.
TEST(LocaleName, UnknownLocaleWritesUtf8OnlyWhereItsNameSaysSo) {
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.ISO-8859-15", "ANSI_X3.4-1968"},
        {"de_DE.ISO-8859-15@euro", "ANSI_X3.4-1968"},
        {"ru_RU.KOI8-R", "ANSI_X3.4-1968"},
        {"de_DE", "ANSI_X3.4-1968"},
        {"de_DE.", "ANSI_X3.4-1968"},
        {"utf8", "ANSI_X3.4-1968"},
        {"de_DE.UTF-8", "UTF-8"},
        {"en_US.utf8@euro", "UTF-8"},
        {"tlh.Utf_8", "UTF-8"},
    };
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(codeset_of_locale_name(name), want) << name;
    }
}

TEST(LineDrawing, ReadFromTerminfo) {
    EXPECT_EQ(read_line_drawing("xterm"), xterm_set);
    EXPECT_EQ(read_line_drawing("dumb"), no_set);
    EXPECT_EQ(read_line_drawing("no-such-terminal"), no_set);
    EXPECT_EQ(read_line_drawing(""), no_set);
}

// Under a real locale: every byte is one the locale's character set shows
// as the character meant (glibc's wide characters are Unicode in every
// locale), and the title's shapes are right.
class UnderLocale : public testing::TestWithParam<const char*> {
  protected:
    // The locale is the process's, for decoding, and the environment's, for
    // locale_codeset, which reads the one the environment names.
    void SetUp() override {
        const char* old = std::setlocale(LC_CTYPE, nullptr);
        saved_ = old != nullptr ? old : "C";
        const char* all = std::getenv("LC_ALL");
        saved_all_ = all != nullptr ? std::optional<std::string>(all) : std::nullopt;
        ::setenv("LC_ALL", GetParam(), 1);
        if (std::setlocale(LC_CTYPE, GetParam()) == nullptr) {
            SKIP_FOR_MISSING_TOOL("locale "
                                  << GetParam() << " is not installed (localedef -i en_US -f "
                                  << "ISO-8859-1 en_US.ISO-8859-1 makes the ISO-8859-1 one)");
        }
    }
    void TearDown() override {
        std::setlocale(LC_CTYPE, saved_.c_str());
        if (saved_all_) {
            ::setenv("LC_ALL", saved_all_->c_str(), 1);
        } else {
            ::unsetenv("LC_ALL");
        }
    }

  private:
    std::string saved_;
    std::optional<std::string> saved_all_;
};

// The character the locale reads `bytes` as, if they are exactly one.
std::optional<char32_t> decode(const std::string& bytes) {
    std::mbstate_t state{};
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, bytes.data(), bytes.size(), &state);
    if (used != bytes.size()) {
        return std::nullopt;
    }
    return static_cast<char32_t>(wide);
}

TEST_P(UnderLocale, EveryByteIsTheLocalesAndTheShapesAreRight) {
    const auto characters = code_page();
    const std::string codeset = locale_codeset();
    const Charset table(codeset, characters, xterm_set);
    for (std::size_t code = 0; code < Charset::size; ++code) {
        const Glyph& glyph = table.glyph(code);
        ASSERT_FALSE(glyph.bytes.empty()) << "code " << code;
        const auto shown = decode(glyph.bytes);
        ASSERT_TRUE(shown.has_value()) << codeset << ": code " << code << " is not valid";
        if (glyph.form == charset) {
            EXPECT_EQ(*shown, characters[code]) << codeset << ": code " << code;
        } else {
            // Every other form is one printable ASCII byte.
            EXPECT_EQ(glyph.bytes.size(), 1u);
            EXPECT_TRUE(*shown >= 0x20 && *shown < 0x7F) << codeset << ": code " << code;
        }
    }
    // The title's shapes: blocks as blocks where the set has them, else a
    // reversed space for the full block and the line-drawing board for
    // the shades.
    const bool utf8 = is_utf8(codeset);
    EXPECT_EQ(table.utf8(), utf8);
    for (const std::size_t shade : {0xB0u, 0xB1u, 0xB2u}) {
        EXPECT_EQ(table.glyph(shade).form, utf8 ? charset : line_drawing) << shade;
    }
    EXPECT_EQ(table.glyph(0xDB).form, utf8 ? charset : reverse_space);
    for (const std::size_t half : {0xDCu, 0xDDu, 0xDEu, 0xDFu, 0xFEu}) {
        EXPECT_EQ(table.glyph(half).form, utf8 ? charset : ascii) << half;
    }
    // The letters of the texts are the letters.
    for (const char letter : std::string("press any key to continue.->")) {
        EXPECT_EQ(table.glyph(static_cast<unsigned char>(letter)),
                  (Glyph{std::string(1, letter), charset}));
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, UnderLocale,
                         testing::Values("C", "POSIX", "C.UTF-8", "en_US.ISO-8859-1"));

// A locale the environment names that is not installed: its name says
// whether it is UTF-8, and the process's own locale stays as it was.
TEST(LocaleCodeset, OfALocaleNotInstalledComesFromItsName) {
    const char* all = std::getenv("LC_ALL");
    const std::optional<std::string> saved_all =
        all != nullptr ? std::optional<std::string>(all) : std::nullopt;
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    for (const auto& [name, codeset] :
         {std::pair{"xx_NOWHERE.UTF-8", "UTF-8"}, std::pair{"xx_NOWHERE.utf8@euro", "UTF-8"},
          std::pair{"xx_NOWHERE.ISO-8859-1", "ANSI_X3.4-1968"},
          std::pair{"xx_NOWHERE", "ANSI_X3.4-1968"}}) {
        ::setenv("LC_ALL", name, 1);
        EXPECT_EQ(locale_codeset(), codeset) << name;
        EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before) << name;
    }
    if (saved_all) {
        ::setenv("LC_ALL", saved_all->c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
}

} // namespace
} // namespace terminal

// Pictures of the virtual screen, and the bytes that draw them, read back by
// a terminal emulator.
#include "monitor/renderer.h"
#include "vga/cp437.h"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include <vterm.h>

namespace terminal {
namespace {

using namespace monitor;

std::array<std::uint16_t, vpc::page_cells> page_of(std::uint16_t word) {
    std::array<std::uint16_t, vpc::page_cells> page{};
    page.fill(word);
    return page;
}

TextColours vga() { return text_colours(vpc::AttributeController{}, vpc::VgaDac{}); }

// A terminal emulator that the renderer's bytes are fed to, read back cell
// by cell: what a person would see, whatever bytes the renderer chose.
class Shown {
  public:
    Shown(int columns, int rows) : columns_(columns), rows_(rows), vt_(vterm_new(rows, columns)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~Shown() { vterm_free(vt_); }
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;

    void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    VTermScreenCell cell(int row, int column) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, {row, column}, &c);
        return c;
    }
    std::string glyph(int row, int column) const {
        const VTermScreenCell c = cell(row, column);
        std::string text;
        vga::append_utf8(text, c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]));
        return text;
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (int r = 0; r < rows_; ++r) {
            std::string line;
            for (int c = 0; c < columns_; ++c) {
                line += glyph(r, c);
            }
            out.push_back(line);
        }
        return out;
    }

  private:
    int columns_;
    int rows_;
    VTerm* vt_;
    VTermScreen* screen_ = nullptr;
};

// The rows a terminal of the given size shows after `bytes`.
std::vector<std::string> shown_by_terminal(const std::string& bytes, int columns, int rows) {
    Shown shown(columns, rows);
    shown.feed(bytes);
    return shown.rows();
}

bool is_rgb(const VTermColor& c, int r, int g, int b) {
    return VTERM_COLOR_IS_RGB(&c) && c.rgb.red == r && c.rgb.green == g && c.rgb.blue == b;
}

bool is_index(const VTermColor& c, int index) {
    return VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx == index;
}

TEST(Render, DefaultAttributeLooksLikeTheTerminalsOwnText) {
    auto page = page_of(0x0720);
    page[0] = 0x0741; // 'A' grey on black
    page[1] = 0x0C42; // 'B' bright red on black
    page[2] = 0x1E43; // 'C' yellow on blue
    const Picture p = render(page, vga(), Look::terminal_colours);
    EXPECT_EQ(p[0].foreground, Colour::standard());
    EXPECT_EQ(p[0].background, Colour::standard());
    EXPECT_EQ(p[1].foreground, Colour::indexed(9));
    EXPECT_EQ(p[1].background, Colour::standard());
    EXPECT_EQ(p[2].foreground, Colour::indexed(11));
    EXPECT_EQ(p[2].background, Colour::indexed(4));
    EXPECT_EQ(p[3], (RenderedCell{U' ', Colour::standard(), Colour::standard(), false}));
}

TEST(Render, PictureTakesTheDacColoursThroughTheAttributeMapping) {
    auto page = page_of(0x0720);
    page[0] = 0x1EDB; // full block, yellow on blue
    page[1] = 0x06B0; // light shade in brown: DAC entry 20, not dark yellow
    page[2] = 0x8F41; // blinking bright white on black
    page[3] = 0x4444; // red on red: nothing to see
    const Picture p = render(page, vga(), Look::exact_colours);
    EXPECT_EQ(p[0].glyph, U'\u2588');
    EXPECT_EQ(p[0].foreground, Colour::exact({255, 255, 85}));
    EXPECT_EQ(p[0].background, Colour::exact({0, 0, 170}));
    EXPECT_EQ(p[1].foreground, Colour::exact({170, 85, 0}));
    EXPECT_TRUE(p[2].blink);
    EXPECT_EQ(p[2].background, Colour::exact({0, 0, 0}));
    EXPECT_EQ(p[3].glyph, U' ');

    TextColours no_blink = vga();
    no_blink.blink_enabled = false;
    const Picture bright = render(page, no_blink, Look::exact_colours);
    EXPECT_FALSE(bright[2].blink);
    EXPECT_EQ(bright[2].background, Colour::exact({85, 85, 85}));
}

// Yellow on blue (DAC 63,63,21 on 0,0,42) in the nearest colour each depth
// has: itself; the 6x6x6 cube's (255,255,95) and (0,0,175); bright yellow on
// blue of the 16.
struct DepthCase {
    const char* name;
    ColourDepth depth;
    std::function<bool(const VTermColor&)> foreground;
    std::function<bool(const VTermColor&)> background;
    friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
};

class Depths : public testing::TestWithParam<DepthCase> {};

TEST_P(Depths, ChooseTheNearestColourTheTerminalHas) {
    auto page = page_of(0x0720);
    page[0] = 0x1E58;
    TerminalScreen screen(80, 25, GetParam().depth);
    std::string out;
    screen.clear_to_black(out);
    screen.draw(render(page, vga(), Look::exact_colours), out);
    Shown shown(80, 25);
    shown.feed(out);
    const VTermScreenCell x = shown.cell(0, 0);
    EXPECT_EQ(shown.glyph(0, 0), "X");
    EXPECT_TRUE(GetParam().foreground(x.fg)) << "foreground";
    EXPECT_TRUE(GetParam().background(x.bg)) << "background";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Depths,
    testing::Values(DepthCase{"direct", ColourDepth::direct,
                              [](const VTermColor& c) { return is_rgb(c, 255, 255, 85); },
                              [](const VTermColor& c) { return is_rgb(c, 0, 0, 170); }},
                    DepthCase{"indexed256", ColourDepth::indexed256,
                              [](const VTermColor& c) { return is_index(c, 227); },
                              [](const VTermColor& c) { return is_index(c, 19); }},
                    DepthCase{"indexed16", ColourDepth::indexed16,
                              [](const VTermColor& c) { return is_index(c, 11); },
                              [](const VTermColor& c) { return is_index(c, 4); }}),
    [](const testing::TestParamInfo<DepthCase>& param) { return std::string(param.param.name); });

// A grey steps through greys of the ramp (or the cube's black and white)
// in the order of its brightness: GNU screen, drawing the 256 in 16, maps
// the cube's other greys out of that order, and a fade through them
// flickered back.
TEST(Nearest256, AGreyIsTheRampsInOrder) {
    const auto level = [](std::uint8_t index) {
        return index == 16 ? 0 : index == 231 ? 255 : 8 + 10 * (index - 232);
    };
    int last = 0;
    for (int v = 0; v < 256; ++v) {
        const auto g = static_cast<std::uint8_t>(v);
        const std::uint8_t index = nearest_256({g, g, g});
        ASSERT_TRUE(index == 16 || index == 231 || index >= 232) << v << " as " << int{index};
        EXPECT_GE(level(index), last) << v;
        EXPECT_LE(std::abs(level(index) - v), 9) << v;
        last = level(index);
    }
}

TEST(Draw, OnlyWhatChangedIsWritten) {
    auto page = page_of(0x0720);
    TerminalScreen screen(80, 25, ColourDepth::direct);
    std::string out;
    screen.clear_to_black(out);
    screen.draw(render(page, vga(), Look::exact_colours), out);
    out.clear();
    screen.draw(render(page, vga(), Look::exact_colours), out);
    EXPECT_EQ(out, "") << "an unchanged picture cost bytes";

    // A terminal that shows something else everywhere: after the next
    // frame only the one changed cell may differ from it.
    Shown shown(80, 25);
    shown.feed(std::string(80 * 25, 'Z'));
    page[5 * 80 + 10] = 0x0741;
    screen.draw(render(page, vga(), Look::exact_colours), out);
    shown.feed(out);
    EXPECT_EQ(shown.glyph(5, 10), "A");
    EXPECT_TRUE(is_rgb(shown.cell(5, 10).fg, 170, 170, 170));
    int others = 0;
    for (int row = 0; row < 25; ++row) {
        for (int column = 0; column < 80; ++column) {
            others += (row != 5 || column != 10) && shown.glyph(row, column) != "Z";
        }
    }
    EXPECT_EQ(others, 0) << "cells that did not change were drawn: " << testing::PrintToString(out);
}

TEST(Draw, ANarrowWindowIsClippedNeverWrapped) {
    const auto page = page_of(0x0758); // X everywhere
    TerminalScreen screen(40, 10, ColourDepth::direct);
    std::string out;
    screen.clear_to_black(out);
    screen.draw(render(page, vga(), Look::exact_colours), out);
    const std::vector<std::string> rows = shown_by_terminal(out, 40, 10);
    for (const std::string& row : rows) {
        EXPECT_EQ(row, std::string(40, 'X'));
    }
    // Nothing past the window's last column or row was sent.
    EXPECT_EQ(std::count(out.begin(), out.end(), 'X'), 400);
}

TEST(Draw, ConsoleScrollingMovesTheTerminalAsItsOwnOutputWould) {
    auto page = page_of(0x0720);
    TerminalScreen screen(80, 10, ColourDepth::direct);
    screen.set_offset(9 - 24); // the console's last row on the window's last
    page[24 * 80] = 0x0741;
    std::string out;
    screen.keep_row_visible(24, out);
    screen.draw(render(page, vga(), Look::terminal_colours), out);
    // The console scrolls two lines and writes below.
    std::move(page.begin() + 160, page.end(), page.begin());
    std::fill(page.end() - 160, page.end(), 0x0720);
    page[24 * 80] = 0x0742;
    screen.scroll_virtual(2);
    screen.keep_row_visible(24, out);
    screen.draw(render(page, vga(), Look::terminal_colours), out);
    const std::vector<std::string> rows = shown_by_terminal(out, 80, 10);
    EXPECT_EQ(rows[7].substr(0, 1), "A");
    EXPECT_EQ(rows[9].substr(0, 1), "B");
}

// Text as the console writes it: characters in one attribute from (row,
// column) on.
void write_text(std::array<std::uint16_t, vpc::page_cells>& page, int row, int column,
                std::string_view text, std::uint8_t attribute) {
    for (const char c : text) {
        page[static_cast<std::size_t>(row * vpc::screen_columns + column++)] =
            static_cast<std::uint16_t>(attribute << 8 | static_cast<std::uint8_t>(c));
    }
}

TEST(CheapestBytes, TheSpacesBetweenWordsAreWrittenNotMovedOver) {
    auto page = page_of(0x0720);
    constexpr std::string_view error = "Stub exec failed:";
    write_text(page, 1, 0, error, 0x07);
    TerminalScreen screen(80, 25, ColourDepth::direct);
    std::string out;
    screen.place_cursor(1, 0, true, out);
    screen.reset_pen(out);
    const std::size_t before = out.size();
    screen.draw(render(page, vga(), Look::terminal_colours), out);
    Shown shown(80, 25);
    shown.feed(out);
    EXPECT_EQ(shown.rows()[1].substr(0, error.size()), error);
    EXPECT_EQ(out.size() - before, error.size()) << testing::PrintToString(out.substr(before));
}

TEST(CheapestBytes, AfterTheWindowChangedSizeWhatWasDrawnIsDrawnAgain) {
    auto page = page_of(0x0720);
    write_text(page, 0, 0, "X", 0x0C);
    TerminalScreen screen(80, 25, ColourDepth::direct);
    std::string out;
    screen.draw(render(page, vga(), Look::terminal_colours), out);
    Shown cleared(100, 30);
    cleared.feed(out);

    // The same size again (a SIGWINCH that changed nothing): nothing to draw.
    out.clear();
    screen.resize(80, 25);
    screen.draw(render(page, vga(), Look::terminal_colours), out);
    EXPECT_EQ(out.size(), 0u);

    // Another size: the terminal may have cleared or moved its lines.
    cleared.feed("\x1b[2J");
    screen.resize(100, 30);
    screen.draw(render(page, vga(), Look::terminal_colours), out);
    cleared.feed(out);
    EXPECT_EQ(cleared.glyph(0, 0), "X");
    EXPECT_TRUE(is_index(cleared.cell(0, 0).fg, 9));
}

// The SGRs in `bytes`.
std::size_t sgr_count(const std::string& bytes) {
    std::size_t count = 0;
    for (std::size_t at = bytes.find("\x1b["); at != std::string::npos;
         at = bytes.find("\x1b[", at + 1)) {
        const std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
        count += end != std::string::npos && bytes[end] == 'm';
    }
    return count;
}

TEST(CheapestBytes, ColoursThatTakeTurnsAreDrawnColourByColour) {
    auto page = page_of(0x0720);
    for (int column = 0; column < 40; ++column) {
        write_text(page, 3, column, column % 2 == 0 ? "A" : "B", column % 2 == 0 ? 0x0C : 0x0A);
    }
    TerminalScreen screen(80, 25, ColourDepth::direct);
    std::string out;
    screen.clear_to_black(out);
    const std::size_t before = out.size();
    screen.draw(render(page, vga(), Look::exact_colours), out);
    Shown shown(80, 25);
    shown.feed(out);
    for (int column = 0; column < 40; ++column) {
        EXPECT_EQ(shown.glyph(3, column), column % 2 == 0 ? "A" : "B");
        EXPECT_TRUE(column % 2 == 0 ? is_rgb(shown.cell(3, column).fg, 255, 85, 85)
                                    : is_rgb(shown.cell(3, column).fg, 85, 255, 85));
    }
    // One SGR a colour, not one a cell.
    EXPECT_EQ(sgr_count(out.substr(before)), 2u) << testing::PrintToString(out.substr(before));
}

TEST(Cp437, BlockAndShadeGlyphsAreTheirUnicodeCharacters) {
    EXPECT_EQ(vga::cp437_glyph(0xB0), U'\u2591');
    EXPECT_EQ(vga::cp437_glyph(0xB1), U'\u2592');
    EXPECT_EQ(vga::cp437_glyph(0xB2), U'\u2593');
    EXPECT_EQ(vga::cp437_glyph(0xDB), U'\u2588');
    EXPECT_EQ(vga::cp437_glyph(0xDC), U'\u2584');
    EXPECT_EQ(vga::cp437_glyph(0xDD), U'\u258C');
    EXPECT_EQ(vga::cp437_glyph(0xDE), U'\u2590');
    EXPECT_EQ(vga::cp437_glyph(0xDF), U'\u2580');
    EXPECT_EQ(vga::cp437_glyph(0xFE), U'\u25A0');
    EXPECT_EQ(vga::cp437_glyph('A'), U'A');
    for (int code = 0x80; code < 0xFF; ++code) {
        EXPECT_EQ(vga::cp437_from_unicode(vga::cp437_glyph(static_cast<std::uint8_t>(code))), code);
    }
}

// The codes under the space and DEL are pictures on the PC, not controls.
TEST(Cp437, TheLowCodesAndDeleteArePictures) {
    EXPECT_EQ(vga::cp437_glyph(0x01), U'\u263A');
    EXPECT_EQ(vga::cp437_glyph(0x03), U'\u2665');
    EXPECT_EQ(vga::cp437_glyph(0x1E), U'\u25B2');
    EXPECT_EQ(vga::cp437_glyph(0x1F), U'\u25BC');
    EXPECT_EQ(vga::cp437_glyph(0x7F), U'\u2302'); // the house
}

} // namespace
} // namespace terminal

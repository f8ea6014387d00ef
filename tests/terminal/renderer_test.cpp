// Pictures of the virtual screen, and the bytes that draw them, read back by
// a terminal emulator.
#include "terminal/cp437.h"
#include "terminal/renderer.h"

#include <gtest/gtest.h>
#include <vterm.h>

namespace terminal {
namespace {

// Turns 16-bit text cells, character in the low byte and attribute in the high byte, into pictures
// and the pictures into terminal bytes, and checks both. A test fills a page with one word,
// overwrites a few cells and passes it to render. The drawing tests give the picture to a
// TerminalScreen, which remembers what it has drawn, so the order of clear, scroll and draw calls
// matters. The bytes are compared directly or played into libvterm and read back as rows.
std::array<std::uint16_t, vpc::page_cells> page_of(std::uint16_t word) {
    std::array<std::uint16_t, vpc::page_cells> page{};
    page.fill(word);
    return page;
}

TextColours vga() { return text_colours(vpc::AttributeController{}, vpc::VgaDac{}); }

// The rows a terminal of the given size shows after `bytes`.
std::vector<std::string> shown_by_terminal(const std::string& bytes, int columns, int rows) {
    VTerm* vt = vterm_new(rows, columns);
    // Set before any input, or a multibyte glyph in the bytes would be read as several characters.
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
    std::vector<std::string> out;
    for (int r = 0; r < rows; ++r) {
        std::string line;
        for (int c = 0; c < columns; ++c) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen, {r, c}, &cell);
            std::string glyph;
            // An empty cell holds 0; it becomes a space so that the row keeps its full width and
            // can be indexed by column.
            append_utf8(glyph, cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]));
            line += glyph;
        }
        out.push_back(line);
    }
    vterm_free(vt);
    return out;
}

// VGA numbers colours with blue as bit 0 and red as bit 2, the terminal the other way round. So
// the foreground 12 of 0x0C42 becomes 9, and the 14 on 1 of 0x1E43 becomes 11 on 4. Attribute 0x07
// becomes the terminal's own defaults instead of fixed indices.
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

    // With blinking off, the attribute's top bit counts as background intensity: 0x8F is then
    // white on colour 8, the dark grey 85,85,85, where it was blinking on black before.
    TextColours no_blink = vga();
    no_blink.blink_enabled = false;
    const Picture bright = render(page, no_blink, Look::exact_colours);
    EXPECT_FALSE(bright[2].blink);
    EXPECT_EQ(bright[2].background, Colour::exact({85, 85, 85}));
}

struct DepthCase {
    ColourDepth depth;
    std::string expected; // the SGR of yellow on blue
};

class Depths : public testing::TestWithParam<DepthCase> {};

// Neither colour has an exact match in the 256-colour cube: 227 is 255,255,95 for the yellow
// 255,255,85, and 19 is 0,0,175 for the blue 0,0,170. With 16 colours the pair is bright yellow,
// 93, on blue, 44.
TEST_P(Depths, ChooseTheNearestColourTheTerminalHas) {
    auto page = page_of(0x0720);
    page[0] = 0x1E58;
    TerminalScreen screen(80, 25, GetParam().depth);
    std::string out;
    screen.clear_to_black(out);
    out.clear();
    screen.draw(render(page, vga(), Look::exact_colours), out);
    EXPECT_NE(out.find(GetParam().expected), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Table, Depths,
                         testing::Values(DepthCase{ColourDepth::direct,
                                                   "38;2;255;255;85;48;2;0;0;170m"},
                                         DepthCase{ColourDepth::indexed256, "38;5;227;48;5;19m"},
                                         DepthCase{ColourDepth::indexed16, "93;44m"}));

TEST(Draw, OnlyWhatChangedIsWritten) {
    auto page = page_of(0x0720);
    TerminalScreen screen(80, 25, ColourDepth::direct);
    std::string out;
    screen.clear_to_black(out);
    screen.draw(render(page, vga(), Look::exact_colours), out);
    out.clear();
    screen.draw(render(page, vga(), Look::exact_colours), out);
    EXPECT_EQ(out, "") << "an unchanged picture cost bytes";
    // Cell 410 is row 5, column 10 from zero, which the cursor sequence counts from one as 6;11.
    // No background is sent, since black is already in force.
    page[5 * 80 + 10] = 0x0741;
    screen.draw(render(page, vga(), Look::exact_colours), out);
    EXPECT_EQ(out, "\x1b[6;11H\x1b[38;2;170;170;170mA");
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
    // The screen has to hear of the scroll before the next draw. A moves from virtual row 24 to
    // 22, which the offset of -15 puts on window row 7, and B lands on row 9. The bytes of both
    // draws stay in out, as the emulator has to live through the whole movement.
    screen.scroll_virtual(2);
    screen.keep_row_visible(24, out);
    screen.draw(render(page, vga(), Look::terminal_colours), out);
    const std::vector<std::string> rows = shown_by_terminal(out, 80, 10);
    EXPECT_EQ(rows[7].substr(0, 1), "A");
    EXPECT_EQ(rows[9].substr(0, 1), "B");
}

TEST(Cp437, BlockAndShadeGlyphsAreTheirUnicodeCharacters) {
    EXPECT_EQ(cp437_glyph(0xB0), U'\u2591');
    EXPECT_EQ(cp437_glyph(0xB1), U'\u2592');
    EXPECT_EQ(cp437_glyph(0xB2), U'\u2593');
    EXPECT_EQ(cp437_glyph(0xDB), U'\u2588');
    EXPECT_EQ(cp437_glyph(0xDC), U'\u2584');
    EXPECT_EQ(cp437_glyph(0xDD), U'\u258C');
    EXPECT_EQ(cp437_glyph(0xDE), U'\u2590');
    EXPECT_EQ(cp437_glyph(0xDF), U'\u2580');
    EXPECT_EQ(cp437_glyph(0xFE), U'\u25A0');
    EXPECT_EQ(cp437_glyph('A'), U'A');
    // The round trip would fail if two codes from 0x80 to 0xFE shared a character; 0xFF is outside
    // the loop.
    for (int code = 0x80; code < 0xFF; ++code) {
        EXPECT_EQ(cp437_from_unicode(cp437_glyph(static_cast<std::uint8_t>(code))), code);
    }
}

} // namespace
} // namespace terminal

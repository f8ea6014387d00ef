// The monitor's picture of text mode, cell by cell (the cursor starts at the
// top left, so fixtures that want no cursor stand elsewhere): glyphs from the VGA font
// with the ninth column, colours through the attribute controller and the
// DAC, blink and the cursor.
#include "support/simulated_pc.h"
#include "vga_picture/picture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using testing_pc::SimulatedPc;
using vga_picture::CursorLines;
using vga_picture::Picture;
using vga_picture::Rgba;

constexpr Rgba black{0x00, 0x00, 0x00, 0xFF};
constexpr Rgba grey{0xAA, 0xAA, 0xAA, 0xFF};
constexpr Rgba dark_grey{0x55, 0x55, 0x55, 0xFF};
constexpr Rgba blue{0x00, 0x00, 0xAA, 0xFF};
constexpr Rgba bright_white{0xFF, 0xFF, 0xFF, 0xFF};

// A cell's 9x16 dots as text: '#' foreground, '.' background, '?' other.
std::vector<std::string> cell_dots(const Picture& picture, int row, int column, Rgba fore,
                                   Rgba back) {
    std::vector<std::string> lines;
    for (int line = 0; line < vga_picture::cell_height; ++line) {
        std::string text;
        for (int dot = 0; dot < vga_picture::cell_width; ++dot) {
            const Rgba c = picture.dot(column * vga_picture::cell_width + dot,
                                       row * vga_picture::cell_height + line);
            text += c == fore ? '#' : c == back ? '.' : '?';
        }
        lines.push_back(text);
    }
    return lines;
}

std::vector<std::string> repeated(std::vector<std::string> pair, int times) {
    std::vector<std::string> lines;
    for (int i = 0; i < times; ++i) {
        lines.insert(lines.end(), pair.begin(), pair.end());
    }
    return lines;
}

std::vector<std::string> lines_of(const std::string& top, int top_count,
                                  const std::string& bottom) {
    std::vector<std::string> lines(static_cast<std::size_t>(top_count), top);
    lines.resize(vga_picture::cell_height, bottom);
    return lines;
}

void write_attribute_register(vpc::Machine& machine, std::uint8_t index, std::uint8_t value) {
    machine.attributes().reset_flip_flop();
    machine.attributes().write_port(vpc::AttributeController::address_data_port, index);
    machine.attributes().write_port(vpc::AttributeController::address_data_port, value);
}

struct GlyphCase {
    const char* name;
    std::uint8_t code;
    std::vector<std::string> dots;
};

class Glyphs : public testing::TestWithParam<GlyphCase> {};

// Grey on blue, so that foreground, background and the border of the cell
// are told apart.
TEST_P(Glyphs, CellShowsTheGlyphWithItsNinthColumn) {
    SimulatedPc pc;
    pc.machine.text().put(3, 5, {GetParam().code, 0x17});
    Picture picture;
    picture.draw(pc.machine.frame(0));
    EXPECT_EQ(cell_dots(picture, 3, 5, grey, blue), GetParam().dots);
}

INSTANTIATE_TEST_SUITE_P(
    VgaFont, Glyphs,
    testing::Values(GlyphCase{"full_block", 0xDB, lines_of("#########", 16, "")},
                    GlyphCase{"lower_half_block", 0xDC, lines_of(".........", 7, "#########")},
                    GlyphCase{"upper_half_block", 0xDF, lines_of("#########", 7, ".........")},
                    GlyphCase{"left_half_block", 0xDD, lines_of("####.....", 16, "")},
                    GlyphCase{"right_half_block", 0xDE, lines_of("....#####", 16, "")},
                    // Outside 0xC0-0xDF the ninth column is background.
                    GlyphCase{"light_shade", 0xB0, repeated({"...#...#.", ".#...#..."}, 8)},
                    GlyphCase{"medium_shade", 0xB1, repeated({".#.#.#.#.", "#.#.#.#.."}, 8)},
                    GlyphCase{"box_horizontal_line",
                              0xC4,
                              {".........", ".........", ".........", ".........", ".........",
                               ".........", ".........", "#########", ".........", ".........",
                               ".........", ".........", ".........", ".........", ".........",
                               "........."}},
                    GlyphCase{"space", 0x20, lines_of(".........", 16, "")}),
    [](const testing::TestParamInfo<GlyphCase>& glyph) { return glyph.param.name; });

TEST(NinthColumn, IsBackgroundForLineGraphicsWhenTheAttributeControllerSaysSo) {
    SimulatedPc pc;
    write_attribute_register(pc.machine, vpc::AttributeController::mode_control_index, 0x08);
    pc.machine.text().put(1, 0, {0xDB, 0x07});
    Picture picture;
    picture.draw(pc.machine.frame(0));
    EXPECT_EQ(cell_dots(picture, 1, 0, grey, black), lines_of("########.", 16, ""));
}

TEST(Blink, BlinkingCharacterShowsSixteenFramesAndHidesSixteen) {
    SimulatedPc pc;
    pc.machine.text().put(1, 0, {0xDB, 0x87}); // blinking grey on black
    pc.machine.text().put(1, 1, {0xDB, 0x07}); // steady
    Picture picture;
    for (const long long frame : {0LL, 15LL, 16LL, 31LL, 32LL}) {
        SCOPED_TRACE(frame);
        const bool shown = frame % 32 < 16;
        picture.draw(pc.machine.frame(frame));
        EXPECT_EQ(cell_dots(picture, 1, 0, grey, black),
                  lines_of(shown ? "#########" : ".........", 16, ""));
        EXPECT_EQ(cell_dots(picture, 1, 1, grey, black), lines_of("#########", 16, ""));
    }
}

TEST(Blink, OffMakesBitSevenABrightBackground) {
    SimulatedPc pc;
    write_attribute_register(pc.machine, vpc::AttributeController::mode_control_index, 0x04);
    pc.machine.text().put(1, 0, {0x20, 0x87});
    Picture picture;
    picture.draw(pc.machine.frame(16));
    EXPECT_EQ(cell_dots(picture, 1, 0, grey, dark_grey), lines_of(".........", 16, ""));
}

TEST(Cursor, UnderlineOnLines13And14ForEightFramesOfSixteen) {
    SimulatedPc pc;
    pc.machine.bios().set_cursor_shape(0x0607);
    pc.machine.bios().set_cursor(2, 7);
    pc.machine.text().put(2, 7, {0x20, 0x1F});
    Picture picture;
    const std::vector<std::string> underline = {".........", ".........", ".........", ".........",
                                                ".........", ".........", ".........", ".........",
                                                ".........", ".........", ".........", ".........",
                                                ".........", "#########", "#########", "........."};
    for (const long long frame : {0LL, 7LL, 8LL, 15LL, 16LL}) {
        SCOPED_TRACE(frame);
        picture.draw(pc.machine.frame(frame));
        EXPECT_EQ(cell_dots(picture, 2, 7, bright_white, blue),
                  frame % 16 < 8 ? underline : lines_of(".........", 16, ""));
    }
}

TEST(Cursor, HiddenShapeDrawsNoCursor) {
    SimulatedPc pc;
    pc.machine.bios().set_cursor_shape(0x2000);
    pc.machine.text().put(0, 0, {0x20, 0x07});
    Picture picture;
    picture.draw(pc.machine.frame(0));
    EXPECT_EQ(cell_dots(picture, 0, 0, grey, black), lines_of(".........", 16, ""));
}

TEST(Blink, NextChangeIsTheNextTurnOfAPhaseThePictureShows) {
    SimulatedPc pc;
    Picture picture;
    picture.draw(pc.machine.frame(3)); // the boot cursor at the top left
    EXPECT_EQ(picture.next_change_after(3), 8);

    pc.machine.bios().set_cursor_shape(0x2000);
    pc.machine.text().put(1, 0, {0x41, 0x87});
    picture.draw(pc.machine.frame(20));
    EXPECT_EQ(picture.next_change_after(20), 32);

    pc.machine.text().put(1, 0, {0x41, 0x07});
    picture.draw(pc.machine.frame(21));
    EXPECT_EQ(picture.next_change_after(21), std::nullopt);
}

struct ShapeCase {
    const char* name;
    std::uint16_t shape;
    CursorLines lines;
};

class CursorShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(CursorShapes, BiosShapeBecomesTheseLinesOfTheCell) {
    EXPECT_EQ(vga_picture::cursor_lines(GetParam().shape), GetParam().lines);
}

// start > end means no cursor.
INSTANTIATE_TEST_SUITE_P(VgaBios, CursorShapes,
                         testing::Values(ShapeCase{"normal_underline", 0x0607, {13, 14}},
                                         ShapeCase{"hidden", 0x2000, {1, 0}},
                                         ShapeCase{"full_cell", 0x0007, {0, 15}},
                                         ShapeCase{"already_in_16_lines", 0x0D0E, {13, 14}}),
                         [](const testing::TestParamInfo<ShapeCase>& shape) {
                             return shape.param.name;
                         });

TEST(Dac, ChangeOfAnEntryIsSeenInTheNextPicture) {
    SimulatedPc pc;
    pc.machine.text().put(0, 0, {0xDB, 0x06}); // brown: DAC entry 20
    Picture picture;
    picture.draw(pc.machine.frame(0));
    EXPECT_EQ(picture.dot(0, 0), (Rgba{0xAA, 0x55, 0x00, 0xFF}));

    EXPECT_FALSE(picture.draw(pc.machine.frame(1)));
    pc.machine.dac().set_entry(20, {21, 42, 63});
    EXPECT_TRUE(picture.draw(pc.machine.frame(2)));
    EXPECT_EQ(picture.dot(0, 0), (Rgba{0x55, 0xAA, 0xFF, 0xFF}));
    EXPECT_EQ(picture.dot(8, 15), (Rgba{0x55, 0xAA, 0xFF, 0xFF}));
}

// A redraw says which dots it changed, so that a viewer copies only those:
// a fade's step changes the lit dots of the faded colour and no others, a
// blink only the cursor's lines, an unchanged screen nothing; a whole new
// screen is drawn anew where the old one differs.
TEST(Changes, BoxHoldsTheDotsThatChangedAndNoOthers) {
    SimulatedPc pc;
    pc.machine.bios().set_cursor_shape(0x0607);
    pc.machine.bios().set_cursor(24, 79);
    pc.machine.text().put(3, 10, {0xDC, 0x06}); // lower half block, brown: DAC entry 20
    pc.machine.text().put(5, 2, {0xDB, 0x07});  // full block, grey: DAC entry 7
    Picture picture;
    EXPECT_TRUE(picture.draw(pc.machine.frame(0)));
    EXPECT_EQ(picture.changed(), (vga_picture::Box{0, 0, 720, 400}));

    // Brown's entry darkened: the lower half of the block at row 3, column
    // 10 (lines 7 to 15 of the cell in this font, the ninth column a line graphic's).
    pc.machine.dac().set_entry(20, {41, 20, 0});
    EXPECT_TRUE(picture.draw(pc.machine.frame(1)));
    EXPECT_EQ(picture.changed(), (vga_picture::Box{90, 55, 9, 9}));
    EXPECT_EQ(picture.dot(90, 63), (Rgba{0xA6, 0x51, 0x00, 0xFF}));
    EXPECT_EQ(picture.dot(98, 63), (Rgba{0xA6, 0x51, 0x00, 0xFF}));
    EXPECT_EQ(picture.dot(99, 63), black);
    EXPECT_EQ(picture.dot(90, 54), black);
    EXPECT_EQ(picture.dot(18, 80), grey);

    // An entry no text colour shows: nothing to draw.
    pc.machine.dac().set_entry(200, {1, 2, 3});
    EXPECT_FALSE(picture.draw(pc.machine.frame(2)));
    EXPECT_TRUE(picture.changed().empty());

    // The cursor's blink turns at frame 8: its two lines at the bottom right.
    EXPECT_FALSE(picture.draw(pc.machine.frame(7)));
    EXPECT_TRUE(picture.draw(pc.machine.frame(8)));
    EXPECT_EQ(picture.changed(), (vga_picture::Box{711, 397, 9, 2}));
    EXPECT_EQ(picture.dot(711, 397), black);

    // New text: only its cell.
    pc.machine.text().put(0, 1, {0xDB, 0x07});
    EXPECT_TRUE(picture.draw(pc.machine.frame(9)));
    EXPECT_EQ(picture.changed(), (vga_picture::Box{9, 0, 9, 16}));

    // Grey's entry changed as the cursor comes back on: both grey blocks and
    // the cursor's lines, in the new grey.
    pc.machine.dac().set_entry(7, {21, 21, 21});
    EXPECT_TRUE(picture.draw(pc.machine.frame(16)));
    EXPECT_EQ(picture.changed(), (vga_picture::Box{9, 0, 711, 399}));
    EXPECT_EQ(picture.dot(711, 397), dark_grey);
    EXPECT_EQ(picture.dot(9, 0), dark_grey);
    EXPECT_EQ(picture.dot(26, 95), dark_grey);
}

// A picture drawn change by change is the picture drawn afresh, whatever
// changed: text, the cursor's place, shape and blink, blinking characters,
// colours and the attribute controller's mode; and the box of changed dots
// holds every dot that differs from the picture before.
TEST(Changes, DrawnChangeByChangeIsThePictureDrawnAfresh) {
    SimulatedPc pc;
    vpc::Machine& m = pc.machine;
    Picture picture;
    picture.draw(m.frame(0));
    std::vector<std::uint8_t> before(picture.rgba().begin(), picture.rgba().end());
    unsigned seed = 12345;
    const auto next = [&seed](unsigned below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    long long frame = 0;
    for (int step = 0; step < 400; ++step) {
        switch (next(8)) {
        case 0:
        case 1: {
            // Text, sometimes blinking, sometimes a line graphic.
            const auto code = static_cast<std::uint8_t>(next(2) == 0 ? 0xC0 + next(32) : next(256));
            const auto attribute = static_cast<std::uint8_t>(next(256));
            m.text().put(static_cast<int>(next(25)), static_cast<int>(next(80)), {code, attribute});
            break;
        }
        case 2: m.bios().set_cursor(static_cast<int>(next(25)), static_cast<int>(next(80))); break;
        case 3: {
            const std::uint16_t shapes[] = {0x0607, 0x0007, 0x2000, 0x0D0E, 0x0306};
            m.bios().set_cursor_shape(shapes[next(5)]);
            break;
        }
        case 4:
            m.dac().set_entry(static_cast<int>(next(64)), {static_cast<std::uint8_t>(next(64)),
                                                           static_cast<std::uint8_t>(next(64)),
                                                           static_cast<std::uint8_t>(next(64))});
            break;
        case 5:
            // Blink on or off, line graphics on or off.
            write_attribute_register(
                m, vpc::AttributeController::mode_control_index,
                static_cast<std::uint8_t>(next(2) == 0 ? 0x0C : 0x04 ^ (next(2) * 0x08)));
            break;
        default: break;
        }
        frame += static_cast<long long>(next(6));
        picture.draw(m.frame(frame));
        Picture afresh;
        afresh.draw(m.frame(frame));
        ASSERT_TRUE(std::equal(picture.rgba().begin(), picture.rgba().end(), afresh.rgba().begin()))
            << "step " << step << ", frame " << frame;
        const vga_picture::Box box = picture.changed();
        for (int y = 0; y < vga_picture::height; ++y) {
            for (int x = 0; x < vga_picture::width; ++x) {
                const auto at = static_cast<std::size_t>((y * vga_picture::width + x) * 4);
                const bool inside =
                    x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
                if (!inside &&
                    !std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                                before.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                picture.rgba().begin() + static_cast<std::ptrdiff_t>(at))) {
                    FAIL() << "dot " << x << "," << y << " changed outside the box at step "
                           << step;
                }
            }
        }
        before.assign(picture.rgba().begin(), picture.rgba().end());
    }
}

} // namespace

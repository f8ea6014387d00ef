// The show in a locale whose character set is not UTF-8: every byte it
// writes is one the set shows (ASCII under C and POSIX; ISO-8859-1 has no
// C1 controls among its characters), and the title keeps its shapes: the
// shades from xterm's line-drawing set, the full blocks as spaces in their
// colour, the letters as letters.
#include "simulated_show.h"
#include "terminal/charset.h"
#include "vga/colours.h"
#include "virtual_pc/text_memory.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>

namespace skenzatron_test {
namespace {

struct Case {
    const char* name;
    std::string codeset;
    bool seven_bit; // ASCII: no byte above 0x7F
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class CharsetShow : public testing::TestWithParam<Case> {};

TEST_P(CharsetShow, EveryByteInTheSetAndTheTitlesShapes) {
    const Case& c = GetParam();
    SimulatedShowOptions options;
    options.term = "xterm-256color";
    options.codeset = c.codeset;
    options.terminal.utf8 = false;
    options.terminal.columns = 80;
    options.terminal.rows = 25;
    // The title is drawn over a few frames: it is read a while after its
    // prompt shows, then the key is typed.
    options.key_at_prompt = false;
    SimulatedShow show(options);
    std::optional<vpc::Nanos> prompt_at;
    bool looked = false;
    int shades = 0;
    int shades_drawn = 0;
    int blocks = 0;
    int blocks_drawn = 0;
    int letters_wrong = 0;
    show.run(program_main, [&](SimulatedShow& s) {
        if (looked || !s.prompt_in_window()) {
            return;
        }
        if (!prompt_at) {
            prompt_at = s.now();
        }
        if (s.now() < *prompt_at + 300ms) {
            return;
        }
        looked = true;
        s.terminal().type("x");
        for (int row = 0; row < 23; ++row) {
            for (int column = 0; column < 80; ++column) {
                const vpc::Cell cell = s.machine().text().at(row, column);
                const CellView shown = s.terminal().cell(row, column);
                if (cell.character >= 0xB0 && cell.character <= 0xB2) {
                    ++shades;
                    shades_drawn += shown.text == "\xE2\x96\x92" ? 1 : 0; // DEC graphics 'a'
                } else if (cell.character == 0xDB) {
                    ++blocks;
                    const VTermColor bg = s.terminal().shown(shown.background);
                    const auto fg =
                        vga::text_colours_ansi_order()[vga::ansi_of_pc(cell.attribute & 0x0F)];
                    blocks_drawn += shown.text == " " && bg.rgb.red == fg.red &&
                                            bg.rgb.green == fg.green && bg.rgb.blue == fg.blue
                                        ? 1
                                        : 0;
                } else if (cell.character > 0x20 && cell.character < 0x7F) {
                    letters_wrong +=
                        shown.text == std::string(1, static_cast<char>(cell.character)) ? 0 : 1;
                }
            }
        }
    });
    ASSERT_TRUE(looked) << "the title never came";
    EXPECT_GT(shades, 0);
    EXPECT_EQ(shades_drawn, shades) << "shades as the line-drawing set's board";
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(blocks_drawn, blocks) << "full blocks as spaces in their colour";
    EXPECT_EQ(letters_wrong, 0);
    for (const char byte : show.terminal().written()) {
        const auto b = static_cast<unsigned char>(byte);
        if (c.seven_bit) {
            ASSERT_LT(b, 0x80) << "a byte ASCII does not have";
        } else {
            ASSERT_FALSE(b >= 0x80 && b < 0xA0) << "a C1 control, not a character";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CharsetShow,
    testing::Values(Case{"ascii", "ANSI_X3.4-1968", true}, Case{"latin1", "ISO-8859-1", false},
                    // Not installed: its name is all there is.
                    Case{"missing_latin9_locale",
                         terminal::codeset_of_locale_name("de_DE.ISO-8859-15"), true}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

} // namespace
} // namespace skenzatron_test

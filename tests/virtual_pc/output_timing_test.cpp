// Console output takes the machine's time: the screen is painted as the
// bytes go through DOS, so a retrace in the middle of a write shows it half
// drawn, and the show's black frame after the fade lasts.
#include "console/console.h"
#include "show/show.h"
#include "support/simulated_pc.h"
#include "title/title_screen.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace testing_pc;

bool black(const vpc::Frame& frame, int colour) {
    return frame.colours[static_cast<std::size_t>(colour)] == vpc::DacColor{0, 0, 0};
}

vpc::Cell cell_at(const vpc::Frame& frame, int row, int column) {
    const std::uint16_t word =
        frame.page[static_cast<std::size_t>(row * vpc::screen_columns + column)];
    return {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8)};
}

// Cells a person could see: a glyph in a lit colour, or a lit background.
int visible_cells(const vpc::Frame& frame) {
    int visible = 0;
    for (int row = 0; row < vpc::screen_rows; ++row) {
        for (int column = 0; column < vpc::screen_columns; ++column) {
            const vpc::Cell cell = cell_at(frame, row, column);
            const bool glyph =
                cell.character != ' ' && cell.character != 0 && cell.character != 0xFF;
            const bool background = !black(frame, (cell.attribute >> 4) & 0x07);
            if (background || (glyph && !black(frame, cell.attribute & 0x0F))) {
                ++visible;
            }
        }
    }
    return visible;
}

// The number of rows from the top that hold something of the title.
int rows_drawn(const vpc::Frame& frame) {
    int rows = 0;
    for (int row = 0; row < vpc::screen_rows; ++row) {
        for (int column = 0; column < vpc::screen_columns; ++column) {
            if (cell_at(frame, row, column).character != ' ') {
                rows = row + 1;
                break;
            }
        }
    }
    return rows;
}

TEST(OutputTiming, TheTitleIsPaintedTopToBottomOverAboutTwoFrames) {
    SimulatedPc pc;
    std::vector<int> at_retrace;
    pc.machine.on_frame([&](const vpc::Frame& frame) { at_retrace.push_back(rows_drawn(frame)); });
    pc.run([] {
        console_start();
        console_write("%s", title_screen);
        return 0;
    });
    ASSERT_EQ(rows_drawn(pc.machine.frame(pc.machine.last_frame())), 23);
    std::vector<int> partial;
    for (std::size_t i = 0; i < at_retrace.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(at_retrace[i], at_retrace[i - 1]) << "retrace " << i;
        }
        if (at_retrace[i] > 0 && at_retrace[i] < 23) {
            partial.push_back(at_retrace[i]);
        }
    }
    // DOSBox takes 29 ms for it: two retraces see it half done, or one.
    EXPECT_GE(partial.size(), 1u);
    EXPECT_LE(partial.size(), 2u);
    EXPECT_GT(ms(pc.machine.now()), 25.0);
    EXPECT_LT(ms(pc.machine.now()), 35.0);
}

TEST(OutputTiming, TheScreenStaysBlackForAWholeFrameBetweenTheFadeAndTheTitle) {
    SimulatedPc pc;
    pc.press(vpc::keys::enter, 8s);
    struct Frame {
        vpc::Nanos at;
        int visible;
        int rows;
    };
    std::vector<Frame> frames;
    pc.machine.on_frame([&](const vpc::Frame& frame) {
        frames.push_back({frame.time, visible_cells(frame), rows_drawn(frame)});
    });
    pc.run(program_main);
    // From the first retrace that shows nothing to the first that shows the
    // title's rows again.
    std::size_t dark = 0;
    while (dark < frames.size() && frames[dark].visible != 0) {
        ++dark;
    }
    ASSERT_LT(dark, frames.size()) << "the screen never went black";
    std::size_t lit = dark;
    while (lit < frames.size() && frames[lit].visible == 0) {
        ++lit;
    }
    ASSERT_LT(lit, frames.size()) << "the screen never came back";
    EXPECT_GE(lit - dark, 1u);
    EXPECT_GE(ms(frames[lit].at - frames[dark].at), 14.0);
    // What comes back first is the top of the title, not all of it.
    EXPECT_GT(frames[lit].rows, 0);
    EXPECT_LT(frames[lit].rows, 23);
}

} // namespace

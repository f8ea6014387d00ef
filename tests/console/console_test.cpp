// What the show relies on from the console: line ends, runs, buffering,
// the Ctrl-Z stop, the ANSI driver's state and the cursor shapes.
#include "console/console.h"
#include "support/simulated_pc.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_pc;
using vpc::Event;

// Returns one string per DOS write, not per console_write call, so tests can count the writes and
// see where the output was cut.
std::vector<std::string> writes_of(const SimulatedPc& pc) {
    std::vector<std::string> writes;
    for (const auto& e : pc.events_of(Event::Kind::dos_write)) {
        writes.push_back(e.bytes);
    }
    return writes;
}

// A program that writes one text with console_write and ends.
const char* text_to_write = "";
// Takes its text from `text_to_write`, because the function handed to run() has no parameters: set
// the pointer first and keep its target alive until run() returns.
int write_program() {
    console_start();
    // Sent through "%s" so that a percent sign in the text is data, not a directive: "100%\n"
    // relies on it.
    console_write("%s", text_to_write);
    console_finish();
    return 0;
}

// A text handed to console_write and the bytes DOS must receive for it.
struct LineEndCase {
    const char* name;
    const char* text;
    const char* sent;
    // Printing through std::string escapes control characters, so a failure shows \r and \n
    // instead of breaking the line.
    friend void PrintTo(const LineEndCase& c, std::ostream* os) {
        *os << ::testing::PrintToString(std::string(c.text));
    }
};

class LineEnds : public ::testing::TestWithParam<LineEndCase> {};

// Joins the writes before comparing, so the result doesn't depend on where the console cuts its
// runs.
TEST_P(LineEnds, EveryLineFeedGoesOutAsCrLf) {
    SimulatedPc pc;
    text_to_write = GetParam().text;
    pc.run(write_program);
    std::string all;
    for (const std::string& w : writes_of(pc)) {
        all += w;
    }
    EXPECT_EQ(all, GetParam().sent);
}

// The CR is added without a look at the byte before it: "a\r\nb" goes out with two CRs.
INSTANTIATE_TEST_SUITE_P(Texts, LineEnds,
                         ::testing::Values(LineEndCase{"two_lines", "a\nb\n", "a\r\nb\r\n"},
                                           LineEndCase{"cr_kept", "a\r\nb", "a\r\r\nb"},
                                           LineEndCase{"empty_lines", "\n\n", "\r\n\r\n"},
                                           LineEndCase{"no_line_end", "no line end", "no line end"},
                                           LineEndCase{"percent_sign", "100%\n", "100%\r\n"}),
                         [](const ::testing::TestParamInfo<LineEndCase>& param) {
                             return std::string(param.param.name);
                         });

// The limit counts bytes after expansion: 79 + CR LF + 100 = 181, which leaves as 80 + 80 + 21.
TEST(ConsoleWrite, ReachesADeviceInRunsOfAtMost80BytesOneWriteEach) {
    SimulatedPc pc;
    static std::string text;
    text = std::string(79, 'x') + "\n" + std::string(100, 'y');
    text_to_write = text.c_str();
    pc.run(write_program);
    const std::vector<std::string> writes = writes_of(pc);
    // 79 x, CR | LF, 79 y | 21 y: the expansion may split a CR LF pair.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], std::string(79, 'x') + "\r");
    EXPECT_EQ(writes[1], "\n" + std::string(79, 'y'));
    EXPECT_EQ(writes[2], std::string(21, 'y'));
}

// Three one-letter calls must make three writes. Were they gathered, the list would hold a single
// "hey", or nothing at all without console_finish.
TEST(ConsoleWrite, OnADeviceEachCallIsOnTheScreenWhenItReturns) {
    SimulatedPc pc;
    pc.run([] {
        console_start();
        for (const char* piece : {"h", "e", "y"}) {
            console_write(piece);
        }
        return 0; // no console_finish: nothing may be held back
    });
    EXPECT_EQ(writes_of(pc), (std::vector<std::string>{"h", "e", "y"}));
    EXPECT_EQ(pc.row_text(0).substr(0, 3), "hey");
}

TEST(ConsoleWrite, ToAFileWritesWhole512ByteBlocksAndTheRestAtExit) {
    SimulatedPc pc;
    pc.output_to_file();
    // Static because the program is a lambda without captures: it can reach static variables but
    // not the test's locals.
    static std::vector<std::size_t> file_size_after_calls;
    static SimulatedPc* current;
    current = &pc;
    // Statics outlive the test body, so a repeated run in one process would otherwise start with
    // the old sizes.
    file_size_after_calls.clear();
    // 105 characters, 106 bytes once the line feed has gained its CR.
    static const std::string line = std::string(104, 'k') + "\n";
    pc.run([] {
        console_start();
        for (int i = 0; i < 12; ++i) {
            console_write(line.c_str());
            file_size_after_calls.push_back(current->file_bytes.size());
        }
        console_finish();
        return 0;
    });
    // 12 calls of 106 bytes: blocks go out at 512 and 1024, 248 at exit.
    EXPECT_EQ(file_size_after_calls.front(), 0u);
    // After the fifth call 530 bytes have been produced: one block of 512 is out and 18 are held.
    EXPECT_EQ(file_size_after_calls[4], 512u);
    EXPECT_EQ(file_size_after_calls.back(), 1024u);
    EXPECT_EQ(pc.file_bytes.size(), 12u * 106u);
    for (const std::string& w : writes_of(pc)) {
        EXPECT_LE(w.size(), 512u);
    }
    // 1272 bytes make 512 + 512 + 248, the last written by console_finish.
    EXPECT_EQ(writes_of(pc).size(), 3u);
}

TEST(ConsoleWrite, StopsShowingAtCtrlZButAFileGetsEveryByte) {
    SimulatedPc console;
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, "def"
    // would become part of \x1a's number.
    text_to_write = "abc\x1a"
                    "def";
    console.run(write_program);
    EXPECT_EQ(console.row_text(0).substr(0, 6), "abc   ");
    // The cursor stays just after "c", so neither the Ctrl-Z nor the text behind it moved it.
    EXPECT_EQ(console.machine.bios().column(), 3);

    SimulatedPc file;
    file.output_to_file();
    file.run(write_program);
    EXPECT_EQ(file.file_bytes, "abc\x1a"
                               "def");
}

// The first run ends with ESC [ and the second starts with "1;33m", so the driver has to keep its
// parsing state from one write to the next.
TEST(ConsoleWrite, ASequenceCutBetweenRunsStillTakesEffect) {
    SimulatedPc pc;
    static std::string text;
    // 78 letters, then ESC[1;33m split over the 80-byte boundary.
    text = std::string(78, 'a') + "\x1b[1;33mZ";
    text_to_write = text.c_str();
    pc.run(write_program);
    ASSERT_GE(writes_of(pc).size(), 2u);
    EXPECT_EQ(writes_of(pc)[0].substr(78), "\x1b[");
    // The sequence takes no cell, so Z follows the 78 letters directly. Attribute 0x0E is yellow
    // (6) with the bold bit (8).
    EXPECT_EQ(pc.machine.text().at(0, 78), (vpc::Cell{'Z', 0x0E}));
}

// An unknown directive such as %q and a lone % at the end come out as written, while %% gives one
// percent sign. Going to a file lets the bytes be compared exactly.
TEST(ConsoleWrite, FormatsTheDirectivesItKnowsAndLeavesTheRest) {
    SimulatedPc pc;
    pc.output_to_file();
    pc.run([] {
        console_start();
        // 0x9A0: the digits on both sides of the step from 9 to a, and 0.
        console_write("%s|%c|%d|%u|%x|%x|%%|%q|%", "str", 'c', -42, 65535u, 0xBEEFu, 0x9A0u);
        console_finish();
        return 0;
    });
    EXPECT_EQ(pc.file_bytes, "str|c|-42|65535|beef|9a0|%|%q|%");
}

// `last_row` counts from 0, so 24 means 25 rows. `shape` holds the start scan line in its high
// byte and the end line in its low byte.
struct ShapeCase {
    std::uint8_t mode;
    std::uint8_t last_row;
    std::uint16_t shape;
    // int{} is needed because a uint8_t would be streamed as a character.
    friend void PrintTo(const ShapeCase& c, std::ostream* os) {
        *os << "mode " << int{c.mode} << ", last row " << int{c.last_row};
    }
};

class NormalCursor : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(NormalCursor, IsTheUnderlineOfTheModeAndRowCount) {
    EXPECT_EQ(normal_cursor_shape(GetParam().mode, GetParam().last_row), GetParam().shape);
}

// Mode 7 keeps 0x0B0C at either row count. In mode 3 the 43-row screen (last row 42) alone
// differs, with 0x0600.
INSTANTIATE_TEST_SUITE_P(Modes, NormalCursor,
                         ::testing::Values(ShapeCase{7, 24, 0x0B0C}, ShapeCase{3, 24, 0x0607},
                                           ShapeCase{3, 42, 0x0600}, ShapeCase{3, 49, 0x0607},
                                           ShapeCase{1, 24, 0x0607}, ShapeCase{7, 42, 0x0B0C}),
                         [](const ::testing::TestParamInfo<ShapeCase>& param) {
                             // Built from mode and last row, so no two rows of the table may share
                             // that pair.
                             return "mode" + std::to_string(param.param.mode) + "_last_row" +
                                    std::to_string(param.param.last_row);
                         });

// Both programs run on one machine: the second finds the cursor hidden as the first left it, and
// the position set beforehand must survive both.
TEST(Cursor, HideAndNormalSetTheShapeAndLeaveThePositionAlone) {
    SimulatedPc pc;
    pc.machine.bios().set_cursor(12, 34);
    pc.run([] {
        console_start();
        cursor_hide();
        return 0;
    });
    EXPECT_FALSE(pc.machine.bios().cursor_visible());
    // Bit 5 of the start byte turns the cursor off.
    EXPECT_EQ(pc.machine.bios().cursor_shape(), 0x2000);
    pc.run([] {
        cursor_normal();
        return 0;
    });
    EXPECT_TRUE(pc.machine.bios().cursor_visible());
    EXPECT_EQ(pc.machine.bios().cursor_shape(), 0x0607);
    EXPECT_EQ(pc.machine.bios().row(), 12);
    EXPECT_EQ(pc.machine.bios().column(), 34);
}

// One key press feeds two calls: the first returns 0 as the mark of an extended key, the second
// its scan code. A caller that stops at the 0 leaves the scan code for its next read.
TEST(WaitKey, AnExtendedKeyGivesZeroThenItsScanCode) {
    SimulatedPc pc;
    pc.press(vpc::keys::right, 1ms);
    static std::vector<std::uint8_t> got;
    got.clear();
    pc.run([] {
        got.push_back(wait_key());
        got.push_back(wait_key());
        return 0;
    });
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x00, 0x4D}));
}

// Exit status 0 shows that the program ran on past Ctrl-C to its own return. The wait is in
// simulated time: the clock must stand at the moment of the key, 2500 ms, when wait_key returns.
TEST(WaitKey, CtrlCIsJustAByteAndBlockingJumpsToTheKey) {
    SimulatedPc pc;
    pc.press(vpc::keys::ctrl_c, 2500ms);
    static std::uint8_t got;
    const vpc::RunResult result = pc.run([] {
        got = wait_key();
        return 0;
    });
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(got, 0x03);
    EXPECT_NEAR(ms(pc.clock.now()), 2500, 0.1);
}

} // namespace

// The virtual PC's devices, as the program and DOS see them through ports
// and calls.
#include "platform/platform.h"
#include "support/simulated_pc.h"
#include "virtual_pc/ansi_console.h"
#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/pit.h"
#include "virtual_pc/text_memory.h"
#include "virtual_pc/vga_dac.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace testing_pc;
using vpc::DacColor;

// Three data writes make one entry, red first, and the third moves the index on, so six writes
// from index 10 fill entries 10 and 11. Port 3C8h sets the index for writing and 3C7h the one for
// reading; the data port 3C9h serves both.
TEST(Dac, WritesAndReadsInRedGreenBlueCyclesThatMoveTheIndexOn) {
    vpc::VgaDac dac;
    dac.write_port(0x3C8, 10);
    for (const int v : {1, 2, 3, 4, 5, 0xFF}) {
        dac.write_port(0x3C9, static_cast<std::uint8_t>(v));
    }
    EXPECT_EQ(dac.entry(10), (DacColor{1, 2, 3}));
    // FFh is cut to its low six bits: FFh & 3Fh = 63.
    EXPECT_EQ(dac.entry(11), (DacColor{4, 5, 63})); // six bits kept
    dac.write_port(0x3C7, 10);
    std::vector<int> read;
    for (int i = 0; i < 6; ++i) {
        read.push_back(dac.read_port(0x3C9));
    }
    EXPECT_EQ(read, (std::vector<int>{1, 2, 3, 4, 5, 63}));
    EXPECT_EQ(dac.read_port(0x3C7), 0x03); // in read mode
    // Setting a write index leaves read mode, which a read of 3C7h reports: 3 after a read index
    // was set, 0 after a write index.
    dac.write_port(0x3C8, 255);
    EXPECT_EQ(dac.read_port(0x3C7), 0x00);
}

// Entry 20 gets only its red, 9, before the index moves. Were that byte still counted in the
// cycle, entry 255 would come out as (9, 7, 8) and everything after it would be shifted by one.
TEST(Dac, ANewIndexDropsAHalfWrittenEntryAndIndex255WrapsToZero) {
    vpc::VgaDac dac;
    const DacColor before = dac.entry(20);
    dac.write_port(0x3C8, 20);
    dac.write_port(0x3C9, 9);
    dac.write_port(0x3C8, 255);
    // Six values from index 255 make two entries: the first goes to 255, and the index then wraps
    // to 0 for the second.
    for (const int v : {7, 8, 9, 10, 11, 12}) {
        dac.write_port(0x3C9, static_cast<std::uint8_t>(v));
    }
    EXPECT_EQ(dac.entry(20), before);
    EXPECT_EQ(dac.entry(255), (DacColor{7, 8, 9}));
    EXPECT_EQ(dac.entry(0), (DacColor{10, 11, 12}));
}

// A viewer asks whether anything it shows changed: a write of what is
// already there (a fade's passes over black) is no change, any other is.
TEST(Generation, CountsChangesOfContentsNotWrites) {
    // One row: port writes made in order on a fresh DAC, and whether they must move its
    // generation. In the row on bits 7-6, C0h and 40h both come down to 0 in six bits, so the
    // entry is stored as it was. Half an entry counts as no change because its third byte never
    // comes.
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
        bool changes;
    };
    // Entry 1 is (0, 0, 42) after the mode set; the mask is FFh.
    const std::vector<Case> dac_cases = {
        {"entry 1 written as it is", {{0x3C8, 1}, {0x3C9, 0}, {0x3C9, 0}, {0x3C9, 42}}, false},
        {"entry 1's blue a step darker", {{0x3C8, 1}, {0x3C9, 0}, {0x3C9, 0}, {0x3C9, 41}}, true},
        {"bits 7-6 alone differ", {{0x3C8, 1}, {0x3C9, 0xC0}, {0x3C9, 0x40}, {0x3C9, 42}}, false},
        {"an index and half an entry", {{0x3C8, 1}, {0x3C9, 5}, {0x3C9, 5}}, false},
        {"the mask as it is", {{0x3C6, 0xFF}}, false},
        {"the mask changed", {{0x3C6, 0x0F}}, true},
    };
    for (const Case& c : dac_cases) {
        vpc::VgaDac dac;
        const std::uint64_t before = dac.generation();
        for (const auto& [port, value] : c.writes) {
            dac.write_port(port, value);
        }
        // Only a difference is asked for, not a step of one: a viewer compares the generation with
        // the one it last saw.
        EXPECT_EQ(dac.generation() != before, c.changes) << c.what;
    }

    vpc::TextMemory text;
    const std::uint64_t blank = text.generation();
    // A cell is a word with the attribute in the high byte and the character in the low one: 0720h
    // is a space in grey on black, 0741h an 'A' in the same colours.
    text.write(5, 0x0720); // a blank cell stays blank
    EXPECT_EQ(text.generation(), blank);
    text.write(5, 0x0741);
    EXPECT_NE(text.generation(), blank);
    const std::uint64_t lettered = text.generation();
    text.write(5 + vpc::TextMemory::cells, 0x0741); // the same cell, wrapped
    EXPECT_EQ(text.generation(), lettered);

    vpc::AttributeController attributes;
    const std::uint64_t mode_set = attributes.generation();
    // Port 3C0h takes an index and its data in turn, so each pair of writes sets one entry. The
    // first pair stores 14h, the 20 that colour 6 already has; the second stores 6 and is a real
    // change.
    attributes.write_port(0x3C0, 0x06);
    attributes.write_port(0x3C0, 0x14); // colour 6's entry as the mode set left it
    EXPECT_EQ(attributes.generation(), mode_set);
    attributes.write_port(0x3C0, 0x06);
    attributes.write_port(0x3C0, 0x06);
    EXPECT_NE(attributes.generation(), mode_set);
}

// Both halves matter here: cells must hold their own values wherever they lie in the window, and a
// copy must share nothing with its source that a later write could alter.
TEST(TextMemory, EveryCellOfTheWindowKeepsWhatIsStoredAndACopyIsItsOwn) {
    vpc::TextMemory text;
    // Cells on both sides of the first 4 KiB, the last one, and one wrapped.
    const std::size_t cells[] = {0, 1999, 2047, 2048, 2049, 8000, vpc::TextMemory::cells - 1};
    for (const std::size_t cell : cells) {
        EXPECT_EQ(text.read(cell), 0x0720) << cell;
    }
    const std::uint64_t blank = text.generation();
    // Cell 9000 has not been written before, yet it already reads as 0720h, so storing that value
    // must leave the generation alone.
    text.write(9000, 0x0720); // a blank stored where nothing was: no change
    EXPECT_EQ(text.generation(), blank);
    for (const std::size_t cell : cells) {
        // The low byte varies with the cell, so that neighbours differ: 2047 gets 1EFFh, 2048 gets
        // 1E00h and 2049 gets 1E01h. A cell stored one place off would show.
        text.write(cell, static_cast<std::uint16_t>(0x1E00 + cell % 256));
    }
    text.write(vpc::TextMemory::cells + 3000, 0x4F41); // cell 3000, wrapped
    vpc::TextMemory copy = text;
    // These writes come after the copy was made, so only the original may change: cell 8000 turns
    // blank there while the copy keeps 1E40h.
    text.write(8000, 0x0720);
    text.write(100, 0x0720);
    for (const std::size_t cell : cells) {
        EXPECT_EQ(copy.read(cell), 0x1E00 + cell % 256) << cell;
    }
    EXPECT_EQ(copy.read(3000), 0x4F41);
    EXPECT_EQ(text.read(3000 + vpc::TextMemory::cells), 0x4F41);
    EXPECT_EQ(text.read(8000), 0x0720);
    // The page is the 80 by 25 cells on screen, so 1999 is its last index.
    EXPECT_EQ(copy.page()[1999], 0x1E00 + 1999 % 256);
    // Assignment over a copy that already holds other contents must take all of the source: cell
    // 8000 becomes blank, and cell 2049, untouched since the first copy, still reads 1E01h.
    copy = text;
    EXPECT_EQ(copy.read(8000), 0x0720);
    EXPECT_EQ(copy.read(2049), 0x1E00 + 2049 % 256);
}

TEST(AttributeController, MapsTheSixteenTextColoursToTheirDacEntries) {
    vpc::AttributeController attributes;
    // Colours 0 to 7 map to the entries of the same number except 6, which goes to 20 for brown;
    // the bright colours 8 to 15 go to 56 to 63.
    const std::vector<int> expected = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
    for (int color = 0; color < 16; ++color) {
        EXPECT_EQ(attributes.dac_index(color), expected[static_cast<std::size_t>(color)]) << color;
    }
    EXPECT_TRUE(attributes.blink_enabled());
}

TEST(AttributeController, ReadingInputStatusSendsTheNextWriteToTheIndex) {
    SimulatedPc pc;
    // Static, because the program is a lambda without captures and can reach a local of the test
    // only if it has static storage.
    static std::uint8_t seen_index;
    pc.run([] {
        port_write(0x3C0, 0x06); // index, then data
        port_read(0x3DA);        // back to index
        port_write(0x3C0, 0x06);
        port_write(0x3C0, 0x06); // colour 6 shows entry 6 now, dark yellow
        port_write(0x3C0, 0x20); // index with the palette enabled again
        seen_index = port_read(0x3C0);
        return 0;
    });
    // Had the status read not reset the port, the second 06h would be data, the third an index and
    // the 20h data again: colour 6 would then show entry 32, and the index read back would be 06h.
    EXPECT_EQ(pc.machine.attributes().dac_index(6), 6);
    EXPECT_EQ(seen_index, 0x20);
}

// Steps through one second a microsecond at a time, counting the rises of bit 3 and adding up the
// time it is set. The first retrace comes at about 13.09 ms and the others every 14.268 ms, so
// numbers 0 to 69 fall within the second.
TEST(Retrace, ComesAt70Point086HertzAndLastsTwoLines) {
    const vpc::DisplayTiming timing;
    EXPECT_NEAR(vpc::DisplayTiming::frame_hz(), 70.086, 0.001);
    int starts = 0;
    vpc::Nanos high{0};
    bool was_high = false;
    for (vpc::Nanos t{0}; t < 1s; t += 1us) {
        const bool now_high = (timing.input_status(t) & 0x08) != 0;
        starts += now_high && !was_high ? 1 : 0;
        high += now_high ? 1us : 0us;
        was_high = now_high;
    }
    EXPECT_EQ(starts, 70);
    const double high_us = std::chrono::duration<double, std::micro>(high).count();
    // Two lines of 900 dots at 28.322 MHz last 63.55 us. The tolerance of 1 us is the size of the
    // sampling step.
    EXPECT_NEAR(high_us / starts, 63.6, 1.0);
    // A display made with false has no retrace to report: the status stays 0 even at a moment when
    // the bit would otherwise have just been set.
    const vpc::DisplayTiming none(false);
    EXPECT_EQ(none.input_status(vpc::DisplayTiming::retrace_start(3)), 0x00);
}

// Bit 3 is set from the first dot of line 412 (dot 370,800 of the frame's
// 404,100) to the last of line 413 (dot 372,599), in input status #1 and
// as the machine's own look at the display has it.
TEST(Retrace, TheBitIsSetFromTheFirstDotOfLine412ToTheLastDotOfLine413) {
    const vpc::DisplayTiming timing;
    struct Dot {
        long long dot;
        bool in_retrace;
    };
    constexpr Dot dots[] = {{370'799, false}, {370'800, true}, {372'599, true}, {372'600, false}};
    // A dot lasts only some 35 ns and times are whole nanoseconds, so a later frame such as 69 is
    // tried as well: rounding must not push an edge onto the next dot however far the count has
    // run.
    for (const long long frame : {0LL, 1LL, 69LL}) {
        for (const Dot& d : dots) {
            const vpc::Nanos at = vpc::time_of_cycle(frame * 404'100 + d.dot, 28'322'000);
            EXPECT_EQ((timing.input_status(at) & 0x08) != 0, d.in_retrace)
                << "frame " << frame << " dot " << d.dot;
            EXPECT_EQ(timing.in_vertical_retrace(at), d.in_retrace)
                << "frame " << frame << " dot " << d.dot;
        }
    }
}

// Reads channel 0's whole count at one moment. Writing 00h to port 43h latches it, and the two
// reads then give its low and high bytes. Both must be read, or the latch would still be held at
// the next call.
std::uint16_t latched(vpc::Pit& pit, vpc::Nanos at) {
    pit.write_port(0x43, 0x00, at);
    const std::uint8_t low = pit.read_port(0x40, at);
    const std::uint8_t high = pit.read_port(0x40, at);
    return static_cast<std::uint16_t>(low | high << 8);
}

// In mode 3 the count drops by two each input clock, so after n clocks it is 65,536 - 2n, started
// anew every 32,768 clocks. One full period of the output takes two such runs.
TEST(Pit, InModeThreeCountsDownByTwoAndWrapsTwicePerTick) {
    vpc::Pit pit;
    const auto clocks = [](long long n) { return vpc::time_of_cycle(n, vpc::Pit::input_hz); };
    EXPECT_EQ(latched(pit, clocks(1)), 65534);
    EXPECT_EQ(latched(pit, clocks(2)), 65532);
    EXPECT_EQ(latched(pit, clocks(32767)), 2);
    EXPECT_EQ(latched(pit, clocks(32768)), 0); // reloaded: 65,536
    EXPECT_EQ(latched(pit, clocks(32769)), 65534);
    // The range goes past 65,536 clocks, so it covers both halves of a period and the start of the
    // next; the count must be even in all of them.
    for (long long n = 0; n < 70000; n += 997) {
        EXPECT_EQ(latched(pit, clocks(n)) % 2, 0);
    }
    // The output pin, bit 7 of the status, flips every half period.
    pit.write_port(0x43, 0xE2, clocks(10));
    // E2h is a read-back command that latches channel 0's status but not its count. In the answer
    // 36h stands for low-then-high access and mode 3, and 80h is the output pin. Clock 10 lies in
    // the high half; clock 40,000 is past 32,768 and so in the low one.
    EXPECT_EQ(pit.read_port(0x40, clocks(10)), 0xB6);
    pit.write_port(0x43, 0xE2, clocks(40000));
    EXPECT_EQ(pit.read_port(0x40, clocks(40000)), 0x36);
}

// An odd count in mode 3, as on the 8254: the output is high for
// (n + 1) / 2 clocks and low for (n - 1) / 2.
TEST(Pit, InModeThreeAnOddCountIsHighOneClockLongerThanLow) {
    vpc::Pit pit;
    const auto clocks = [](long long n) { return vpc::time_of_cycle(n, vpc::Pit::input_hz); };
    // The control word has to come first: it selects the order in which the next two bytes are
    // taken, here 5 and then 0 for a count of 5.
    pit.write_port(0x43, 0x36, clocks(0)); // channel 0, low then high byte, mode 3
    pit.write_port(0x40, 5, clocks(0));
    pit.write_port(0x40, 0, clocks(0));
    std::string seen;
    for (long long n = 0; n < 10; ++n) {
        pit.write_port(0x43, 0xE2, clocks(n));
        seen += (pit.read_port(0x40, clocks(n)) & 0x80) != 0 ? 'H' : 'L';
    }
    // With n = 5 the output is high for 3 clocks and low for 2; ten clocks show two whole periods.
    EXPECT_EQ(seen, "HHHLLHHHLL");
}

TEST(Pit, ALatchHoldsItsCountUntilBothBytesAreRead) {
    vpc::Pit pit;
    // After 100 clocks at two a clock the count is 65,536 - 200 = 65,336. A millisecond later it
    // would be more than 2,000 lower, so a second latch that took effect could not pass unseen.
    const vpc::Nanos t0 = vpc::time_of_cycle(100, vpc::Pit::input_hz);
    pit.write_port(0x43, 0x00, t0);
    pit.write_port(0x43, 0x00, t0 + 1ms); // ignored: a latch is waiting
    const std::uint8_t low = pit.read_port(0x40, t0 + 2ms);
    const std::uint8_t high = pit.read_port(0x40, t0 + 3ms);
    EXPECT_EQ(low | high << 8, 65536 - 200);
    // Unlatched reads follow the live counter.
    const std::uint8_t live_low = pit.read_port(0x40, t0);
    const std::uint8_t live_high = pit.read_port(0x40, t0);
    EXPECT_EQ(live_low | live_high << 8, 65536 - 200);
}

// ANSI console cases: bytes written from the home position on a cleared
// screen, and what the screen and cursor show afterwards.
struct AnsiCase {
    // The name becomes part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::string bytes;
    // Row and column count from 0, while the positions inside escape sequences count from 1:
    // ESC[5;10H is expected at row 4, column 9.
    int row;
    int column;
    // Only as many cells as this string has characters are compared, so trailing spaces in it
    // demand blank cells.
    std::string text_at_start_of_row0;
    std::uint8_t attribute_at_0_0;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in its
    // messages; otherwise it would dump the struct's raw bytes.
    friend void PrintTo(const AnsiCase& c, std::ostream* os) { *os << c.name; }
};

class AnsiConsole : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(AnsiConsole, DrawsAndMovesAsTheDriverShould) {
    const AnsiCase& c = GetParam();
    vpc::TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console(text, bios);
    // The length comes from the string, not from a terminator, and the console takes unsigned
    // bytes, so codes from 80h up reach it unchanged.
    console.write(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    std::string row0;
    for (std::size_t i = 0; i < c.text_at_start_of_row0.size(); ++i) {
        // Cast back to char so that glyph codes such as DBh compare equal to the same bytes in the
        // expected string.
        row0 += static_cast<char>(text.at(0, static_cast<int>(i)).character);
    }
    EXPECT_EQ(row0, c.text_at_start_of_row0);
    EXPECT_EQ(bios.row(), c.row);
    EXPECT_EQ(bios.column(), c.column);
    EXPECT_EQ(text.at(0, 0).attribute, c.attribute_at_0_0);
}

// A std::string rather than a literal, so that + can join it with the literals around it.
const std::string esc = "\x1b";

// Attributes use the PC's colour order, not ANSI's: in 1;33;41 yellow is 6, made E by the bright
// bit, and red is 4, giving 4Eh. Concealed text takes its background's colour, hence 11h on blue.
// In bs_and_tab the X overwrites the c, the tab goes from column 3 to 8, and Y leaves the cursor
// at 9. An unterminated quote swallows 129 of the 200 q's before the console gives up; the other
// 71 and the A end at column 72. Parameters beyond the limit are dropped, so the 31 has no effect
// there.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiConsole,
    ::testing::Values(
        AnsiCase{"plain_text", "abc", 0, 3, "abc", 0x07},
        AnsiCase{"cr_lf", "ab\r\ncd", 1, 2, "ab ", 0x07},
        AnsiCase{"bs_and_tab", "abc\bX\tY", 0, 9, "abX     Y", 0x07},
        AnsiCase{"bell_is_not_shown", "a\ab", 0, 2, "ab", 0x07},
        AnsiCase{"clear_homes_in_current_colour", "xy" + esc + "[44m" + esc + "[2J", 0, 0, "  ",
                 0x17},
        AnsiCase{"bright_yellow_on_red", esc + "[1;33;41mA", 0, 1, "A", 0x4E},
        AnsiCase{"reset", esc + "[1;31m" + esc + "[0mA", 0, 1, "A", 0x07},
        AnsiCase{"empty_sgr_resets", esc + "[1;31m" + esc + "[mA", 0, 1, "A", 0x07},
        AnsiCase{"reverse", esc + "[7mA", 0, 1, "A", 0x70},
        AnsiCase{"blink", esc + "[5;32mA", 0, 1, "A", 0x82},
        AnsiCase{"concealed", esc + "[8;36;44mA", 0, 1, "A", 0x11},
        AnsiCase{"position_one_based", esc + "[5;10H", 4, 9, " ", 0x07},
        AnsiCase{"position_f_default_home", "abc" + esc + "[f", 0, 0, "abc", 0x07},
        AnsiCase{"position_clamped", esc + "[99;200H", 24, 79, " ", 0x07},
        AnsiCase{"forward_clamps_at_column_80", esc + "[200C", 0, 79, " ", 0x07},
        AnsiCase{"up_down_back", esc + "[10B" + esc + "[3A" + esc + "[5C" + esc + "[2D", 7, 3, " ",
                 0x07},
        AnsiCase{"up_stops_at_the_top", esc + "[9A", 0, 0, " ", 0x07},
        AnsiCase{"moves_without_a_count_go_one",
                 esc + "[5;5H" + esc + "[A" + esc + "[C" + esc + "[C" + esc + "[B" + esc + "[B" +
                     esc + "[D",
                 5, 5, " ", 0x07},
        AnsiCase{"save_and_restore", "ab" + esc + "[s" + esc + "[10;10H" + esc + "[u", 0, 2, "ab",
                 0x07},
        AnsiCase{"erase_to_end_of_line", "abcdef" + esc + "[1;3H" + esc + "[K", 0, 2, "ab    ",
                 0x07},
        AnsiCase{"column_80_wraps_at_once", std::string(80, 'w'), 1, 0, "www", 0x07},
        AnsiCase{"unknown_final_dropped", esc + "[5zA", 0, 1, "A", 0x07},
        AnsiCase{"not_a_sequence_drops_the_escape", esc + "XA", 0, 2, "XA", 0x07},
        AnsiCase{"control_byte_cuts_a_sequence", esc + "[3\nA", 1, 1, " ", 0x07},
        AnsiCase{"huge_parameter_clamped", esc + "[99999999999999999999;1H", 24, 0, " ", 0x07},
        AnsiCase{"too_many_parameters", esc + "[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;31mA", 0, 1,
                 "A", 0x0F},
        AnsiCase{"key_reassignment_ignored", esc + "[65;\"dir\"pA", 0, 1, "A", 0x07},
        AnsiCase{"unterminated_quote_gives_up", esc + "[\"" + std::string(200, 'q') + "A", 0, 72,
                 "qqq", 0x07},
        AnsiCase{"device_report_not_answered", esc + "[6nA", 0, 1, "A", 0x07},
        AnsiCase{"wrap_off_stays_in_column_80", esc + "[=7l" + std::string(85, 'n'), 0, 79, "nnn",
                 0x07},
        AnsiCase{"video_mode_change_ignored", esc + "[=1hA", 0, 1, "A", 0x07},
        AnsiCase{"glyphs_shown_as_codes", "\x01\xdb\xb0", 0, 3, "\x01\xdb\xb0", 0x07}),
    [](const ::testing::TestParamInfo<AnsiCase>& param) { return std::string(param.param.name); });

// The bytes go in one call at a time, so the half-read sequence must live in the console object
// between calls. Bright magenta, 8 + 5, gives 0Dh.
TEST(AnsiConsoleState, ASequenceSplitAcrossWritesIsCarriedOver) {
    vpc::TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console(text, bios);
    const std::string whole = esc + "[1;35mM";
    for (const char byte : whole) {
        console.write(static_cast<std::uint8_t>(byte));
    }
    EXPECT_EQ(text.at(0, 0), (vpc::Cell{'M', 0x0D}));
}

TEST(AnsiConsoleState, ScrollingAtTheBottomMovesEverythingUpAndFillsGrey) {
    vpc::TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console(text, bios);
    // ESC[25;1H puts the cursor on the last row, so the line feed after "last" has nowhere to go
    // and scrolls the page by one.
    const std::string bytes = "top" + esc + "[25;1H" + esc + "[41mlast\r\n";
    console.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(text.at(23, 0), (vpc::Cell{'l', 0x47}));
    // The row that opens at the bottom is filled with attribute 07h, although red background is
    // still the current colour, as the 47h of the moved row shows.
    EXPECT_EQ(text.at(24, 0), (vpc::Cell{' ', 0x07}));
    EXPECT_NE(text.at(0, 0).character, 't');
    EXPECT_EQ(bios.row(), 24);
}

TEST(AnsiConsoleState, NothingEverLandsOutsideThePage) {
    vpc::TextMemory text;
    // Marks every cell beyond the 2,000 of the page, so that a stray write of the console shows up
    // as a cell that is no longer BEEFh.
    for (std::size_t cell = 2000; cell < vpc::TextMemory::cells; ++cell) {
        text.write(cell, 0xBEEF);
    }
    vpc::Bios bios;
    vpc::AnsiConsole console(text, bios);
    std::string noise;
    for (int i = 0; i < 20000; ++i) {
        // Repeatable noise over all byte values, escapes and control codes included. The product
        // alone would repeat every 256 bytes; i / 13 shifts it slowly so that the sequences
        // differ.
        noise += static_cast<char>((i * 7919 + i / 13) % 256);
    }
    console.write(std::span(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size()));
    for (std::size_t cell = 2000; cell < vpc::TextMemory::cells; ++cell) {
        // ASSERT stops at the first damaged cell instead of reporting thousands of them.
        ASSERT_EQ(text.read(cell), 0xBEEF) << cell;
    }
    EXPECT_LT(bios.row(), 25);
    EXPECT_LT(bios.column(), 80);
}

struct HandleCase {
    const char* name;
    vpc::Device device;
    // The word DOS returns for the handle: bit 7 set means a character device, with bit 0 for
    // standard input, bit 1 for standard output and bit 2 for NUL. With bit 7 clear it is a file,
    // and the low bits give the drive, 2 being C:.
    std::uint16_t info;
    friend void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }
};

class DosHandles : public ::testing::TestWithParam<HandleCase> {};

TEST_P(DosHandles, ReportTheirDeviceInformation) {
    SimulatedPc pc;
    // The sink throws its bytes away; only the kind of device bound to handle 1 counts here.
    pc.machine.dos().bind_output({GetParam().device, [](std::span<const std::uint8_t>) {}});
    EXPECT_EQ(pc.machine.dos().device_info(1), GetParam().info);
}

INSTANTIATE_TEST_SUITE_P(Devices, DosHandles,
                         ::testing::Values(HandleCase{"console", vpc::Device::console, 0x80D3},
                                           HandleCase{"nul", vpc::Device::nul, 0x8084},
                                           HandleCase{"file", vpc::Device::file, 0x0002}),
                         [](const ::testing::TestParamInfo<HandleCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(Dos, RedirectedInputGivesItsBytesInOrderThenReturnsAtOnceAtItsEnd) {
    SimulatedPc pc;
    pc.input_from_file("ab");
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
        got.push_back(pc.machine.dos().read_char_no_echo());
    }
    // Past the end each read gives 1Ah, the DOS end-of-file character, however often it is asked.
    EXPECT_EQ(got, (std::vector<int>{'a', 'b', 0x1A, 0x1A}));
    // A wait for input would have moved the clock, so time zero shows that none of the four reads
    // blocked, not even those past the end.
    EXPECT_EQ(pc.clock.now(), vpc::Nanos{0});
}

// The key is already there when the first write begins, and the check comes before any output: not
// even "first" is drawn. DOS echoes ^C and starts a new line, which puts the cursor on row 1, and
// the program ends with status 130.
TEST(Dos, ACtrlCWaitingInTheBufferEndsTheProgramAtTheNextConsoleWrite) {
    SimulatedPc pc;
    pc.press(vpc::keys::ctrl_c, 0s);
    const vpc::RunResult result = pc.run([] {
        dos_write(1, "first", 5);
        dos_write(1, "never", 5);
        return 0;
    });
    EXPECT_EQ(result.exit_status, 130);
    EXPECT_EQ(pc.row_text(0).substr(0, 5), "^C   ");
    EXPECT_EQ(pc.machine.bios().row(), 1);
}

TEST(Dos, ReportsLocalDateAndTimeFromTheWallClock) {
    SimulatedPc pc;
    pc.machine.dos().set_local_time_at_power_on(951'825'599); // 2000-02-29 11:59:59
    // Half a second past the carry: 11:59:59 plus 1.5 s is 12:00:00.5, and the fraction is
    // dropped. The day also needs 2000 to be a leap year.
    pc.clock.advance(1500ms);
    EXPECT_EQ(pc.machine.dos().date_time(), (vpc::LocalDateTime{2000, 2, 29, 12, 0, 0}));
}

TEST(Keyboard, HoldsFifteenKeystrokesAndDropsTheRest) {
    vpc::Keyboard keyboard;
    // Twenty presses are five more than fit. As in the BIOS's ring of 16 words, one place stays
    // free so that a full buffer can be told from an empty one.
    for (int i = 0; i < 20; ++i) {
        keyboard.press(vpc::keys::character('a'), 0s);
    }
    // Presses carry a time and enter the buffer only as they arrive, so the count of dropped keys
    // is read after this call.
    keyboard.arrive(0s);
    EXPECT_EQ(keyboard.dropped(), 5u);
    int held = 0;
    while (!keyboard.empty()) {
        keyboard.take();
        ++held;
    }
    EXPECT_EQ(held, 15);
}

} // namespace

namespace {

// Every retrace the machine passes, with the time it was passed at.
struct RetraceLog {
    // The callback keeps the addresses of this log and of the PC, so both must stay where they are
    // for as long as the machine runs.
    explicit RetraceLog(testing_pc::SimulatedPc& pc) {
        pc.machine.on_frame([this, &pc](const vpc::Frame& frame) {
            // Takes the machine's own clock rather than the time in the frame, so that a retrace
            // passed late would be seen as late.
            passed.push_back({frame.number, pc.machine.now()});
        });
    }
    struct Passed {
        long long frame;
        vpc::Nanos at;
    };
    std::vector<Passed> passed;
};

// Checks the retraces passed between two times: each number follows the one before without a gap,
// and each is passed exactly when the display's timing says it begins.
void expect_each_retrace_at_its_time(const RetraceLog& log, vpc::Nanos from, vpc::Nanos to) {
    std::optional<long long> previous;
    std::size_t seen = 0;
    for (const RetraceLog::Passed& p : log.passed) {
        if (p.at < from || p.at > to) {
            continue;
        }
        if (previous) {
            EXPECT_EQ(p.frame, *previous + 1);
        }
        EXPECT_EQ(p.at, vpc::DisplayTiming::retrace_start(p.frame)) << "frame " << p.frame;
        previous = p.frame;
        ++seen;
    }
    // The window's length over the frame period, rounded down: 200 ms / 14.268 ms gives 14. One
    // fewer is allowed, since where the window starts within a frame decides whether the last one
    // still fits.
    const auto expected = static_cast<std::size_t>(testing_pc::ms(to - from) /
                                                   (1000.0 / vpc::DisplayTiming::frame_hz()));
    EXPECT_GE(seen + 1, expected);
}

TEST(Blocking, RetracesGoOnPassingAtTheirTimesWhileTheProgramWaitsForAKey) {
    testing_pc::SimulatedPc pc;
    const RetraceLog log(pc);
    pc.press(vpc::keys::character('k'), 200ms);
    EXPECT_EQ(pc.machine.dos().read_char_no_echo(), 'k');
    // The wait ends at the key itself and not at the retrace that follows it, which would be at
    // about 212.9 ms.
    EXPECT_EQ(pc.machine.now(), 200ms);
    expect_each_retrace_at_its_time(log, 0ms, 200ms);
    EXPECT_EQ(log.passed.size(), 14u); // 200 ms at 70.087 Hz
}

TEST(Blocking, RetracesGoOnPassingWhileARedirectedInputHasNothingYet) {
    // A pipe whose writer sends its byte 100 ms in: the machine keeps asking
    // until each next retrace, and passes it.
    testing_pc::SimulatedPc pc;
    const RetraceLog log(pc);
    std::vector<vpc::Nanos> asked_until;
    pc.machine.dos().bind_input({vpc::Device::file, [&](vpc::Nanos until) {
                                     // Answering "later" does not move the clock; the machine goes
                                     // on to the retrace it named and then asks again with the
                                     // next one.
                                     asked_until.push_back(until);
                                     return pc.machine.now() >= 100ms ? vpc::FileRead::of('p')
                                                                      : vpc::FileRead::later();
                                 }});
    EXPECT_EQ(pc.machine.dos().read_char_no_echo(), 'p');
    expect_each_retrace_at_its_time(log, 0ms, pc.machine.now());
    ASSERT_FALSE(asked_until.empty());
    for (std::size_t i = 0; i < asked_until.size(); ++i) {
        EXPECT_EQ(asked_until[i], vpc::DisplayTiming::retrace_start(static_cast<long long>(i)));
    }
    EXPECT_GE(pc.machine.now(), 100ms);
    // Retrace 6, at 98.7 ms, is just too early for the byte, so it is found at retrace 7, at about
    // 113 ms. The delay can be as long as one frame, 14.3 ms.
    EXPECT_LT(pc.machine.now(), 100ms + 15ms);
}

// With no key scheduled the wait could never end; the simulated machine stops the program and sets
// `halted` instead of hanging the test.
TEST(Blocking, AKeyWaitWithNoKeyComingHaltsTheSimulatedMachine) {
    testing_pc::SimulatedPc pc;
    const vpc::RunResult result = pc.run([] { return static_cast<int>(dos_read_char_no_echo()); });
    EXPECT_TRUE(result.halted);
}

// A pacer that only notes what the machine tells it.
struct NotingPacer final : vpc::Pacer {
    struct Poll {
        std::uint16_t port;
        vpc::Nanos now;
        vpc::Nanos steady_until;
    };
    void polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) override {
        polls.push_back({port, now, steady_until});
    }
    // Key waits are noted here too, because this pacer does not override awaiting_key().
    void blocked(vpc::Nanos now, vpc::Nanos until) override { blocks.push_back({now, until}); }
    std::vector<Poll> polls;
    std::vector<std::pair<vpc::Nanos, vpc::Nanos>> blocks;
};

TEST(Pacing, ThePacerLearnsWhenTheRetraceBitNextChanges) {
    testing_pc::SimulatedPc pc;
    NotingPacer pacer;
    pc.machine.set_pacer(&pacer);
    const vpc::Nanos retrace = vpc::DisplayTiming::retrace_start(2);
    // A millisecond before the retrace the bit is clear and stays so until the edge, so the poll
    // must name the edge itself as the end of the steady stretch.
    pc.clock.skip_to(retrace - 1ms);
    pc.machine.port_read(0x3DA);
    // Now 10 us into the retrace, where the next change is the bit's fall.
    pc.clock.skip_to(retrace + 10us);
    const bool in_retrace = (pc.machine.port_read(0x3DA) & 0x08) != 0;
    pc.machine.port_read(0x40);
    ASSERT_EQ(pacer.polls.size(), 3u);
    EXPECT_EQ(pacer.polls[0].steady_until, retrace);
    EXPECT_TRUE(in_retrace);
    // The bit drops after the two retrace lines: 1,800 dots at 28.322 MHz.
    EXPECT_NEAR(testing_pc::ms(pacer.polls[1].steady_until - retrace), 0.0636, 0.0001);
    // The timer's count never holds still.
    EXPECT_EQ(pacer.polls[2].port, 0x40);
    EXPECT_EQ(pacer.polls[2].steady_until, pacer.polls[2].now);
}

TEST(Pacing, AKeyWaitIsPacedOneRetraceAtATime) {
    testing_pc::SimulatedPc pc;
    NotingPacer pacer;
    pc.machine.set_pacer(&pacer);
    pc.press(vpc::keys::enter, 50ms);
    pc.machine.dos().read_char_no_echo();
    // Retraces begin at about 13.1, 27.4 and 41.6 ms; the next, at 55.9 ms, is later than the key,
    // so the last wait is cut short at 50 ms.
    ASSERT_EQ(pacer.blocks.size(), 4u); // three retraces, then the key
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pacer.blocks[i].second,
                  vpc::DisplayTiming::retrace_start(static_cast<long long>(i)));
    }
    EXPECT_EQ(pacer.blocks[3].second, 50ms);
}

// A pacer that can tell a key wait from other waits, as a page that sleeps
// until a key does.
struct KeyWaitPacer final : vpc::Pacer {
    void polled(std::uint16_t, vpc::Nanos, vpc::Nanos) override {}
    void blocked(vpc::Nanos, vpc::Nanos until) override { other_waits.push_back(until); }
    // Overriding this keeps key waits out of blocked(), so the two lists tell the kinds of wait
    // apart.
    void awaiting_key(vpc::Nanos, vpc::Nanos until) override { key_waits.push_back(until); }
    std::vector<vpc::Nanos> key_waits;
    std::vector<vpc::Nanos> other_waits;
};

TEST(Pacing, AKeyWaitReachesThePacerAsAKeyWait) {
    testing_pc::SimulatedPc key_pc;
    KeyWaitPacer key_pacer;
    key_pc.machine.set_pacer(&key_pacer);
    key_pc.press(vpc::keys::enter, 20ms);
    key_pc.machine.dos().read_char_no_echo();
    // The only retrace before the key at 20 ms is the one at 13.1 ms.
    EXPECT_EQ(key_pacer.key_waits.size(), 2u); // a retrace, then the key
    EXPECT_TRUE(key_pacer.other_waits.empty());
}

} // namespace

namespace {

// A text colour is looked up in steps: the attribute controller turns it into a DAC index, the
// mask is ANDed with that index, and the DAC gives the colour. Each group of writes below changes
// one of the three and leaves the others as they were.
TEST(TextPalette, FollowsTheDacTheAttributeControllerAndThePelMask) {
    testing_pc::SimulatedPc pc;
    vpc::Machine& m = pc.machine;
    EXPECT_EQ(m.text_palette()[6], (DacColor{42, 21, 0})); // brown, from DAC entry 20
    m.port_write(0x3C8, 7);
    for (const int v : {1, 2, 3}) {
        m.port_write(0x3C9, static_cast<std::uint8_t>(v));
    }
    EXPECT_EQ(m.text_palette()[7], (DacColor{1, 2, 3}));
    m.port_read(0x3DA); // the next 0x3C0 write is an index
    m.port_write(0x3C0, 0x01);
    m.port_write(0x3C0, 0x07); // colour 1 now shows DAC entry 7
    EXPECT_EQ(m.text_palette()[1], (DacColor{1, 2, 3}));
    // Any index ANDed with 0 is 0, so even colours 1 and 7, both (1, 2, 3) until now, turn to the
    // black of entry 0.
    m.port_write(0x3C6, 0x00); // every colour reads DAC entry 0
    for (const DacColor& c : m.text_palette()) {
        EXPECT_EQ(c, (DacColor{0, 0, 0}));
    }
}

} // namespace

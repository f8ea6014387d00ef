// The show as a whole on the virtual PC: the stages in their order, the key
// wait and how the show ends.
#include "show/show.h"
#include "support/simulated_pc.h"
#include "title/title_screen.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_pc;
using vpc::Event;

// The title as it reaches the console: every LF as CR LF.
std::string expanded_title() {
    std::string text;
    for (const char* p = title_screen; *p != '\0'; ++p) {
        if (*p == '\n') {
            text += '\r';
        }
        text += *p;
    }
    return text;
}

// Names the stage each recorded event belongs to, merging runs of DAC index
// writes into the save (reads only), the fade (reads and writes) and the
// restore (writes only).
std::vector<std::string> stages(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> names;
    bool in_dac = false;
    bool reads = false;
    bool writes = false;
    const auto close_dac = [&] {
        if (in_dac) {
            names.push_back(reads && writes ? "fade" : reads ? "save" : "restore");
        }
        in_dac = reads = writes = false;
    };
    const auto add = [&](const std::string& name) {
        close_dac();
        if (names.empty() || names.back() != name) {
            names.push_back(name);
        }
    };
    for (const auto& e : events) {
        switch (e.kind) {
        case Event::Kind::port_write:
            in_dac = true;
            (e.address == 0x3C7 ? reads : writes) = true;
            break;
        case Event::Kind::text_write: add("blank"); break;
        case Event::Kind::dos_read_key: add("key"); break;
        case Event::Kind::dos_date_time: add("clock"); break;
        case Event::Kind::bios_cursor_shape:
            add(e.value == 0x2000 ? "cursor hidden" : "cursor normal");
            break;
        case Event::Kind::dos_write:
            if (e.bytes.find("\x1b[2J") != std::string::npos ||
                (!names.empty() && names.back() == "title" &&
                 expanded_title().find(e.bytes) != std::string::npos)) {
                add("title");
            } else if (e.bytes.starts_with("The doctor")) {
                add("lead-in");
            } else if (std::any_of(std::begin(verdicts), std::end(verdicts), [&](const char* v) {
                           return e.bytes.starts_with(std::string(v, 10));
                       })) {
                add("verdict");
            } else {
                add("prank");
            }
            break;
        default: break;
        }
    }
    close_dac();
    return names;
}

struct ShowRun : SimulatedPc {
    ShowRun() { recorder.trace_ports({0x3C7, 0x3C8}); }
};

TEST(Show, PlaysEveryStageOnceInOrderAndExitsWithZero) {
    ShowRun pc;
    pc.press(vpc::keys::character('y'), 6s);
    const vpc::RunResult result = pc.run(program_main);

    EXPECT_FALSE(result.halted) << result.halt_reason;
    EXPECT_EQ(result.exit_status, 0);
    const std::vector<std::string> expected = {
        "save",  "prank", "fade",  "blank",   "restore",       "cursor hidden",
        "title", "key",   "clock", "lead-in", "cursor normal", "verdict"};
    EXPECT_EQ(stages(pc.recorder.events()), expected);
    EXPECT_EQ(pc.machine.bios().cursor_shape(), 0x0607);
}

TEST(Show, ShowsTitleThenLeadInAndVerdictOnRowTwentyFour) {
    ShowRun pc;
    pc.press(vpc::keys::character('q'), 6s);
    pc.run(program_main);
    const std::string row = pc.row_text(23);
    EXPECT_TRUE(row.starts_with(doctor_prefix)) << row;
    const std::string verdict = row.substr(std::string(doctor_prefix).size());
    EXPECT_TRUE(std::any_of(std::begin(verdicts), std::end(verdicts), [&](const char* v) {
        const std::string text(v, std::string(v).size() - 1); // without its line feed
        return verdict.starts_with(text);
    })) << row;
    // The verdict's line feed moved the cursor to the last row, no scrolling.
    EXPECT_EQ(pc.machine.bios().row(), 24);
    EXPECT_EQ(pc.machine.bios().column(), 0);
}

// When the key goes down, and what the show makes of it.
struct KeyCase {
    const char* name;
    vpc::Keystroke key;
    vpc::Nanos pressed_at;
    bool output_to_file;
    int exit_status;
    int byte_read; // -1: the show never got to the key wait
    bool verdict_written;
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class ShowKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ShowKeys, EndsAsDosWould) {
    const KeyCase& c = GetParam();
    ShowRun pc;
    if (c.output_to_file) {
        pc.output_to_file();
    }
    pc.press(c.key, c.pressed_at);
    const vpc::RunResult result = pc.run(program_main);
    EXPECT_FALSE(result.halted) << result.halt_reason;
    EXPECT_EQ(result.exit_status, c.exit_status);

    const auto reads = pc.events_of(Event::Kind::dos_read_key);
    if (c.byte_read < 0) {
        EXPECT_TRUE(reads.empty());
    } else {
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].value, c.byte_read);
    }
    const std::string out = c.output_to_file ? pc.file_bytes : pc.written();
    EXPECT_EQ(out.find("The doctor") != std::string::npos, c.verdict_written);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ShowKeys,
    ::testing::Values(
        KeyCase{"letter_after_title", vpc::keys::character('a'), 6s, false, 0, 'a', true},
        KeyCase{"letter_during_prank", vpc::keys::character('a'), 1s, false, 0, 'a', true},
        KeyCase{"arrow_gives_its_leading_zero", vpc::keys::up, 6s, false, 0, 0, true},
        KeyCase{"function_key", vpc::keys::f1, 6s, false, 0, 0, true},
        KeyCase{"ctrl_c_in_key_wait_is_a_byte", vpc::keys::ctrl_c, 6s, false, 0, 3, true},
        // DOS sees the Ctrl-C at the next console write and ends the program.
        KeyCase{"ctrl_c_during_prank_breaks", vpc::keys::ctrl_c, 1s, false, 130, -1, false},
        // Writes to a file are no console output: no break is seen.
        KeyCase{"ctrl_c_during_prank_to_file", vpc::keys::ctrl_c, 1s, true, 0, 3, true}),
    [](const ::testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

TEST(Show, KeyTypedDuringPrankEndsTheWaitAtOnce) {
    ShowRun pc;
    pc.press(vpc::keys::character('k'), 2s);
    pc.run(program_main);
    const auto reads = pc.events_of(Event::Kind::dos_read_key);
    ASSERT_EQ(reads.size(), 1u);
    // The last run of the title (at most 80 bytes) takes the console under
    // 2 ms; the key then comes back at once.
    vpc::Nanos last_write{};
    for (const auto& e : pc.events_of(Event::Kind::dos_write)) {
        if (e.at < reads[0].at) {
            last_write = e.at;
        }
    }
    EXPECT_LT(ms(reads[0].at - last_write), 2.0);
}

TEST(Show, KeepsTheCursorHiddenFromBeforeTheTitleUntilAfterTheLeadIn) {
    ShowRun pc;
    pc.press(vpc::keys::enter, 6s);
    pc.run(program_main);
    const auto shapes = pc.events_of(Event::Kind::bios_cursor_shape);
    ASSERT_EQ(shapes.size(), 2u);
    const auto writes = pc.events_of(Event::Kind::dos_write);
    const auto at_of = [&](const char* prefix) {
        for (const auto& e : writes) {
            if (e.bytes.starts_with(prefix)) {
                return e.at;
            }
        }
        return vpc::Nanos::max();
    };
    EXPECT_LE(shapes[0].at, at_of("\x1b[2J"));
    EXPECT_EQ(shapes[0].value, 0x2000);
    EXPECT_GE(shapes[1].at, at_of("The doctor"));
    EXPECT_EQ(shapes[1].value, 0x0607);
}

TEST(Show, SeedsTheGeneratorAfterTheKey) {
    ShowRun pc;
    pc.press(vpc::keys::enter, 9s);
    pc.run(program_main);
    const auto reads = pc.events_of(Event::Kind::dos_read_key);
    const auto clocks = pc.events_of(Event::Kind::dos_date_time);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_GE(clocks[0].at, reads[0].at);
}

// The verdict follows from the second the key went down, kept to 16 bits.
TEST(Show, VerdictIsTheOneTheKeySecondSeeds) {
    const auto verdict_line = [](long long power_on, vpc::Nanos key_at) {
        ShowRun pc;
        pc.machine.dos().set_local_time_at_power_on(power_on);
        pc.press(vpc::keys::enter, key_at);
        pc.run(program_main);
        const std::string out = pc.written();
        return out.substr(out.rfind(doctor_prefix));
    };
    // Second 1,766,000,007 is seed 1415, whose walk ends at position 1 (an
    // independent model of the generator).
    const long long start = 1'766'000'000;
    const std::string line = verdict_line(start, 7s);
    EXPECT_EQ(line, "The doctor at vusk research says : don't worry too much\r\n");
    // Within the same second, and 65,536 seconds later, nothing changes.
    EXPECT_EQ(verdict_line(start, 7500ms), line);
    EXPECT_EQ(verdict_line(start + 65'536, 7s), line);
}

TEST(Show, RunsHeadlessWithOutputToAFileAndStillPlaysTheEffects) {
    ShowRun pc;
    pc.output_to_file();
    pc.press(vpc::keys::enter, 6s);
    const vpc::RunResult result = pc.run(program_main);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(pc.file_bytes.starts_with("Stub exec failed:\r\n"));
    EXPECT_NE(pc.file_bytes.find(std::string(title_screen).substr(0, 8)), std::string::npos);
    // The blank still reached the display memory, and the fade the DAC.
    EXPECT_EQ(pc.events_of(Event::Kind::text_write).size(), 2000u);
    EXPECT_EQ(pc.machine.dac().entry(7), (vpc::DacColor{42, 42, 42}));
}

TEST(Show, WithoutAnyKeyTheSimulatedMachineSaysItWaitsForever) {
    ShowRun pc;
    const vpc::RunResult result = pc.run(program_main);
    EXPECT_TRUE(result.halted);
}

TEST(Show, AtTheEndOfARedirectedInputTheKeyWaitReturnsAtOnce) {
    ShowRun pc;
    pc.input_from_file("");
    const vpc::RunResult result = pc.run(program_main);
    EXPECT_FALSE(result.halted);
    EXPECT_EQ(result.exit_status, 0);
}

} // namespace

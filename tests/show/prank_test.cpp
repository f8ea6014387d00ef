// The fake loader error and its typed retraction: the bytes and the pauses.
#include "console/console.h"
#include "show/pause.h"
#include "show/show.h"
#include "support/simulated_pc.h"
#include "timer/pit_stopwatch.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_pc;
using vpc::Event;

int prank_program() {
    console_start();
    play_loader_prank();
    console_finish();
    return 0;
}

const char* const expected_error =
    "Stub exec failed:\r\ndos4gw.exe\r\nNo such file or directory\r\n";

// The retraction as the person sees it typed: each piece, and how long it
// stands before the next.
struct Typed {
    const char* text;
    double pause_ms;
};
const std::vector<Typed> typed_pieces = {
    {"h", 75}, {"e", 75},  {"h", 75},  {"e ", 75}, {"j", 75},  {"u", 75},
    {"s", 75}, {"t ", 75}, {"k", 75},  {"i", 75},  {"d", 75},  {"d", 75},
    {"i", 75}, {"n", 75},  {"g ", 75}, {":", 80},  {")", 500},
};

TEST(Prank, WritesTheErrorThenEachPieceInItsOwnWrite) {
    SimulatedPc pc;
    pc.run(prank_program);
    const auto writes = pc.events_of(Event::Kind::dos_write);
    ASSERT_EQ(writes.size(), 1 + typed_pieces.size());
    EXPECT_EQ(writes[0].bytes, expected_error);
    for (std::size_t i = 0; i < typed_pieces.size(); ++i) {
        EXPECT_EQ(writes[i + 1].bytes, typed_pieces[i].text) << "piece " << i + 1;
    }
}

TEST(Prank, PausesAfterEachWriteForItsTime) {
    SimulatedPc pc;
    pc.run(prank_program);
    const auto writes = pc.events_of(Event::Kind::dos_write);
    ASSERT_EQ(writes.size(), 1 + typed_pieces.size());
    std::vector<double> expected = {1500};
    for (const Typed& piece : typed_pieces) {
        expected.push_back(piece.pause_ms);
    }
    // The last pause runs up to the end of the stage.
    std::vector<vpc::Nanos> starts;
    for (const auto& e : writes) {
        starts.push_back(e.at);
    }
    starts.push_back(pc.clock.now());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        EXPECT_NEAR(ms(starts[i + 1] - starts[i]), expected[i], 1.0) << "pause " << i;
    }
    EXPECT_NEAR(ms(pc.clock.now() - writes[0].at), 3205, 2.0);
}

TEST(Prank, LeavesTheCursorBehindTheClosingParenthesisOnTheFourthLine) {
    SimulatedPc pc;
    pc.machine.bios().set_cursor(3, 0); // under a prompt line or two
    pc.run(prank_program);
    EXPECT_TRUE(pc.row_text(3).starts_with("Stub exec failed:"));
    EXPECT_TRUE(pc.row_text(6).starts_with("hehe just kidding :) "));
    EXPECT_EQ(pc.machine.bios().row(), 6);
    EXPECT_EQ(pc.machine.bios().column(), 20);
}

TEST(Prank, ToAFileTheBytesFollowEachOtherAndThePausesStillRun) {
    SimulatedPc pc;
    pc.output_to_file();
    pc.run(prank_program);
    EXPECT_EQ(pc.file_bytes, std::string(expected_error) + "hehe just kidding :)");
    EXPECT_NEAR(ms(pc.clock.now()), 3205, 5.0);
}

// The pause measures time on channel 0 counting through its full 16 bits,
// in the square-wave mode the BIOS sets or in the rate-generator mode.
struct PauseCase {
    const char* name;
    std::uint8_t control_word; // 0: leave the BIOS setting alone
    std::uint16_t reload;
    std::uint16_t ms;
    friend void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }
};

class Pause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(Pause, LastsTheMillisecondsAsked) {
    const PauseCase c = GetParam();
    SimulatedPc pc;
    static PauseCase current;
    current = c;
    pc.run([] {
        if (current.control_word != 0) {
            port_write(0x43, current.control_word);
            port_write(0x40, static_cast<std::uint8_t>(current.reload & 0xFF));
            port_write(0x40, static_cast<std::uint8_t>(current.reload >> 8));
        }
        return 0;
    });
    const vpc::Nanos start = pc.clock.now();
    pc.run([] {
        pause_ms(current.ms);
        return 0;
    });
    EXPECT_NEAR(ms(pc.clock.now() - start), c.ms, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Pause,
                         ::testing::Values(PauseCase{"bios_mode3_long", 0, 0, 1500},
                                           PauseCase{"bios_mode3_short", 0, 0, 75},
                                           PauseCase{"bios_mode3_one", 0, 0, 1},
                                           PauseCase{"zero_returns_at_once", 0, 0, 0},
                                           PauseCase{"mode2_after_reprogramming", 0x34, 0, 500},
                                           PauseCase{"mode3_after_reprogramming", 0x36, 0, 80}),
                         [](const ::testing::TestParamInfo<PauseCase>& param) {
                             return std::string(param.param.name);
                         });

// Sees how the pause reads the timer, as a host's pacer would.
struct TimerPollPacer final : vpc::Pacer {
    void polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) override {
        if (port != 0x40) {
            return;
        }
        if (steady_until > now) {
            ++steady;
            last_steady = now;
            longest_moving_run = std::max(longest_moving_run, moving_run);
            moving_run = 0;
            longest_steady_span = std::max(longest_steady_span, steady_until - now);
        } else {
            ++moving_run;
        }
    }
    void blocked(vpc::Nanos, vpc::Nanos) override {}
    long steady = 0;
    long moving_run = 0;
    long longest_moving_run = 0;
    vpc::Nanos last_steady{0};
    vpc::Nanos longest_steady_span{0};
};

// A host can rest through a pause but for its last half cycle of the
// timer: the program waits on the output pin, whose answer holds still,
// and reads the moving count only a few times in a row at each flip (a
// pacer rests on a moving count only after several reads in a row).
TEST(Pause, WaitsOnAnAnswerThatHoldsStillButForTheLastHalfCycle) {
    SimulatedPc pc;
    TimerPollPacer pacer;
    pc.machine.set_pacer(&pacer);
    const vpc::Nanos start = pc.clock.now();
    pc.run([] {
        pause_ms(1500);
        return 0;
    });
    const vpc::Nanos end = pc.clock.now();
    EXPECT_NEAR(ms(end - start), 1500, 1.0);
    EXPECT_GT(pacer.steady, 0);
    EXPECT_LT(ms(end - pacer.last_steady), 32768.0 * 1000 / vpc::Pit::input_hz); // 27.46 ms
    EXPECT_LE(pacer.longest_moving_run, 4);
    // No rest the pacer is offered reaches past the next frame.
    EXPECT_LE(pacer.longest_steady_span,
              vpc::DisplayTiming::retrace_start(1) - vpc::DisplayTiming::retrace_start(0));
}

TEST(Pause, ConvertsMillisecondsToPitClocksExactly) {
    EXPECT_EQ(pit_clocks_for_ms(0), 0u);
    EXPECT_EQ(pit_clocks_for_ms(1000), 1'193'182u);
    EXPECT_EQ(pit_clocks_for_ms(1500), 1'789'773u);
    EXPECT_EQ(pit_clocks_for_ms(65535), 78'195'182u);
}

} // namespace

// The palette fade, save and restore, and the blanking, on the virtual VGA.
#include "screen/screen.h"
#include "support/simulated_pc.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace testing_pc;
using vpc::DacColor;
using vpc::Event;

int fade_program() {
    fade_palette_to_black();
    return 0;
}

int save_blank_restore_program() {
    save_palette();
    fade_palette_to_black();
    blank_text_screen();
    restore_palette();
    return 0;
}

// The DAC as seen at the start of each retrace: before pass n runs, the
// entries show n - 1 passes. (A DAC entry no text colour shows is the
// device's, not the frame's: read from the machine as each frame comes.)
struct FadeWatch : SimulatedPc {
    FadeWatch() {
        machine.on_frame(
            [this](const vpc::Frame&) { at_retrace.push_back(machine.dac().entry(watched)); });
    }
    int watched = 0;
    std::vector<DacColor> at_retrace;
};

TEST(Fade, LowersEveryValueByOneAPassUntilBlack) {
    FadeWatch pc;
    pc.watched = 200;
    pc.machine.dac().set_entry(200, {63, 10, 0});
    pc.run(fade_program);
    // Retrace k shows the entry after k - 1 passes; the first retrace of
    // frame 0 comes before any pass.
    ASSERT_GE(pc.at_retrace.size(), 64u);
    EXPECT_EQ(pc.at_retrace[0], (DacColor{63, 10, 0}));
    EXPECT_EQ(pc.at_retrace[10], (DacColor{53, 0, 0}));
    EXPECT_EQ(pc.at_retrace[63], (DacColor{0, 0, 0}));
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(pc.machine.dac().entry(i), (DacColor{0, 0, 0})) << i;
    }
}

TEST(Fade, BlackStaysBlackAndBrightColoursGoOutLast) {
    FadeWatch pc;
    pc.machine.dac().set_entry(0, {0, 0, 0});
    pc.run(fade_program);
    for (const DacColor& c : pc.at_retrace) {
        EXPECT_EQ(c, (DacColor{0, 0, 0}));
    }
    // White (63) takes all 63 passes, grey (42) 42.
    FadeWatch white;
    white.watched = 63;
    white.run(fade_program);
    EXPECT_EQ(white.at_retrace[62], (DacColor{1, 1, 1}));
    FadeWatch grey;
    grey.watched = 7;
    grey.run(fade_program);
    EXPECT_EQ(grey.at_retrace[41], (DacColor{1, 1, 1}));
    EXPECT_EQ(grey.at_retrace[42], (DacColor{0, 0, 0}));
}

// Every entry of the table, not one watched entry: at the start of each
// retrace, each value is down by the passes so far, and none below 0.
TEST(Fade, EveryEntryGoesDownOneStepAtEachRetrace) {
    SimulatedPc pc;
    std::array<DacColor, 256> start{};
    for (int i = 0; i < 256; ++i) {
        start[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i % 64),
                                              static_cast<std::uint8_t>((i * 5) % 64),
                                              static_cast<std::uint8_t>(63 - i % 64)};
        pc.machine.dac().set_entry(i, start[static_cast<std::size_t>(i)]);
    }
    int retraces = 0;
    int wrong = 0;
    pc.machine.on_frame([&](const vpc::Frame&) {
        const int passes = retraces++;
        const auto down = [&](std::uint8_t v) {
            return static_cast<std::uint8_t>(v > passes ? v - passes : 0);
        };
        for (int i = 0; i < 256 && passes <= 64; ++i) {
            const DacColor was = start[static_cast<std::size_t>(i)];
            const DacColor expected{down(was.red), down(was.green), down(was.blue)};
            if (pc.machine.dac().entry(i) != expected && wrong++ < 5) {
                ADD_FAILURE() << "entry " << i << " after " << passes << " passes";
            }
        }
    });
    pc.run(fade_program);
    EXPECT_GE(retraces, 64);
    EXPECT_EQ(wrong, 0);
}

// Each pass begins as a retrace begins, and makes its DAC accesses with no
// wait among them; the 64 passes span 63 frames.
TEST(Fade, EachPassStartsAtTheStartOfARetraceAndRunsWithoutWaiting) {
    SimulatedPc pc;
    pc.recorder.trace_ports({0x3C7, 0x3C8, 0x3C9, 0x3DA});
    pc.run(fade_program);
    struct Pass {
        vpc::Nanos first;
        vpc::Nanos last;
    };
    std::vector<Pass> passes;
    bool polling = false;
    for (const auto& e : pc.recorder.events()) {
        if (e.address == 0x3DA) {
            polling = true;
            continue;
        }
        if (polling || passes.empty()) {
            passes.push_back({e.at, e.at});
            polling = false;
            // The pass began right after the read that saw the retrace bit.
            const vpc::Nanos start =
                vpc::DisplayTiming::retrace_start(pc.machine.timing().frame_number(e.at));
            EXPECT_GE(e.at, start) << "pass " << passes.size();
            EXPECT_LT(e.at - start, 10us) << "pass " << passes.size();
        }
        passes.back().last = e.at;
    }
    ASSERT_EQ(passes.size(), 64u);
    const double frame_ms = 1000.0 / vpc::DisplayTiming::frame_hz();
    for (const Pass& pass : passes) {
        // The pass's reads and writes take their time (in DOSBox too), but
        // no retrace is waited for inside it.
        EXPECT_LT(ms(pass.last - pass.first), 0.75 * frame_ms) << "a pass waited";
    }
    EXPECT_NEAR(ms(passes.back().first - passes.front().first), 63 * frame_ms, 0.05);
}

// Called in the middle of a retrace, the wait lets that one go and returns
// as the next begins: never in the middle of one.
TEST(Retrace, CalledDuringARetraceReturnsAtTheStartOfTheNext) {
    SimulatedPc pc;
    pc.clock.advance(vpc::DisplayTiming::retrace_start(3) + 20us);
    ASSERT_TRUE(pc.machine.timing().in_vertical_retrace(pc.clock.now()));
    pc.run([] {
        wait_vertical_retrace();
        return 0;
    });
    const vpc::Nanos next = vpc::DisplayTiming::retrace_start(4);
    EXPECT_GE(pc.clock.now(), next);
    EXPECT_LT(pc.clock.now() - next, 10us);
}

TEST(Fade, RestoreBringsBackEveryEntryExactlyIncludingUnusedOnes) {
    SimulatedPc pc;
    std::array<DacColor, 256> before{};
    for (int i = 0; i < 256; ++i) {
        before[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i % 64),
                                               static_cast<std::uint8_t>((i * 7) % 64),
                                               static_cast<std::uint8_t>(63 - i % 64)};
        pc.machine.dac().set_entry(i, before[static_cast<std::size_t>(i)]);
    }
    pc.run(save_blank_restore_program);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(pc.machine.dac().entry(i), before[static_cast<std::size_t>(i)]) << i;
    }
}

TEST(Fade, OnADisplayWithoutRetraceEachWaitGivesUpAfterTwoFrames) {
    SimulatedPc pc(vpc::MachineOptions{.has_retrace = false});
    const vpc::RunResult result = pc.run(fade_program);
    EXPECT_FALSE(result.halted);
    const double per_pass = ms(pc.clock.now()) / 64;
    const double two_frames = 2 * 1000.0 / 70.0;
    // Two frames of waiting, and the pass's own reads and writes on top:
    // less than a frame (9.9 ms on the machine, 12 ms with the simulated
    // clock's bus cycles), so no further wait.
    EXPECT_GE(per_pass, two_frames);
    EXPECT_LT(per_pass, two_frames + 1000.0 / 70.0);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(pc.machine.dac().entry(i), (DacColor{0, 0, 0}));
    }
}

TEST(Blank, FillsTheFirst2000CellsWithInvisibleCellsAndNothingElse) {
    SimulatedPc pc;
    for (std::size_t cell = 0; cell < vpc::TextMemory::cells; ++cell) {
        pc.machine.text().write(cell, static_cast<std::uint16_t>(0x1E41 + cell));
    }
    pc.machine.bios().set_cursor(6, 20);
    pc.run([] { return blank_text_screen(); });
    for (std::size_t cell = 0; cell < vpc::TextMemory::cells; ++cell) {
        const std::uint16_t expected =
            cell < 2000 ? 0x0007 : static_cast<std::uint16_t>(0x1E41 + cell);
        ASSERT_EQ(pc.machine.text().read(cell), expected) << cell;
    }
    EXPECT_EQ(pc.machine.bios().row(), 6);
    EXPECT_EQ(pc.machine.bios().column(), 20);
}

} // namespace

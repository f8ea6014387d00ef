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

// The save has to come before the fade, because afterwards every entry is black and there would be
// nothing left to bring back. The blanking sits between them to show that it does not disturb the
// saved palette.
int save_blank_restore_program() {
    save_palette();
    fade_palette_to_black();
    blank_text_screen();
    restore_palette();
    return 0;
}

// The DAC as seen at the start of each retrace: before pass n runs, the
// entries show n - 1 passes.
struct FadeWatch : SimulatedPc {
    // The callback holds this object's address, so a FadeWatch must stay where it was built. It
    // reads the watched index afresh at each retrace, so a test may choose the entry after
    // construction as long as it does so before the run.
    FadeWatch() {
        machine.on_retrace(
            [this](long long) { at_retrace.push_back(machine.dac().entry(watched)); });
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
    // Index k holds the entry after k passes. At index 10 red is 63 - 10 = 53 and green is 10 - 10
    // = 0, while blue, already 0, stays there instead of wrapping round.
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
    // Nothing sets this entry or entry 7 below, so the test relies on the machine's starting
    // palette holding 63 and 42 there. One pass before black each must show 1: 63 - 62 and 42 -
    // 41.
    white.watched = 63;
    white.run(fade_program);
    EXPECT_EQ(white.at_retrace[62], (DacColor{1, 1, 1}));
    FadeWatch grey;
    grey.watched = 7;
    grey.run(fade_program);
    EXPECT_EQ(grey.at_retrace[41], (DacColor{1, 1, 1}));
    EXPECT_EQ(grey.at_retrace[42], (DacColor{0, 0, 0}));
}

TEST(Fade, EachPassStartsAtTheStartOfARetraceAndMakesItsAccessesInOrder) {
    SimulatedPc pc;
    pc.machine.trace_ports({0x3C7, 0x3C8, 0x3C9, 0x3DA});
    pc.run(fade_program);
    std::vector<std::vector<Event>> passes;
    // Reads of the status port 0x3DA separate the passes. However many polls a wait makes, they
    // only raise this flag, and the first DAC access after them opens a new pass.
    bool polling = false;
    for (const Event& e : pc.machine.events()) {
        if (e.address == 0x3DA) {
            polling = true;
            continue;
        }
        if (polling) {
            passes.emplace_back();
            polling = false;
            // The pass began right after the read that saw the retrace bit.
            const vpc::Nanos start =
                vpc::DisplayTiming::retrace_start(pc.machine.timing().frame_number(e.at));
            EXPECT_GE(e.at, start);
            EXPECT_LT(e.at - start, 10us);
        }
        // A DAC access made before any poll would have no pass to join, and back() on an empty
        // vector is undefined.
        ASSERT_FALSE(passes.empty());
        passes.back().push_back(e);
    }
    ASSERT_EQ(passes.size(), 64u);
    for (const std::vector<Event>& pass : passes) {
        // 256 entries times 8 accesses. The exact size also keeps the indexing below in range:
        // entry 255 uses accesses 2040 to 2047.
        ASSERT_EQ(pass.size(), 2048u);
        for (std::size_t i = 0; i < 256; ++i) {
            const Event* entry = &pass[i * 8];
            // For each entry: set the read index, read red, green and blue, set the write index,
            // write the three back.
            const std::array<std::pair<Event::Kind, std::uint16_t>, 8> order = {{
                {Event::Kind::port_write, 0x3C7},
                {Event::Kind::port_read, 0x3C9},
                {Event::Kind::port_read, 0x3C9},
                {Event::Kind::port_read, 0x3C9},
                {Event::Kind::port_write, 0x3C8},
                {Event::Kind::port_write, 0x3C9},
                {Event::Kind::port_write, 0x3C9},
                {Event::Kind::port_write, 0x3C9},
            }};
            for (std::size_t k = 0; k < order.size(); ++k) {
                ASSERT_EQ(entry[k].kind, order[k].first) << "entry " << i << " access " << k;
                ASSERT_EQ(entry[k].address, order[k].second) << "entry " << i << " access " << k;
            }
            // Both index writes must name the same entry, so that each colour goes back where it
            // was read.
            EXPECT_EQ(entry[0].value, i);
            EXPECT_EQ(entry[4].value, i);
        }
    }
    // One pass a frame: 64 frames at 70.087 Hz.
    const auto first = passes.front().front().at;
    const auto last = passes.back().front().at;
    // 64 passes have 63 gaps between their starts, about 898.9 ms in all.
    EXPECT_NEAR(ms(last - first), 63 * 1000.0 / vpc::DisplayTiming::frame_hz(), 0.05);
}

TEST(Fade, RestoreBringsBackEveryEntryExactlyIncludingUnusedOnes) {
    SimulatedPc pc;
    std::array<DacColor, 256> before{};
    for (int i = 0; i < 256; ++i) {
        // Values stay within the DAC's 0 to 63, and neighbouring entries differ, so a restore
        // shifted by one entry would show. Entry 10, for example, is {10, 6, 53}.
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
    // The clock's whole reading is shared among the 64 passes, so it is taken to start at zero.
    // The expected figure is about 28.57 + 2.1 = 30.67 ms a pass.
    const double per_pass = ms(pc.clock.now()) / 64;
    const double two_frames = 2 * 1000.0 / 70.0;
    EXPECT_NEAR(per_pass, two_frames + 2.1, 0.5); // plus the pass's own 2,048 accesses
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(pc.machine.dac().entry(i), (DacColor{0, 0, 0}));
    }
}

TEST(Blank, FillsTheFirst2000CellsWithInvisibleCellsAndNothingElse) {
    SimulatedPc pc;
    for (std::size_t cell = 0; cell < vpc::TextMemory::cells; ++cell) {
        // Neighbouring cells get different values, so a cell past the first 2000 (80 columns by 25
        // rows) that is overwritten or moved is noticed.
        pc.machine.text().write(cell, static_cast<std::uint16_t>(0x1E41 + cell));
    }
    pc.machine.bios().set_cursor(6, 20);
    pc.run([] { return blank_text_screen(); });
    for (std::size_t cell = 0; cell < vpc::TextMemory::cells; ++cell) {
        // The low byte is the character and the high byte the attribute: character 7 in attribute
        // 0, black on black.
        const std::uint16_t expected =
            cell < 2000 ? 0x0007 : static_cast<std::uint16_t>(0x1E41 + cell);
        ASSERT_EQ(pc.machine.text().read(cell), expected) << cell;
    }
    EXPECT_EQ(pc.machine.bios().row(), 6);
    EXPECT_EQ(pc.machine.bios().column(), 20);
}

} // namespace

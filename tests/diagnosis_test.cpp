// The verdict: the walk round the ring, the generator, the seed.
#include "console/console.h"
#include "show/show.h"
#include "support/simulated_pc.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_pc;

// The first seed whose opening draws are `draws`.
std::optional<std::uint16_t> seed_starting_with(const std::vector<int>& draws) {
    // Tries the seeds upwards and returns the lowest match. The counter is 32 bits wide because a
    // 16-bit one would wrap from FFFFh to 0 and never end the loop.
    for (std::uint32_t seed = 0; seed <= 0xFFFF; ++seed) {
        seed_generator(static_cast<std::uint16_t>(seed));
        bool match = true;
        for (const int draw : draws) {
            // After a mismatch the && stops further draws. That does no harm, as the next seed
            // starts the generator afresh.
            match = match && random_below_11() == draw;
        }
        if (match) {
            return static_cast<std::uint16_t>(seed);
        }
    }
    return std::nullopt;
}

// `draws` are the values the generator must open with, `verdict` the ring position where the walk
// then stops.
struct WalkCase {
    const char* name;
    std::vector<int> draws;
    int verdict;
    friend void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

// Looks up a real seed for the wanted draws, then runs the walk from it. For {1, 0, 2}: 1 misses
// position 0, 0 misses position 1, and 2 hits position 2.
TEST_P(Walk, ComparesEachFreshDrawWithTheCurrentPositionOnly) {
    const WalkCase& c = GetParam();
    const std::optional<std::uint16_t> seed = seed_starting_with(c.draws);
    // Stops here if no seed fits, since the next line dereferences the optional.
    ASSERT_TRUE(seed) << "no seed opens with these draws";
    EXPECT_EQ(verdict_for_seed(*seed), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Draws, Walk,
                         ::testing::Values(WalkCase{"first_draw_zero_hits_at_once", {0}, 0},
                                           // 3 misses position 0; a fresh 1 then hits position 1.
                                           WalkCase{"miss_then_hit_next", {3, 1}, 1},
                                           // A draw of 1 at position 0 is not kept for position 1.
                                           WalkCase{"misses_are_not_reused", {1, 0, 2}, 2},
                                           WalkCase{"a_hit_further_on", {5, 5, 2}, 2}),
                         [](const ::testing::TestParamInfo<WalkCase>& param) {
                             return std::string(param.param.name);
                         });

// Takes 64 draws, seeds again with the same value and expects the same 64. The seeds include both
// ends of the 16-bit range, and each draw must fit in 15 bits.
TEST(Generator, StaysInRangeAndRepeatsForTheSameSeed) {
    for (const std::uint16_t seed : std::array<std::uint16_t, 4>{0, 1, 0x7FFF, 0xFFFF}) {
        seed_generator(seed);
        std::array<std::uint16_t, 64> first{};
        for (auto& v : first) {
            v = next_random();
            ASSERT_LE(v, 32767);
        }
        seed_generator(seed);
        for (const std::uint16_t v : first) {
            ASSERT_EQ(next_random(), v);
        }
    }
}

// Counts all 32768 draws. 11 x 2978 = 32758 leaves 10 over, so ten values get 2979. The largest
// product, 32767 x 11 = 360437, doesn't fit in 16 bits, hence the 32-bit counter.
TEST(Generator, ScalesDrawsToElevenValuesInThirtyTwoBits) {
    // d x 11 / 32768: the value 10 gets one generator value fewer.
    std::array<int, 11> share{};
    for (std::uint32_t d = 0; d < 32768; ++d) {
        ++share[(d * 11) >> 15];
    }
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(share[static_cast<std::size_t>(k)], 2979) << k;
    }
    EXPECT_EQ(share[10], 2978);
}

// Over every seed the walk ends, and the verdicts come up as often as the
// walk's chances say (chi-square, 10 degrees of freedom, 1 %).
TEST(Verdicts, OverAllSeedsFollowTheRingsChances) {
    std::array<double, 11> seen{};
    for (std::uint32_t seed = 0; seed <= 0xFFFF; ++seed) {
        const int v = verdict_for_seed(static_cast<std::uint16_t>(seed));
        // Both bounds are asserted before the verdict is used as an index into `seen`.
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 11);
        ++seen[static_cast<std::size_t>(v)];
    }
    std::array<double, 11> p{};
    for (int k = 0; k < 11; ++k) {
        p[static_cast<std::size_t>(k)] = (k < 10 ? 2979.0 : 2978.0) / 32768.0;
    }
    // The chance that a full round of the ring passes without a hit, about 0.35.
    double miss_all = 1;
    for (const double pk : p) {
        miss_all *= 1 - pk;
    }
    double chi_square = 0;
    double reach = 1;
    for (std::size_t k = 0; k < 11; ++k) {
        // p[k] x reach is the chance of stopping at k in the first round. Dividing by 1 - miss_all
        // adds the later rounds, a geometric series. For k = 0: 0.0909 / 0.6495 = 0.14.
        const double chance = p[k] * reach / (1 - miss_all);
        // Updated only after use, so that `reach` covers just the misses before position k.
        reach *= 1 - p[k];
        const double expected = chance * 65536;
        chi_square += (seen[k] - expected) * (seen[k] - expected) / expected;
    }
    EXPECT_LT(chi_square, 23.209);
    // Position 10 is reached only after ten misses, so position 0 should come up about 2.6 times
    // as often.
    EXPECT_GT(seen[0], seen[10] * 2);
    // The table's own figures, to two decimals.
    EXPECT_NEAR(p[0] / (1 - miss_all) * 100, 14.00, 0.005);
}

// The limit keeps the last column free: a full row of 80 would wrap before its line feed and leave
// an empty row.
TEST(Verdicts, EveryDoctorsLineFitsIn79Columns) {
    for (const char* verdict : verdicts) {
        // The 1 taken off is the verdict's closing line feed, which takes no column.
        const std::size_t columns = std::strlen(doctor_prefix) + std::strlen(verdict) - 1;
        EXPECT_LE(columns, 79u) << verdict;
    }
    // Verdict 3 fills the limit exactly, so a longer lead-in breaks this test at once.
    EXPECT_EQ(std::strlen(doctor_prefix) + std::strlen(verdicts[3]) - 1, 79u);
}

// Starts on row 23 counted from 0, the 24th. The verdict's line feed must then leave the cursor at
// the start of the last row, with no scroll.
TEST(Verdicts, TheLeadInAndTheVerdictShareRowTwentyFour) {
    SimulatedPc pc;
    pc.machine.bios().set_cursor(23, 0);
    pc.run([] {
        console_start();
        // draw_verdict goes on from the generator's current state, so this seed lets the test work
        // out the same verdict with verdict_for_seed(3).
        seed_generator(3);
        console_write(doctor_prefix);
        draw_verdict();
        console_finish();
        return 0;
    });
    const std::string row = pc.row_text(23);
    EXPECT_TRUE(row.starts_with(std::string(doctor_prefix) + verdicts[verdict_for_seed(3)][0]));
    EXPECT_EQ(pc.machine.bios().row(), 24);
    EXPECT_EQ(pc.machine.bios().column(), 0);
}

struct CalendarCase {
    DosDateTime when;
    std::uint32_t seconds;
    friend void PrintTo(const CalendarCase& c, std::ostream* os) { *os << c.seconds; }
};

class Calendar : public ::testing::TestWithParam<CalendarCase> {};

TEST_P(Calendar, CountsSecondsSince1970) {
    EXPECT_EQ(calendar_seconds(GetParam().when), GetParam().seconds);
}

// 2000 has a 29 February: its noon lies 43,200 seconds before 1 March. 2100 has none, which the
// count for its 1 March takes in. The last date is the largest second that 32 bits hold.
INSTANTIATE_TEST_SUITE_P(Dates, Calendar,
                         ::testing::Values(CalendarCase{{1980, 1, 1, 0, 0, 0}, 315'532'800u},
                                           CalendarCase{{2000, 2, 29, 12, 0, 0}, 951'825'600u},
                                           CalendarCase{{2000, 3, 1, 0, 0, 0}, 951'868'800u},
                                           CalendarCase{{2026, 12, 22, 17, 13, 58}, 1'797'959'638u},
                                           CalendarCase{{2100, 3, 1, 0, 0, 0}, 4'107'542'400u},
                                           CalendarCase{{2106, 2, 7, 6, 28, 15}, 4'294'967'295u}));

// Compares first draws instead of seeds: for this second the low 16 bits are 45014, and seeding
// with them by hand must give the same draw.
TEST(SeedRandom, UsesTheLow16BitsOfTheClockSecond) {
    SimulatedPc pc;
    pc.machine.dos().set_local_time_at_power_on(1'797'959'638); // 2026-12-22 17:13:58
    static std::uint16_t after_clock;
    pc.run([] {
        seed_random();
        // Kept in a static before the test seeds the generator again, which would lose it.
        after_clock = next_random();
        return 0;
    });
    seed_generator(static_cast<std::uint16_t>(1'797'959'638u & 0xFFFF));
    EXPECT_EQ(next_random(), after_clock);
}

} // namespace

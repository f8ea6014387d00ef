// The verdict: the walk round the ring, the generator, the seed.
#include "console/console.h"
#include "show/show.h"
#include "support/simulated_pc.h"

#include <array>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testing_pc;

// Seeds, draws and verdicts as an independent model of the documented
// generator computes them (xorshift32 seeded through the 32-bit mix, written
// afresh in Python): the program's own walk is not its own oracle.
struct WalkCase {
    const char* name;
    std::uint16_t seed;
    std::vector<int> draws; // the opening draws of random_below_11
    const char* verdict;    // what the doctor then says
    friend void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }
};

// What draw_verdict writes after `seed`, as the console sends it.
std::string verdict_written_for(std::uint16_t seed) {
    SimulatedPc pc;
    static std::uint16_t current;
    current = seed;
    pc.run([] {
        console_start();
        seed_generator(current);
        draw_verdict();
        console_finish();
        return 0;
    });
    return pc.written();
}

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, ComparesEachFreshDrawWithTheCurrentPositionOnly) {
    const WalkCase& c = GetParam();
    seed_generator(c.seed);
    for (std::size_t i = 0; i < c.draws.size(); ++i) {
        ASSERT_EQ(random_below_11(), c.draws[i]) << "draw " << i << " of seed " << c.seed;
    }
    EXPECT_EQ(verdict_written_for(c.seed), std::string(c.verdict) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Draws, Walk,
    ::testing::Values(
        WalkCase{"first_draw_zero_hits_at_once", 33, {0}, "dont worry about it"},
        // 3 misses position 0; a fresh 1 then hits position 1.
        WalkCase{"miss_then_hit_next", 13, {3, 1}, "don't worry too much"},
        // A draw of 1 at position 0 is not kept for position 1.
        WalkCase{"misses_are_not_reused", 1387, {1, 0, 2}, "watch out, but I think you're safe"},
        WalkCase{"a_hit_further_on", 387, {5, 5, 2}, "watch out, but I think you're safe"},
        // 128 draws: round the ring eleven times and more.
        WalkCase{"round_the_ring_many_times",
                 3420,
                 {1, 5, 8, 1, 5, 7, 0, 3, 1, 2, 0, 9},
                 "hmmm its not looking good for you"}),
    [](const ::testing::TestParamInfo<WalkCase>& param) { return std::string(param.param.name); });

TEST(Walk, TakesOneFreshDrawPerPositionAndNoMore) {
    // Seed 3420 hits at its 128th draw; its 129th value is 2123.
    SimulatedPc pc;
    static std::uint16_t after_walk;
    pc.run([] {
        console_start();
        seed_generator(3420);
        draw_verdict();
        after_walk = next_random();
        console_finish();
        return 0;
    });
    EXPECT_EQ(after_walk, 2123);
}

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

TEST(Generator, GivesTheDocumentedSequence) {
    seed_generator(0);
    EXPECT_EQ(next_random(), 7109);
    EXPECT_EQ(next_random(), 29569);
    EXPECT_EQ(next_random(), 7812);
    seed_generator(0xFFFF);
    EXPECT_EQ(next_random(), 22152);
    EXPECT_EQ(next_random(), 31450);
    EXPECT_EQ(next_random(), 8391);
}

// Draws of the generator on either side of the steps of d x 11 / 32768; the
// product of any draw from 5958 up needs more than 16 bits.
struct ScaleCase {
    std::uint16_t seed;
    int skipped; // draws taken before this one
    std::uint16_t value;
    int scaled;
    friend void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.value; }
};

class Scale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(Scale, MapsTheNextValueOntoZeroToTen) {
    const ScaleCase& c = GetParam();
    seed_generator(c.seed);
    for (int i = 0; i < c.skipped; ++i) {
        next_random();
    }
    const std::uint16_t value = next_random();
    ASSERT_EQ(value, c.value) << "the model and the generator differ";
    seed_generator(c.seed);
    for (int i = 0; i < c.skipped; ++i) {
        next_random();
    }
    EXPECT_EQ(random_below_11(), c.scaled);
}

INSTANTIATE_TEST_SUITE_P(Steps, Scale,
                         ::testing::Values(ScaleCase{225, 23, 0, 0}, ScaleCase{1171, 23, 2978, 0},
                                           ScaleCase{48, 4, 2979, 1}, ScaleCase{54, 14, 5957, 1},
                                           ScaleCase{155, 11, 5958, 2}, ScaleCase{551, 7, 29789, 9},
                                           ScaleCase{446, 33, 29790, 10},
                                           ScaleCase{827, 3, 32767, 10}),
                         [](const ::testing::TestParamInfo<ScaleCase>& param) {
                             return "value_" + std::to_string(param.param.value);
                         });

// Over every seed the walk ends, and the verdicts come up as often as the
// table of chances says (chi-square, 10 degrees of freedom, 1 %).
TEST(Verdicts, OverAllSeedsFollowTheTablesChances) {
    constexpr std::array<double, 11> percent = {14.00, 12.72, 11.57, 10.52, 9.56, 8.69,
                                                7.90,  7.18,  6.53,  5.94,  5.39};
    std::array<double, 11> seen{};
    for (std::uint32_t seed = 0; seed <= 0xFFFF; ++seed) {
        const int v = verdict_for_seed(static_cast<std::uint16_t>(seed));
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 11);
        ++seen[static_cast<std::size_t>(v)];
    }
    double chi_square = 0;
    for (std::size_t k = 0; k < 11; ++k) {
        const double expected = percent[k] / 100 * 65536;
        chi_square += (seen[k] - expected) * (seen[k] - expected) / expected;
    }
    EXPECT_LT(chi_square, 23.209);
    EXPECT_GT(seen[0], seen[10] * 2) << "the first verdict is not the likeliest by far";
}

// One seed for each verdict, and the doctor's whole line as it must stand.
struct LineCase {
    std::uint16_t seed;
    const char* verdict;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.verdict; }
};

class DoctorsLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(DoctorsLine, StandsOnRowTwentyFourWithoutWrapping) {
    SimulatedPc pc;
    pc.machine.bios().set_cursor(23, 0);
    static std::uint16_t current;
    current = GetParam().seed;
    pc.run([] {
        console_start();
        seed_generator(current);
        console_write(doctor_prefix);
        draw_verdict();
        console_finish();
        return 0;
    });
    std::string row = pc.row_text(23);
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_EQ(row, std::string("The doctor at vusk research says : ") + GetParam().verdict);
    EXPECT_EQ(pc.row_text(24), std::string(80, ' ')) << "the line wrapped";
    EXPECT_EQ(pc.machine.bios().row(), 24);
    EXPECT_EQ(pc.machine.bios().column(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EachVerdict, DoctorsLine,
    ::testing::Values(LineCase{19, "dont worry about it"}, LineCase{4, "don't worry too much"},
                      LineCase{0, "watch out, but I think you're safe"},
                      // The longest line: 79 columns.
                      LineCase{21, "It's possible, but I don't think you have it"},
                      LineCase{16, "I can't decide, test again"},
                      LineCase{1, "theres a 50 percent chance you have it"},
                      LineCase{3, "hmmm its not looking good for you"},
                      LineCase{12, "have you been feeling alright lately?"},
                      LineCase{6, "I hope you have your will written"},
                      LineCase{10, "time to tell your family and friends"},
                      LineCase{24, "oh no! you have one week to live"}),
    [](const ::testing::TestParamInfo<LineCase>& param) {
        return "position_" + std::to_string(param.index);
    });

struct CalendarCase {
    const char* name;
    DosDateTime when;
    std::uint32_t seconds;
    friend void PrintTo(const CalendarCase& c, std::ostream* os) { *os << c.name; }
};

class Calendar : public ::testing::TestWithParam<CalendarCase> {};

TEST_P(Calendar, CountsSecondsSince1970) {
    EXPECT_EQ(calendar_seconds(GetParam().when), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, Calendar,
    ::testing::Values(CalendarCase{"dos_epoch", {1980, 1, 1, 0, 0, 0}, 315'532'800u},
                      CalendarCase{"leap_day", {2000, 2, 29, 12, 0, 0}, 951'825'600u},
                      CalendarCase{"after_a_leap_day", {2000, 3, 1, 0, 0, 0}, 951'868'800u},
                      CalendarCase{"recent", {2026, 12, 22, 17, 13, 58}, 1'797'959'638u},
                      CalendarCase{
                          "century_without_leap_day", {2100, 3, 1, 0, 0, 0}, 4'107'542'400u},
                      CalendarCase{"last_32_bit_second", {2106, 2, 7, 6, 28, 15}, 4'294'967'295u}),
    [](const ::testing::TestParamInfo<CalendarCase>& param) {
        return std::string(param.param.name);
    });

TEST(SeedRandom, UsesTheLow16BitsOfTheClockSecond) {
    SimulatedPc pc;
    pc.machine.dos().set_local_time_at_power_on(1'797'959'638); // 2026-12-22 17:13:58
    static std::uint16_t after_clock;
    pc.run([] {
        seed_random();
        after_clock = next_random();
        return 0;
    });
    // 1,797,959,638 & 0xFFFF is seed 45014, whose first value is 6282.
    EXPECT_EQ(after_clock, 6282);
}

} // namespace

// The terminal's colours as a monitor of the DAC: each slot follows its own
// text colour's entry, and only reported colours are changed and put back.
#include "monitor/colour_following.h"
#include "terminal/palette.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

using namespace monitor;

std::uint16_t six_to_sixteen(int v) { return static_cast<std::uint16_t>(v * 65535 / 63); }
int sixteen_to_six(std::uint16_t v) { return (v * 63 + 32767) / 65535; }

std::array<vpc::DacColor, 16> power_on_text_dac() {
    return vpc::text_palette(vpc::AttributeController{}, vpc::VgaDac{});
}

// The DAC's text entries after `passes` of a fade: each component one step
// lower a pass, down to zero.
std::array<vpc::DacColor, 16> faded(int passes) {
    std::array<vpc::DacColor, 16> dac = power_on_text_dac();
    const auto down = [passes](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::max(0, int{v} - passes));
    };
    for (vpc::DacColor& c : dac) {
        c = {down(c.red), down(c.green), down(c.blue)};
    }
    return dac;
}

TEST(Lower, GoesOutAsADacEntryDoes) {
    const Rgb16 colour{six_to_sixteen(63), six_to_sixteen(10), 0};
    const Rgb16 after_10 = lower(colour, 10);
    EXPECT_EQ(sixteen_to_six(after_10.red), 53);
    EXPECT_EQ(after_10.green, 0);
    EXPECT_EQ(sixteen_to_six(lower(colour, 62).red), 1) << "63 goes out only at the 63rd step";
    EXPECT_EQ(lower(colour, 63), (Rgb16{0, 0, 0}));
    EXPECT_EQ(lower(colour, 0), colour);
}

struct FollowCase {
    const char* name;
    vpc::DacColor start;
    vpc::DacColor now;
    Rgb16 user;
    Rgb16 shown;
};

class FollowEntry : public testing::TestWithParam<FollowCase> {};

TEST_P(FollowEntry, ShowsTheUsersColourAsTheEntryShowsItsOwn) {
    const FollowCase& c = GetParam();
    EXPECT_EQ(follow_entry(c.user, c.start, c.now), c.shown);
}

constexpr Rgb16 white{0xFFFF, 0xFFFF, 0xFFFF};
constexpr Rgb16 beige{0xF0F0, 0xE0E0, 0xC0C0};
// White with 62, 31 and 1 of its 63 steps left: 0xFFFF times 62/63, 31/63
// and 1/63, rounded down.
constexpr Rgb16 white_62_of_63{0xFBEE, 0xFBEE, 0xFBEE};
constexpr Rgb16 white_31_of_63{0x7DF7, 0x7DF7, 0x7DF7};
constexpr Rgb16 white_1_of_63{0x0410, 0x0410, 0x0410};

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowEntry,
    testing::Values(
        FollowCase{"unchanged_is_the_users_own", {42, 42, 42}, {42, 42, 42}, beige, beige},
        FollowCase{"out_when_the_entry_is_out", {42, 42, 42}, {0, 0, 0}, beige, {0, 0, 0}},
        FollowCase{
            "half_way_down_is_half_as_bright", {42, 42, 42}, {21, 21, 21}, white, white_31_of_63},
        FollowCase{"a_black_entry_left_black_keeps_the_users", {0, 0, 0}, {0, 0, 0}, white, white},
        FollowCase{"brighter_than_at_start_is_the_entrys_own",
                   {0, 0, 0},
                   {63, 0, 0},
                   white,
                   {0xFFFF, 0, 0}}),
    [](const testing::TestParamInfo<FollowCase>& c) { return c.param.name; });

UserColours every_colour_reported() {
    UserColours user;
    for (std::size_t i = 0; i < 16; ++i) {
        user.palette[i] = Rgb16{six_to_sixteen(40), six_to_sixteen(40), six_to_sixteen(40)};
    }
    user.foreground = beige;
    user.background = white; // a light terminal
    return user;
}

TEST(FollowedSlots, OneChangedEntryChangesOnlyTheSlotsThatShowIt) {
    const UserColours user = every_colour_reported();
    std::array<vpc::DacColor, 16> now = power_on_text_dac();
    now[1] = {0, 0, 10}; // PC blue, dimmed
    const SlotColours wanted = followed_slots(user, power_on_text_dac(), now);
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        // PC blue is the terminal's colour 4 (ANSI order).
        EXPECT_EQ(wanted[slot].has_value(), slot == 4) << "slot " << slot;
    }
}

TEST(FollowedSlots, TheDefaultsFollowTheConsolesGreyAndTheWholeFade) {
    const UserColours user = every_colour_reported();
    const SlotColours wanted = followed_slots(user, power_on_text_dac(), faded(63));
    EXPECT_EQ(wanted[foreground_slot], (Rgb16{0, 0, 0})) << "grey went out";
    EXPECT_EQ(wanted[background_slot], (Rgb16{0, 0, 0}))
        << "a light background goes out with the screen";
    for (std::size_t slot = 1; slot < 16; ++slot) {
        EXPECT_EQ(wanted[slot], (Rgb16{0, 0, 0})) << "slot " << slot;
    }
}

struct BlackEntryCase {
    const char* name;
    std::array<vpc::DacColor, 16> now;
    std::optional<Rgb16> background; // what the white background shows
};

class BlackEntry : public testing::TestWithParam<BlackEntryCase> {};

TEST_P(BlackEntry, FollowsOnlyAFadeOfTheWholePalette) {
    const BlackEntryCase& c = GetParam();
    const SlotColours wanted = followed_slots(every_colour_reported(), power_on_text_dac(), c.now);
    EXPECT_EQ(wanted[background_slot], c.background);
    const SlotColours kept =
        followed_slots(every_colour_reported(), power_on_text_dac(), c.now, BlackSlots::keep);
    EXPECT_FALSE(kept[background_slot]) << "asked to keep it, black keeps the user's colour";
}

std::array<vpc::DacColor, 16> faded_but_one(int passes) {
    std::array<vpc::DacColor, 16> dac = faded(passes);
    dac[4] = power_on_text_dac()[4]; // red left as it was
    return dac;
}

std::array<vpc::DacColor, 16> only_white_lowered() {
    std::array<vpc::DacColor, 16> dac = power_on_text_dac();
    dac[15] = {20, 20, 20};
    return dac;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlackEntry,
    testing::Values(BlackEntryCase{"unchanged_palette", power_on_text_dac(), std::nullopt},
                    BlackEntryCase{"first_pass_of_a_fade", faded(1), white_62_of_63},
                    // The brightest entries (63) lost 32 of their 63 steps.
                    BlackEntryCase{"half_way", faded(32), white_31_of_63},
                    BlackEntryCase{"one_pass_before_the_end", faded(62), white_1_of_63},
                    BlackEntryCase{"a_fade_that_leaves_one_entry", faded_but_one(20), std::nullopt},
                    BlackEntryCase{"one_entry_lowered", only_white_lowered(), std::nullopt}),
    [](const testing::TestParamInfo<BlackEntryCase>& c) { return c.param.name; });

TEST(FollowedSlots, AColourNeverReportedIsNeverGuessed) {
    const SlotColours wanted = followed_slots(UserColours{}, power_on_text_dac(), faded(20));
    for (const auto& slot : wanted) {
        EXPECT_FALSE(slot);
    }
}

std::size_t osc_count(const std::string& bytes) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find("\x1b]"); at != std::string::npos;
         at = bytes.find("\x1b]", at + 1)) {
        ++n;
    }
    return n;
}

TEST(TerminalPalette, SendsOnlyChangesAndPutsBackTheReportedValues) {
    UserColours user;
    user.palette[4] = Rgb16{0x1234, 0x5678, 0x9ABC};
    user.background = Rgb16{0x1010, 0x2020, 0x3030};
    TerminalPalette palette(PaletteProtocol::osc);
    palette.learn(user);
    std::string out;
    palette.show(SlotColours{}, out);
    EXPECT_EQ(out, "") << "nothing changed, nothing to send";
    EXPECT_EQ(palette.restore_bytes(), "");

    SlotColours wanted{};
    wanted[4] = Rgb16{0x0900, 0x2b00, 0x4d00};
    wanted[7] = Rgb16{0x1000, 0x1000, 0x1000}; // never reported: never sent
    palette.show(wanted, out);
    EXPECT_EQ(out, "\x1b]4;4;rgb:09/2b/4d\x1b\\\x1b[0m") << "xterm repaints after a non-OSC";
    out.clear();
    palette.show(wanted, out);
    EXPECT_EQ(out, "");

    const std::string restore = palette.restore_bytes();
    EXPECT_EQ(restore, "\x1b]4;4;rgb:1234/5678/9abc\x1b\\\x1b[0m")
        << "no reset (OSC 104/110/111) a terminal might ignore";
    palette.show(SlotColours{}, out);
    EXPECT_EQ(out, restore) << "the fade's way back is what an exit sends";
    EXPECT_FALSE(palette.changed());
}

// A terminal whose colours are the VGA's own.
UserColours vga_colours() {
    UserColours user;
    const std::array<vpc::DacColor, 16> dac = power_on_text_dac();
    for (std::size_t slot = 0; slot < 16; ++slot) {
        const vpc::DacColor c = dac[static_cast<std::size_t>(text_colour_of_slot(slot))];
        user.palette[slot] =
            Rgb16{six_to_sixteen(c.red), six_to_sixteen(c.green), six_to_sixteen(c.blue)};
    }
    user.foreground = user.palette[7];
    user.background = user.palette[0];
    return user;
}

TEST(TerminalPalette, BlackSlotsStopCostingBytes) {
    TerminalPalette palette(PaletteProtocol::osc);
    palette.learn(vga_colours());
    const std::array<vpc::DacColor, 16> start = power_on_text_dac();
    std::string first;
    palette.show(followed_slots(palette.user(), start, faded(1)), first);
    EXPECT_EQ(osc_count(first), 16u) << "all but black and the background, which follows black";
    std::string late;
    palette.show(followed_slots(palette.user(), start, faded(62)), late);
    std::string last;
    palette.show(followed_slots(palette.user(), start, faded(63)), last);
    // Only the colours whose entry had a full component were still lit.
    EXPECT_EQ(osc_count(last), 7u);
}

TEST(TerminalPalette, LinuxConsoleHasItsOwnSequences) {
    TerminalPalette palette(PaletteProtocol::linux_console);
    palette.learn(every_colour_reported());
    std::string out;
    palette.show(followed_slots(palette.user(), power_on_text_dac(), faded(10)), out);
    EXPECT_NE(out.find("\x1b]P7"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]4;"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]10;"), std::string::npos);
    EXPECT_NE(palette.restore_bytes().find("\x1b]P7a2a2a2"), std::string::npos)
        << palette.restore_bytes();
}

TEST(TerminalPalette, NoneSendsNothing) {
    TerminalPalette palette(PaletteProtocol::none);
    palette.learn(every_colour_reported());
    std::string out;
    palette.show(followed_slots(palette.user(), power_on_text_dac(), faded(10)), out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(palette.restore_bytes(), "");
}

} // namespace
} // namespace terminal

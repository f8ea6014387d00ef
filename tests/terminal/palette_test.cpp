// The terminal's colours as a monitor of the DAC: each slot follows its own
// text colour's entry, and only reported colours are changed and put back.
#include "monitor/colour_following.h"
#include "terminal/capabilities.h"
#include "terminal/palette.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

using namespace monitor;

// Widens a 6-bit DAC component (0 to 63) to 16 bits, rounding down: 42 gives 43690, 0xAAAA. The
// largest product, 63 * 65535, fits an int. The code under test may widen otherwise:
// towards_background is expected to show an entry of 20 as 0x5151, where this gives 0x5144.
std::uint16_t six_to_sixteen(int v) { return static_cast<std::uint16_t>(v * 65535 / 63); }
// Adding half of the divisor rounds to the nearest step, which undoes the rounding down above: 53
// widens to 55132, and a plain division would bring that back as 52.
int sixteen_to_six(std::uint16_t v) { return (v * 63 + 32767) / 65535; }

// The sixteen entries as a freshly built attribute controller and DAC give them. They are indexed
// by text colour, not by terminal slot: blue is 1 here and 4 in the terminal.
std::array<vpc::DacColor, 16> power_on_text_dac() {
    return vpc::text_palette(vpc::AttributeController{}, vpc::VgaDac{});
}

// The DAC's text entries after `passes` of a fade: each component one step
// lower a pass, down to zero.
std::array<vpc::DacColor, 16> faded(int passes) {
    std::array<vpc::DacColor, 16> dac = power_on_text_dac();
    // The subtraction is done in int so that it can go below zero and be held at 0. 42 after 62
    // passes is -20, which would wrap to 236 if it were narrowed first.
    const auto down = [passes](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::max(0, int{v} - passes));
    };
    for (vpc::DacColor& c : dac) {
        c = {down(c.red), down(c.green), down(c.blue)};
    }
    return dac;
}

// The steps are subtracted, not scaled: after 10 of them 63 is at 53 while 10 is already out, and
// a component at 0 stays there.
TEST(Lower, GoesOutAsADacEntryDoes) {
    const Rgb16 colour{six_to_sixteen(63), six_to_sixteen(10), 0};
    const Rgb16 after_10 = lower(colour, 10);
    EXPECT_EQ(sixteen_to_six(after_10.red), 53);
    EXPECT_EQ(after_10.green, 0);
    EXPECT_EQ(sixteen_to_six(lower(colour, 62).red), 1) << "63 goes out only at the 63rd step";
    EXPECT_EQ(lower(colour, 63), (Rgb16{0, 0, 0}));
    EXPECT_EQ(lower(colour, 0), colour);
}

// One entry's way from start to now, with the terminal's own colour for that entry and the colour
// expected on the screen.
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
// Its three components differ, so a result with red, green and blue mixed up cannot pass for it.
constexpr Rgb16 beige{0xF0F0, 0xE0E0, 0xC0C0};
// White with 62, 31 and 1 of its 63 steps left: 0xFFFF times 62/63, 31/63
// and 1/63, rounded down.
constexpr Rgb16 white_62_of_63{0xFBEE, 0xFBEE, 0xFBEE};
constexpr Rgb16 white_31_of_63{0x7DF7, 0x7DF7, 0x7DF7};
constexpr Rgb16 white_1_of_63{0x0410, 0x0410, 0x0410};

// The light left is counted in whole steps of 63: 21 of 42 is 31.5 steps, so the half-way case
// expects 31/63 of white (0x7DF7) and not 0x7FFF. An entry that starts black gives no ratio to
// scale by, so it keeps the user's colour while it stays black and shows its own once it is lit.
// The names become parts of the test names, so they must be unique and hold only letters, digits
// and underscores.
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
        // The same grey in each slot, so that differences between slots come from their entries
        // alone. 40 widens to 41609, 0xA289, whose high byte is the a2 that the Linux console test
        // looks for.
        user.palette[i] = Rgb16{six_to_sixteen(40), six_to_sixteen(40), six_to_sixteen(40)};
    }
    user.foreground = beige;
    // White makes a fade visible in the background slot; a black background would look the same
    // before and after it.
    user.background = white; // a light terminal
    return user;
}

TEST(FollowedSlots, OneChangedEntryChangesOnlyTheSlotsThatShowIt) {
    const UserColours user = every_colour_reported();
    std::array<vpc::DacColor, 16> now = power_on_text_dac();
    now[1] = {0, 0, 10}; // PC blue, dimmed
    const SlotColours wanted = followed_slots(user, power_on_text_dac(), now);
    // An empty slot means that the user's colour stays as it is. The index written above is text
    // colour 1, while the slot expected to hold a value is 4, so this also checks the mapping
    // between the two orders.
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
    // Slot 0 is not part of this loop: its entry is black from the start and has no light of its
    // own to lose.
    for (std::size_t slot = 1; slot < 16; ++slot) {
        EXPECT_EQ(wanted[slot], (Rgb16{0, 0, 0})) << "slot " << slot;
    }
}

// A palette state and what it does to the background slot; nullopt means that the slot is left
// alone.
struct BlackEntryCase {
    const char* name;
    std::array<vpc::DacColor, 16> now;
    std::optional<Rgb16> background; // what the white background shows
};

class BlackEntry : public testing::TestWithParam<BlackEntryCase> {};

// The black entry is (0, 0, 0) before, during and after a fade, so its own value cannot tell how
// far the fade has gone. That has to come from the other entries, and only when all of them that
// are lit have gone down.
TEST_P(BlackEntry, FollowsOnlyAFadeOfTheWholePalette) {
    const BlackEntryCase& c = GetParam();
    const SlotColours wanted = followed_slots(every_colour_reported(), power_on_text_dac(), c.now);
    EXPECT_EQ(wanted[background_slot], c.background);
    // The same palette with BlackSlots::keep: the slot must stay empty in each case, even where
    // the default mode fades it.
    const SlotColours kept =
        followed_slots(every_colour_reported(), power_on_text_dac(), c.now, BlackSlots::keep);
    EXPECT_FALSE(kept[background_slot]) << "asked to keep it, black keeps the user's colour";
}

std::array<vpc::DacColor, 16> faded_but_one(int passes) {
    std::array<vpc::DacColor, 16> dac = faded(passes);
    // Index 4 is a text colour, red, and not the terminal's slot 4, which is blue. One lit entry
    // at its old value is enough for the change not to count as a fade of the whole palette.
    dac[4] = power_on_text_dac()[4]; // red left as it was
    return dac;
}

std::array<vpc::DacColor, 16> only_white_lowered() {
    std::array<vpc::DacColor, 16> dac = power_on_text_dac();
    dac[15] = {20, 20, 20};
    return dac;
}

// The brightest entries set the measure. After 32 passes 63 is at 31, so white shows 31/63,
// although an entry of 42 is down to 10. After 62 passes the entries of 42 are out, yet the
// background still has the last 1/63 of its light.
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

// With nothing reported there is no colour to scale and none to put back later, so even a fade of
// the whole palette must leave each slot empty.
TEST(FollowedSlots, AColourNeverReportedIsNeverGuessed) {
    const SlotColours wanted = followed_slots(UserColours{}, power_on_text_dac(), faded(20));
    for (const auto& slot : wanted) {
        EXPECT_FALSE(slot);
    }
}

// Counts the sequences that open with ESC ]. Their terminator, ESC \, does not match, so each
// colour set counts once.
std::size_t osc_count(const std::string& bytes) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find("\x1b]"); at != std::string::npos;
         at = bytes.find("\x1b]", at + 1)) {
        ++n;
    }
    return n;
}

// Where the palette cannot follow, a cell's colour steps from where it is
// shown towards the window's background with its entry: konsole's grey
// background (#232627) is where the letters end, not black beyond it.
TEST(TowardsBackground, StepsWithTheEntryAndStopsAtTheBackground) {
    const Rgb16 grey{0x2323, 0x2626, 0x2727};
    const vpc::DacColor bright{63, 63, 63};
    // No change: the colour as it is shown, no jump.
    EXPECT_EQ(towards_background(white, grey, bright, bright), white);
    // One step of 63: 1/63 of the way, each component from where it is to
    // the background's (red 56540 * 62 / 63 above 0x2323, green 55769,
    // blue 55512).
    EXPECT_EQ(towards_background(white, grey, bright, {62, 62, 62}),
              (Rgb16{0xFC7D, 0xFC89, 0xFC8D}));
    // Half way, and out: the background exactly, for the last step too.
    const Rgb16 half = towards_background(white, grey, bright, {31, 31, 31});
    // One unit of tolerance leaves the direction of rounding open: 56540 * 31 / 63 is not a whole
    // number.
    EXPECT_NEAR(half.red, 0x2323 + 56540 * 31 / 63, 1);
    EXPECT_EQ(towards_background(white, grey, bright, {1, 1, 1}).red, 0x2323 + 56540 / 63);
    EXPECT_EQ(towards_background(white, grey, bright, {0, 0, 0}), grey);
    // On a light background a dark colour lightens towards it, never past.
    const Rgb16 black{0, 0, 0};
    const Rgb16 paper{0xF0F0, 0xF0F0, 0xF0F0};
    EXPECT_EQ(towards_background(black, paper, {42, 42, 42}, {0, 0, 0}), paper);
    // The fraction here is exactly 21/42, so the result is half of 0xF0F0; follow_entry would have
    // counted 31 whole steps of 63.
    EXPECT_EQ(towards_background(black, paper, {42, 42, 42}, {21, 21, 21}).red, 0xF0F0 / 2);
    // An entry made brighter than it was shows as itself.
    EXPECT_EQ(towards_background(black, paper, {10, 0, 0}, {20, 0, 0}), (Rgb16{0x5151, 0, 0}));
}

TEST(RepaintedSlots, OnlyWhatChangedAndNeverTheBackground) {
    UserColours shown;
    for (std::size_t i = 0; i < 16; ++i) {
        shown.palette[i] = Rgb16{0x8000, 0x8000, 0x8000};
    }
    shown.foreground = Rgb16{0xAAAA, 0xAAAA, 0xAAAA};
    shown.background = Rgb16{};
    const auto start = power_on_text_dac();
    // Equal start and current palettes must give a value for no slot at all, rather than repeat
    // the colours already shown.
    EXPECT_EQ(repainted_slots(shown, Rgb16{}, start, start), SlotColours{});
    const SlotColours half = repainted_slots(shown, Rgb16{}, start, faded(21));
    // Grey (42 of 63) has lost half of its brightness: the default
    // foreground, which shows it, is at two thirds; black never changes.
    ASSERT_TRUE(half[foreground_slot]);
    // 42 less 21 passes leaves 21 of 42, so 0xAAAA becomes 0x5555. White below goes by its own
    // entry, 42 of 63, so slots fade at different rates within one pass.
    EXPECT_EQ(half[foreground_slot]->red, 0xAAAA * 21 / 42);
    EXPECT_FALSE(half[background_slot]);
    EXPECT_FALSE(half[0]) << "black stays black";
    // ASSERT ends the test here if the slot is empty; the next line dereferences the optional.
    ASSERT_TRUE(half[15]);
    EXPECT_EQ(half[15]->red, 0x8000 * 42 / 63);
    const SlotColours out = repainted_slots(shown, Rgb16{}, start, faded(63));
    EXPECT_EQ(out[15], (Rgb16{0, 0, 0}));
    EXPECT_EQ(out[foreground_slot], (Rgb16{0, 0, 0}));
}

// The colours a window shows where it does not say: what it reported,
// COLORFGBG's, the reported background's lightness, else DOS's grey on
// black.
struct ShownCase {
    const char* name;
    const char* colorfgbg;
    std::optional<Rgb16> foreground;
    std::optional<Rgb16> background;
    Rgb16 want_foreground;
    Rgb16 want_background;
    std::optional<SecondaryAttributesReply> secondary = std::nullopt; // who it said it is
};

class Shown : public testing::TestWithParam<ShownCase> {};

TEST_P(Shown, DefaultsFromWhatIsKnown) {
    const ShownCase& c = GetParam();
    TerminalEnvironment environment{"xterm", "", false, false, {}};
    environment.colorfgbg = c.colorfgbg;
    Capabilities caps(environment);
    if (c.secondary) {
        caps.secondary.learn(*c.secondary);
    }
    if (c.foreground) {
        caps.foreground.learn({*c.foreground, StringEnd::st});
    }
    if (c.background) {
        caps.background.learn({*c.background, StringEnd::st});
    }
    caps.palette[1].learn({{0xCDCD, 0, 0}, StringEnd::st});
    const UserColours shown = shown_colours(caps);
    EXPECT_EQ(shown.foreground, c.want_foreground);
    EXPECT_EQ(shown.background, c.want_background);
    EXPECT_EQ(shown.palette[1], (Rgb16{0xCDCD, 0, 0})) << "reported";
    EXPECT_EQ(shown.palette[4], (Rgb16{0, 0, 0xAAAA})) << "the VGA's blue";
}

constexpr Rgb16 vga_grey{0xAAAA, 0xAAAA, 0xAAAA};
constexpr Rgb16 black{0, 0, 0};
INSTANTIATE_TEST_SUITE_P(
    Cases, Shown,
    testing::Values(
        ShownCase{"nothing_known", "", {}, {}, vga_grey, black},
        ShownCase{"reported", "0;15", Rgb16{1, 2, 3}, Rgb16{4, 5, 6}, Rgb16{1, 2, 3},
                  Rgb16{4, 5, 6}},
        ShownCase{"light_background_reported", "", {}, white, black, white},
        ShownCase{"dark_background_reported",
                  "",
                  {},
                  Rgb16{0x2323, 0x2626, 0x2727},
                  vga_grey,
                  Rgb16{0x2323, 0x2626, 0x2727}},
        ShownCase{"colorfgbg_black_on_white", "0;15", {}, {}, black, white},
        ShownCase{"colorfgbg_rxvt_form", "7;default;0", {}, {}, vga_grey, black},
        ShownCase{"colorfgbg_default_fg", "default;15", {}, {}, black, white},
        ShownCase{"colorfgbg_garbage", "x;99", {}, {}, vga_grey, black},
        // qterminal tells no colour; its COLORFGBG says 15;0
        // whatever its text is drawn in (grey 178 as it comes).
        ShownCase{"qterminal_as_it_comes",
                  "15;0",
                  {},
                  {},
                  Rgb16{0xB2B2, 0xB2B2, 0xB2B2},
                  black,
                  SecondaryAttributesReply{0, 115, 0}},
        ShownCase{
            "qterminal_light", "0;15", {}, {}, black, white, SecondaryAttributesReply{0, 115, 0}}),
    [](const testing::TestParamInfo<ShownCase>& p) { return std::string(p.param.name); });

TEST(TerminalPalette, SendsOnlyChangesAndPutsBackTheReportedValues) {
    UserColours user;
    // Only colour 4 and the background count as reported. The background is never changed below,
    // so it must not turn up in the restoring bytes either.
    user.palette[4] = Rgb16{0x1234, 0x5678, 0x9ABC};
    user.background = Rgb16{0x1010, 0x2020, 0x3030};
    TerminalPalette palette(PaletteProtocol::osc);
    palette.learn(user);
    std::string out;
    palette.show(SlotColours{}, out);
    EXPECT_EQ(out, "") << "nothing changed, nothing to send";
    EXPECT_EQ(palette.restore_bytes(), "");

    // A fade sends two hex digits a component, the high byte: 0x2b00 goes out as 2b. The restore
    // further down sends all four digits, so the user's exact value comes back.
    SlotColours wanted{};
    wanted[4] = Rgb16{0x0900, 0x2b00, 0x4d00};
    wanted[7] = Rgb16{0x1000, 0x1000, 0x1000}; // never reported: never sent
    palette.show(wanted, out);
    EXPECT_EQ(out, "\x1b]4;4;rgb:09/2b/4d\x1b\\\x1b[0m") << "xterm repaints after a non-OSC";
    // Emptied so that the second show is measured alone: the same colours again must cost no
    // bytes.
    out.clear();
    palette.show(wanted, out);
    EXPECT_EQ(out, "");

    // Asking for these bytes must not mark the colours as restored: the show that follows still
    // has to send the same sequence, and only then does changed() turn false.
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
        // The DAC array is in text colour order and the palette in the terminal's, so each slot
        // looks up its text colour first; slot 4 takes entry 1.
        const vpc::DacColor c = dac[static_cast<std::size_t>(text_colour_of_slot(slot))];
        user.palette[slot] =
            Rgb16{six_to_sixteen(c.red), six_to_sixteen(c.green), six_to_sixteen(c.blue)};
    }
    user.foreground = user.palette[7];
    user.background = user.palette[0];
    return user;
}

TEST(TerminalPalette, BlackSlotsStopCostingBytes) {
    // One palette object serves all three shows, since it sends only what differs from its last
    // one. The first pass touches fifteen lit colours and the default foreground, which makes 16.
    TerminalPalette palette(PaletteProtocol::osc);
    palette.learn(vga_colours());
    const std::array<vpc::DacColor, 16> start = power_on_text_dac();
    std::string first;
    palette.show(followed_slots(palette.user(), start, faded(1)), first);
    EXPECT_EQ(osc_count(first), 16u) << "all but black and the background, which follows black";
    std::string late;
    // Brings the palette to one pass before the end. Entries of 42 and 21 are at 0 by now, and
    // only the seven bright colours with a component of 63 still have 1 left, so the last pass has
    // just those to send.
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
    // ESC ] P takes one hex digit for the slot and six for the colour, with no terminator. The
    // sequence has no form for the default foreground or background, so only palette slots can
    // appear.
    EXPECT_NE(out.find("\x1b]P7"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]4;"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]10;"), std::string::npos);
    EXPECT_NE(palette.restore_bytes().find("\x1b]P7a2a2a2"), std::string::npos)
        << palette.restore_bytes();
}

// The same learned colours and fade as for the Linux console, so the protocol alone accounts for
// the silence. As nothing was sent, there is nothing to restore.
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

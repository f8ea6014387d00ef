// The terminal's colours lowered with the DAC and put back as they were.
#include "terminal/palette.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

std::uint16_t six_to_sixteen(int v) { return static_cast<std::uint16_t>(v * 65535 / 63); }
int sixteen_to_six(std::uint16_t v) { return (v * 63 + 32767) / 65535; }

TEST(Lower, GoesOutAsADacEntryDoes) {
    const Rgb16 colour{six_to_sixteen(63), six_to_sixteen(10), 0};
    const Rgb16 after_10 = lower(colour, 10);
    EXPECT_EQ(sixteen_to_six(after_10.red), 53);
    EXPECT_EQ(after_10.green, 0);
    EXPECT_EQ(sixteen_to_six(lower(colour, 62).red), 1) << "63 goes out only at the 63rd step";
    EXPECT_EQ(lower(colour, 63), (Rgb16{0, 0, 0}));
    EXPECT_EQ(lower(colour, 0), colour);
}

TEST(LoweredBy, IsTheLargestStepOfAnyTextColour) {
    std::array<vpc::DacColor, 16> start{};
    start[15] = {63, 63, 63};
    start[1] = {0, 0, 42};
    std::array<vpc::DacColor, 16> now = start;
    EXPECT_EQ(lowered_by(start, now), 0);
    now[15] = {50, 50, 50};
    now[1] = {0, 0, 29};
    EXPECT_EQ(lowered_by(start, now), 13);
}

UserColours some_known() {
    UserColours user;
    user.palette[1] = Rgb16{0x1234, 0x5678, 0x9ABC};
    user.background = Rgb16{0x1010, 0x2020, 0x3030};
    return user;
}

TEST(PaletteFade, SendsOnlyChangesAndPutsBackExactly) {
    PaletteFade fade(some_known(), PaletteProtocol::osc);
    std::string out;
    fade.show(0, out);
    EXPECT_EQ(out, "") << "nothing changed, nothing to send";
    EXPECT_EQ(fade.restore_bytes(), "");

    fade.show(4, out);
    EXPECT_NE(out.find("\x1b]4;0;"), std::string::npos);
    EXPECT_NE(out.find("\x1b]4;15;"), std::string::npos);
    EXPECT_NE(out.find("\x1b]10;"), std::string::npos);
    EXPECT_NE(out.find("\x1b]11;"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\x1b[0m")) << "xterm repaints only after a non-OSC byte";
    EXPECT_LE(out.size(), 500u);
    out.clear();
    fade.show(4, out);
    EXPECT_EQ(out, "");

    const std::string restore = fade.restore_bytes();
    EXPECT_NE(restore.find("\x1b]4;1;rgb:1234/5678/9abc\x1b\\"), std::string::npos);
    EXPECT_NE(restore.find("\x1b]104;2\x1b\\"), std::string::npos) << "unknown: the default";
    EXPECT_NE(restore.find("\x1b]110\x1b\\"), std::string::npos);
    EXPECT_NE(restore.find("\x1b]11;rgb:1010/2020/3030\x1b\\"), std::string::npos);
    fade.show(0, out);
    EXPECT_EQ(out, restore);
    EXPECT_FALSE(fade.changed());
}

std::size_t osc_count(const std::string& bytes) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find("\x1b]"); at != std::string::npos;
         at = bytes.find("\x1b]", at + 1)) {
        ++n;
    }
    return n;
}

TEST(PaletteFade, BlackEntriesStopCostingBytes) {
    PaletteFade fade(UserColours{}, PaletteProtocol::osc);
    std::string first;
    fade.show(1, first);
    EXPECT_EQ(osc_count(first), 18u);
    std::string late;
    fade.show(62, late);
    std::string last;
    fade.show(63, last);
    // Only the seven bright colours with a full component were still lit.
    EXPECT_EQ(osc_count(last), 7u);
}

TEST(PaletteFade, LinuxConsoleHasItsOwnSequences) {
    PaletteFade fade(UserColours{}, PaletteProtocol::linux_console);
    std::string out;
    fade.show(10, out);
    EXPECT_NE(out.find("\x1b]P7"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]4;"), std::string::npos);
    EXPECT_EQ(fade.restore_bytes(), "\x1b]R");
}

TEST(PaletteFade, NoneSendsNothing) {
    PaletteFade fade(UserColours{}, PaletteProtocol::none);
    std::string out;
    fade.show(10, out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fade.restore_bytes(), "");
}

} // namespace
} // namespace terminal

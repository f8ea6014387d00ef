// Inputs the fuzz targets broke the code with, cut down to the fault. The
// fuzz input of each is under fuzz/regressions/<target>/.
#include "terminal/palette.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

// fuzz/regressions/replies/nearly_black_foreground_not_faded_out: a terminal
// that reports a component below half a DAC step (rgb:0000/0000/0200) kept
// it through the whole fade, so the screen was not black at the bottom.
TEST(FadeRegression, ComponentsBelowOneDacStepGoOutWithTheFirstStep) {
    const Rgb16 nearly_black{0x0000, 0x0000, 0x0200};
    EXPECT_EQ(lower(nearly_black, 0), nearly_black);
    EXPECT_EQ(lower(nearly_black, 1), (Rgb16{0, 0, 0}));
    EXPECT_EQ(lower(nearly_black, 63), (Rgb16{0, 0, 0}));

    UserColours user;
    user.foreground = nearly_black;
    PaletteFade fade(user, PaletteProtocol::osc);
    std::string out;
    fade.show(63, out);
    EXPECT_NE(out.find("\x1b]10;rgb:00/00/00\x1b\\"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b]10;rgb:00/00/02"), std::string::npos) << out;
}

} // namespace
} // namespace terminal

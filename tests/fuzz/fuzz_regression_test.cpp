// Inputs the fuzz targets broke the code with, cut down to the fault. The
// fuzz input of each is under fuzz/regressions/<target>/.
#include "monitor/colour_following.h"
#include "terminal/palette.h"
#include "terminal/replies.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace terminal {
namespace {

using namespace monitor;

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
    TerminalPalette palette(PaletteProtocol::osc);
    palette.learn(user);
    // The console's grey, out after 42 passes.
    const Rgb16 shown = follow_entry(nearly_black, {42, 42, 42}, {0, 0, 0});
    SlotColours wanted{};
    if (shown != nearly_black) {
        wanted[foreground_slot] = shown;
    }
    std::string out;
    palette.show(wanted, out);
    EXPECT_NE(out.find("\x1b]10;rgb:00/00/00\x1b\\"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b]10;rgb:00/00/02"), std::string::npos) << out;
}

// fuzz/regressions/replies/negative_cursor_style: a DECRQSS answer of
// "1$r-9 q" was taken as cursor style -9, which the front end would send
// back as the user's cursor at exit. A number with a sign is no number of a
// reply, in any reply.
struct SignedNumberCase {
    const char* what;
    Token token;
    friend void PrintTo(const SignedNumberCase& c, std::ostream* os) { *os << c.what; }
};

class SignedNumberRegression : public testing::TestWithParam<SignedNumberCase> {};

TEST_P(SignedNumberRegression, IsNoReply) {
    EXPECT_EQ(parse_reply(GetParam().token, true), std::nullopt) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SignedNumberRegression,
    testing::Values(SignedNumberCase{"cursor style", {Token::Kind::dcs, 0, "1$r-9 q", ""}},
                    SignedNumberCase{"cursor style -0", {Token::Kind::dcs, 0, "1$r-0 q", ""}},
                    SignedNumberCase{"palette index", {Token::Kind::osc, 0, "4;-1;rgb:0/0/0", ""}},
                    SignedNumberCase{"cursor column", {Token::Kind::csi, 'R', "5;-3", ""}},
                    SignedNumberCase{"mode state", {Token::Kind::csi, 'y', "?25;-1", "$"}}),
    [](const testing::TestParamInfo<SignedNumberCase>& param_info) {
        std::string name;
        for (const char* p = param_info.param.what; *p != '\0'; ++p) {
            name += *p == ' '   ? std::string("_")
                    : *p == '-' ? std::string("minus")
                                : std::string(1, *p);
        }
        return name;
    });

} // namespace
} // namespace terminal

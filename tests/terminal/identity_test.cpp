// Who a terminal is by its answers, and what strings it is then sent: each
// case is what a real terminal answered (tests/terminal/fixtures/replies, or
// its sources and documentation), with what it is known to read.
#include "terminal/identity.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

// One terminal's answers and what must be concluded from them. The two replies are the input to
// identify(); kind, version and controls are the expected results, so a new terminal needs only a
// new row in the table.
struct IdentityCase {
    // Becomes the test's suffix through the lambda that ends the table, so it must be unique and
    // hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Empty when the terminal did not answer this question, which differs from an answer that is
    // not recognised ("Whatever 1.0").
    std::optional<std::string> xtversion;
    std::optional<SecondaryAttributesReply> da2;
    TerminalKind kind;
    // Empty where the kind is recognised but its answers give no usable version: konsole's 115 by
    // DA2 alone yields none, while its text "Konsole 22.12.3" yields 22.12.3.
    std::optional<Version> version;
    KnownControls controls; // osc, dcs, modes, colour questions
};

class Identities : public testing::TestWithParam<IdentityCase> {};

// The checks are EXPECTs, so a wrong kind does not hide what happened to the version and the
// controls in the same row.
TEST_P(Identities, AreKnownByWhatTheySayOfThemselves) {
    const IdentityCase& c = GetParam();
    const TerminalIdentity identity = identify(c.xtversion, c.da2);
    // The name is streamed so that a failure tells which kind was found instead.
    EXPECT_EQ(identity.kind, c.kind) << kind_name(identity.kind);
    EXPECT_EQ(identity.version, c.version);
    // Asked of the whole identity, since the kind alone does not settle it: xterm 334 is expected
    // to know everything, xterm 199 nothing.
    EXPECT_EQ(known_controls(identity), c.controls);
}

constexpr KnownControls everything{true, true, true, true};
// Expected both for a terminal that cannot be identified and for one identified as too old.
constexpr KnownControls nothing{false, false, false, false};
using S = SecondaryAttributesReply;

// Rows with both replies show that a recognised text wins: kitty's gives 0.26.5, where DA2's 26
// gives only 0.26.0. An unrecognised text falls back to DA2, as the last row shows. The DA2 type
// is not enough either, as type 0 appears for xterm, libvterm, qtermwidget and alacritty. Version
// numbers are packed differently by kind: 11301 is foot 1.13.1, 7006 is vte 0.70.6.
INSTANTIATE_TEST_SUITE_P(
    Table, Identities,
    testing::Values(
        IdentityCase{"xterm", "XTerm(379)", S{41, 379, 0}, TerminalKind::xterm, Version{379},
                     everything},
        IdentityCase{
            "xterm_by_da2_alone", {}, S{41, 379, 0}, TerminalKind::xterm, Version{379}, everything},
        IdentityCase{
            "xterm_as_a_vt100", {}, S{0, 334, 0}, TerminalKind::xterm, Version{334}, everything},
        IdentityCase{
            "older_than_known", {}, S{0, 199, 0}, TerminalKind::xterm, Version{199}, nothing},
        // libvterm (vim's and neovim's terminals) answers as a VT100 of
        // version 100; vim 9's names it too.
        IdentityCase{"vim", "libvterm(0.3)", S{0, 100, 0}, TerminalKind::libvterm, Version{0, 3, 0},
                     everything},
        IdentityCase{"neovim", {}, S{0, 100, 0}, TerminalKind::libvterm, {}, everything},
        IdentityCase{"kitty", "kitty(0.26.5)", S{1, 4000, 26}, TerminalKind::kitty,
                     Version{0, 26, 5}, everything},
        IdentityCase{
            "kitty_by_da2", {}, S{1, 4000, 26}, TerminalKind::kitty, Version{0, 26, 0}, everything},
        IdentityCase{"konsole", "Konsole 22.12.3", S{1, 115, 0}, TerminalKind::konsole,
                     Version{22, 12, 3}, everything},
        IdentityCase{"konsole_by_da2", {}, S{1, 115, 0}, TerminalKind::konsole, {}, everything},
        IdentityCase{"qterminal",
                     {},
                     S{0, 115, 0},
                     TerminalKind::qtermwidget,
                     {},
                     KnownControls{true, false, false, false}},
        IdentityCase{"vte", {}, S{65, 7006, 1}, TerminalKind::vte, Version{0, 70, 6}, everything},
        IdentityCase{
            "alacritty", {}, S{0, 1700, 1}, TerminalKind::alacritty, Version{0, 17, 0}, everything},
        IdentityCase{"mlterm", {}, S{24, 279, 0}, TerminalKind::mlterm, {}, everything},
        IdentityCase{
            "urxvt", {}, S{85, 95, 0}, TerminalKind::rxvt_unicode, Version{95}, everything},
        IdentityCase{"zutty",
                     {},
                     S{64, 0, 0},
                     TerminalKind::zutty,
                     {},
                     KnownControls{true, true, false, true}},
        IdentityCase{"tmux", "tmux 3.3a", S{84, 0, 0}, TerminalKind::tmux, Version{3, 3, 0},
                     everything},
        IdentityCase{"screen",
                     {},
                     S{83, 40900, 0},
                     TerminalKind::gnu_screen,
                     Version{4, 9, 0},
                     KnownControls{true, false, true, true}},
        IdentityCase{"foot", "foot(1.13.1)", S{1, 11301, 0}, TerminalKind::foot, Version{1, 13, 1},
                     everything},
        IdentityCase{
            "foot_by_da2", {}, S{1, 11301, 0}, TerminalKind::foot, Version{1, 13, 1}, everything},
        IdentityCase{"wezterm", "WezTerm 20230712-072601-f4abf8fd", S{1, 277, 0},
                     TerminalKind::wezterm, Version{20230712}, everything},
        IdentityCase{
            "mintty", {}, S{77, 30601, 0}, TerminalKind::mintty, Version{3, 6, 1}, everything},
        IdentityCase{"iterm2", "iTerm2 3.4.19", S{0, 95, 0}, TerminalKind::iterm2,
                     Version{3, 4, 19}, everything},
        // st and the Linux console answer DA1 only.
        IdentityCase{"silent", {}, {}, TerminalKind::unknown, {}, nothing},
        IdentityCase{"unknown_text_unknown_type",
                     "Whatever 1.0",
                     S{99, 1, 0},
                     TerminalKind::unknown,
                     {},
                     nothing},
        IdentityCase{"unknown_text_known_type", "Whatever 1.0", S{41, 379, 0}, TerminalKind::xterm,
                     Version{379}, everything}),
    [](const testing::TestParamInfo<IdentityCase>& param_info) { return param_info.param.name; });

} // namespace
} // namespace terminal

// The capability record: what each decision makes of the environment, the
// terminfo entry and the terminal's answers.
#include "terminal/capabilities.h"
#include "terminal_os/environment.h"
#include "terminal_os/terminfo_database.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

// Stands for an entry found in the database, so the first member is fixed at true. The third is
// fixed at false, and the terminfo_tc_flag row, which needs it set, writes out its five members by
// hand. Rows without an entry use {} instead.
TerminfoColours entry(int colors, bool rgb = false, bool direct_variant = false) {
    return {true, rgb, false, colors, direct_variant};
}

// One row of the depth table. The two flags in the environment say that tmux, then GNU screen,
// showed itself there. An empty secondary or version leaves that fact pending; it is not settled
// as absent.
struct DepthCase {
    const char* name;
    TerminalEnvironment environment;
    std::optional<SecondaryAttributesReply> secondary;
    std::optional<std::string> version;
    ColourDepth depth;
};

class Depth : public testing::TestWithParam<DepthCase> {};

TEST_P(Depth, FollowsTheEnvironmentTerminfoAndAnswers) {
    const DepthCase& c = GetParam();
    Capabilities caps(c.environment);
    // The answers are learnt after the record was built from the environment, so the depth has to
    // be worked out from what is known at the time of asking and not fixed in the constructor.
    if (c.secondary) {
        caps.secondary.learn(*c.secondary);
    }
    if (c.version) {
        caps.version.learn(*c.version);
    }
    EXPECT_EQ(caps.colour_depth(), c.depth);
}

// The rows fix which source wins. With TERM=xterm-256color, 256 colours and a direct sibling, the
// answer XTerm(379) gives direct, while the secondary answer {0, 100, 0} gives indexed256 unless
// COLORTERM says truecolor. GNU screen stays at 256 even with truecolor there. The row name
// becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Depth,
    testing::Values(
        DepthCase{"colorterm_truecolor",
                  {"xterm", "truecolor", false, false, entry(8)},
                  {},
                  {},
                  ColourDepth::direct},
        DepthCase{"colorterm_24bit",
                  {"vt220", "24bit", false, false, entry(0)},
                  {},
                  {},
                  ColourDepth::direct},
        DepthCase{"terminfo_rgb_flag",
                  {"xterm-direct", "", false, false, entry(1 << 24, true)},
                  {},
                  {},
                  ColourDepth::direct},
        DepthCase{"terminfo_tc_flag",
                  {"tmux-256color", "", false, false, {true, false, true, 256, false}},
                  {},
                  {},
                  ColourDepth::direct},
        // mlterm: TERM=mlterm says 8 colours, its -direct entry says more.
        DepthCase{"direct_variant_in_terminfo",
                  {"mlterm", "", false, false, entry(8, false, true)},
                  SecondaryAttributesReply{24, 279, 0},
                  {},
                  ColourDepth::direct},
        DepthCase{"terminfo_256",
                  {"rxvt-unicode-256color", "", false, false, entry(256)},
                  SecondaryAttributesReply{85, 95, 0},
                  {},
                  ColourDepth::indexed256},
        DepthCase{
            "terminfo_8", {"rxvt", "", false, false, entry(8)}, {}, {}, ColourDepth::indexed16},
        DepthCase{"no_terminfo_entry",
                  {"no-such-terminal", "", false, false, {}},
                  {},
                  {},
                  ColourDepth::indexed16},
        DepthCase{"tmux_by_its_answer",
                  {"screen", "", false, false, entry(8)},
                  SecondaryAttributesReply{84, 0, 0},
                  std::string("tmux 3.3a"),
                  ColourDepth::direct},
        DepthCase{"tmux_by_the_environment_until_it_answers",
                  {"screen", "", true, false, entry(8)},
                  {},
                  {},
                  ColourDepth::direct},
        DepthCase{"gnu_screen_4_keeps_its_own_colours_despite_colorterm",
                  {"screen.xterm-256color", "truecolor", false, true, entry(256)},
                  SecondaryAttributesReply{83, 40900, 0},
                  {},
                  ColourDepth::indexed256},
        DepthCase{"gnu_screen_by_the_environment",
                  {"screen", "", false, true, entry(8)},
                  {},
                  {},
                  ColourDepth::indexed16},
        // vim's terminal: TERM=xterm where vim shows 8 colours, though
        // xterm-direct exists; xterm-256color where it shows 256.
        DepthCase{"vim_of_8_colours",
                  {"xterm", "", false, false, entry(8, false, true)},
                  SecondaryAttributesReply{0, 100, 0},
                  std::string("libvterm(0.3)"),
                  ColourDepth::indexed16},
        DepthCase{"neovim_of_256_colours",
                  {"xterm-256color", "", false, false, entry(256, false, true)},
                  SecondaryAttributesReply{0, 100, 0},
                  {},
                  ColourDepth::indexed256},
        DepthCase{"editor_with_exact_colours_by_colorterm",
                  {"xterm-256color", "truecolor", false, false, entry(256, false, true)},
                  SecondaryAttributesReply{0, 100, 0},
                  {},
                  ColourDepth::direct},
        // A terminal started from inside screen inherits STY; its answer wins.
        DepthCase{"answer_overrules_an_inherited_sty",
                  {"xterm-256color", "", false, true, entry(256, false, true)},
                  SecondaryAttributesReply{41, 379, 0},
                  std::string("XTerm(379)"),
                  ColourDepth::direct}),
    [](const testing::TestParamInfo<DepthCase>& param_info) { return param_info.param.name; });

// Two conditions have to hold together, and the test varies them one at a time: vim256 gives the
// same version answer but has 256 colours, and xterm has the same 8 colours but answers as another
// terminal.
TEST(BrightAsBold, OnlyInAnEditorsTerminalOfFewerThan16Colours) {
    Capabilities vim(TerminalEnvironment{"xterm", "", false, false, entry(8, false, true)});
    EXPECT_FALSE(vim.bright_as_bold()) << "not before it said who it is";
    vim.version.learn("libvterm(0.3)");
    EXPECT_TRUE(vim.bright_as_bold());
    Capabilities vim256(
        TerminalEnvironment{"xterm-256color", "", false, false, entry(256, false, true)});
    vim256.version.learn("libvterm(0.3)");
    EXPECT_FALSE(vim256.bright_as_bold());
    Capabilities xterm(TerminalEnvironment{"xterm", "", false, false, entry(8, false, true)});
    xterm.secondary.learn(SecondaryAttributesReply{41, 379, 0});
    EXPECT_FALSE(xterm.bright_as_bold());
}

// settle() ends the wait without an answer, and learn() still counts after it. A reply that comes
// once the waiting is over therefore turns absent into known and is not lost.
TEST(Knowledge, PendingThenAbsentThenKnownWhenLate) {
    Fact<int> fact;
    EXPECT_EQ(fact.knowledge(), Knowledge::pending);
    fact.settle();
    EXPECT_EQ(fact.knowledge(), Knowledge::absent);
    fact.learn(3);
    EXPECT_EQ(fact.knowledge(), Knowledge::known);
    EXPECT_EQ(fact.value(), 3);
}

TEST(DeviceQueries, OnlyToATerminalThatSaidWhoItIsAndNeverThroughScreen) {
    Capabilities silent(TerminalEnvironment{"st-256color", "", false, false, entry(256)});
    EXPECT_FALSE(silent.may_send_device_queries());
    // Settling turns the secondary fact from pending to absent. The permissions must stay refused
    // in both states, because silence does not rule out a multiplexer in between.
    silent.secondary.settle();
    EXPECT_FALSE(silent.may_send_device_queries()) << "no DA2 answer says nothing of a layer";
    EXPECT_FALSE(silent.may_ask_colours());
    EXPECT_FALSE(silent.may_change_colours()) << "TERM names st: not who it is";

    Capabilities xterm(TerminalEnvironment{"xterm", "", false, false, entry(8)});
    // The terminal's own answer is what opens the questions: TERM and the terminfo entry alone did
    // not do it for the silent terminal above.
    xterm.secondary.learn({41, 379, 0});
    EXPECT_TRUE(xterm.may_send_device_queries());
    EXPECT_TRUE(xterm.may_ask_modes());
    EXPECT_TRUE(xterm.may_ask_colours());

    Capabilities screen(TerminalEnvironment{"screen", "", false, false, entry(8)});
    // A first number of 83 marks GNU screen. The permissions are separate: here asking for colours
    // is allowed while changing them and sending device queries are not, so one must not be
    // derived from another.
    screen.secondary.learn({83, 40900, 0});
    EXPECT_FALSE(screen.may_send_device_queries());
    EXPECT_FALSE(screen.may_change_colours());
    EXPECT_TRUE(screen.may_ask_colours()) << "it passes OSC 11 on to the terminal outside";
}

// The Linux console says nothing of itself that st does not also say; the
// palette its ioctl gave is what identifies it.
TEST(DeviceQueries, TheLinuxConsoleByItsIoctlNotByItsName) {
    // The record differs from the one below only in having no console palette, which shows that
    // TERM=linux by itself leaves the kind unknown.
    Capabilities named(TerminalEnvironment{"linux", "", false, false, {}});
    EXPECT_EQ(named.identity().kind, TerminalKind::unknown);
    TerminalEnvironment console{"linux", "", false, false, {}};
    // Having a palette at all is what counts here, not its contents: sixteen value-initialised
    // colours are enough to identify the console.
    console.console_palette = std::array<Rgb, 16>{};
    Capabilities known(console);
    EXPECT_EQ(known.identity().kind, TerminalKind::linux_console);
    EXPECT_FALSE(known.may_ask_colours()) << "it prints what follows an OSC";
    EXPECT_FALSE(known.may_change_colours());
    EXPECT_FALSE(known.may_ask_modes());
}

TEST(ColoursToFade, OnlyReportedOnesASetWasSeenToChange) {
    Capabilities caps(TerminalEnvironment{"xterm", "", false, false, entry(8)});
    // Changing colours needs a terminal that has said who it is, so the version is learnt first.
    // Otherwise the empty results below could come from the missing identity and not from the
    // missing probe.
    caps.version.learn("XTerm(379)");
    caps.palette[1].learn({{0xCDCD, 0, 0}, StringEnd::st});
    caps.foreground.learn({{0, 0, 0}, StringEnd::st});
    caps.background.learn({{0xFFFF, 0xFFFF, 0xFFFF}, StringEnd::st});
    EXPECT_EQ(caps.colours_to_fade(), UserColours{}) << "nothing changes before the probe";
    // What was reported can be read at once, while the colours to fade wait for the probe's
    // verdict. The two must not be mixed up.
    EXPECT_EQ(caps.reported_colours().palette[1], (Rgb16{0xCDCD, 0, 0}));

    // The verdict is held per kind, the report per colour, and a fade needs both. Palette sets
    // work, so entry 1 fades but the unreported entry 2 does not; the foreground was reported but
    // its set failed, so it stays out; the background has both.
    caps.control_of(ColourKind::palette).set_takes_effect.learn(true);
    caps.control_of(ColourKind::foreground).set_takes_effect.learn(false);
    caps.control_of(ColourKind::background).set_takes_effect.learn(true);
    const UserColours fade = caps.colours_to_fade();
    EXPECT_EQ(fade.palette[1], (Rgb16{0xCDCD, 0, 0}));
    EXPECT_FALSE(fade.palette[2]) << "not reported: not changed from a guess";
    EXPECT_FALSE(fade.foreground) << "a set that did not take effect";
    EXPECT_EQ(fade.background, (Rgb16{0xFFFF, 0xFFFF, 0xFFFF}));

    // The answer arrives after colours were reported and sets were seen to work, and it still
    // overrules all of that.
    caps.secondary.learn({83, 40900, 0});
    EXPECT_EQ(caps.colours_to_fade(), UserColours{}) << "inside GNU screen nothing changes";
}

// One terminal name and the name of the terminfo entry to look up for its exact-colour sibling; an
// empty result means there is no such name.
struct NameCase {
    const char* name;
    std::string_view term;
    std::string direct;
};

class DirectEntryName : public testing::TestWithParam<NameCase> {};

TEST_P(DirectEntryName, IsTheFamilyWithDirect) {
    EXPECT_EQ(direct_entry_name(GetParam().term), GetParam().direct);
}

// Only a colour count at the end is taken off before -direct is added: rxvt-unicode-256color loses
// -256color, keeps its inner dash and becomes rxvt-unicode-direct. A name that already ends in
// -direct is not given a second one, and where no family name is left, as with -256color alone,
// the result is empty and not a bare -direct.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectEntryName,
    testing::Values(NameCase{"plain", "mlterm", "mlterm-direct"},
                    NameCase{"count_suffix", "xterm-256color", "xterm-direct"},
                    NameCase{"inner_dash_kept", "rxvt-unicode-256color", "rxvt-unicode-direct"},
                    NameCase{"already_direct", "xterm-direct", "xterm-direct"},
                    NameCase{"empty", "", ""}, NameCase{"only_a_suffix", "-256color", ""}),
    [](const testing::TestParamInfo<NameCase>& param_info) { return param_info.param.name; });

// These read the system's terminfo database (ncurses-base and ncurses-term).
TEST(Terminfo, ReadsColoursAndTheDirectSibling) {
    // The entry itself has no RGB flag, but its sibling xterm-direct exists. The two facts are
    // reported apart, since the depth rules treat a flag and a sibling differently.
    const TerminfoColours xterm = read_terminfo("xterm-256color");
    EXPECT_TRUE(xterm.found);
    EXPECT_EQ(xterm.colors, 256);
    EXPECT_FALSE(xterm.rgb);
    EXPECT_TRUE(xterm.direct_variant);

    const TerminfoColours mlterm = read_terminfo("mlterm");
    EXPECT_TRUE(mlterm.found);
    EXPECT_EQ(mlterm.colors, 8);
    EXPECT_TRUE(mlterm.direct_variant);

    EXPECT_TRUE(read_terminfo("xterm-direct").rgb);
    // An unknown name, an empty one and one with path separators all give the default record, with
    // found false, so callers need no separate error path.
    EXPECT_EQ(read_terminfo("no-such-terminal-9000"), TerminfoColours{});
    EXPECT_EQ(read_terminfo(""), TerminfoColours{});
    EXPECT_EQ(read_terminfo("../../../etc/passwd"), TerminfoColours{});
}

struct ProtocolCase {
    const char* name;
    std::string term;
    PaletteProtocol protocol;
};

class Protocol : public testing::TestWithParam<ProtocolCase> {};

// These read the system's terminfo database too: initc and cup.
TEST_P(Protocol, ComesFromTerminfo) {
    const ProtocolCase& c = GetParam();
    // Unlike the tables above, the environment is built by read_environment() from the real
    // database, so the result depends on the entries installed on the machine running the test.
    const Capabilities caps(read_environment(c.term, "", false, false));
    EXPECT_EQ(caps.palette_protocol(), c.protocol);
}

// OSC is the fallback: an entry without initc and a name without any entry both get it. Nothing is
// used where text cannot be placed, as with dumb, or where TERM is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, Protocol,
    testing::Values(ProtocolCase{"linux_console", "linux", PaletteProtocol::linux_console},
                    ProtocolCase{"xterm", "xterm-256color", PaletteProtocol::osc},
                    ProtocolCase{"entry_without_initc", "mlterm", PaletteProtocol::osc},
                    ProtocolCase{"unknown_entry", "no-such-terminal-9000", PaletteProtocol::osc},
                    ProtocolCase{"cannot_place_text", "dumb", PaletteProtocol::none},
                    ProtocolCase{"no_term", "", PaletteProtocol::none}),
    [](const testing::TestParamInfo<ProtocolCase>& param_info) { return param_info.param.name; });

// The default terminfo record stands for an entry that was not found. The name is enough to choose
// the protocol here, though it is not enough for identity(), which wants the console's palette.
TEST(Protocol, LinuxConsoleWithoutItsEntryByNameAlone) {
    const Capabilities caps(TerminalEnvironment{"linux", "", false, false, {}});
    EXPECT_EQ(caps.palette_protocol(), PaletteProtocol::linux_console);
}

} // namespace
} // namespace terminal

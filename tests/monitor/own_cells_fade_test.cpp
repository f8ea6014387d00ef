// Where the terminal's palette cannot follow the DAC (it answers no colour
// question, it ignores colour sets, or it is GNU screen), the show's own
// cells fade by themselves: step by step with their DAC entry, from the
// colour they are shown in to the window's background and never past it,
// with no jump at the start; then the window is black for longer than a
// frame of a 30 Hz look, then the title comes.
#include "simulated_show.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace skenzatron_test {
namespace {

struct Rgb {
    int red, green, blue;
    int brightest() const { return std::max({red, green, blue}); }
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

Rgb rgb_of(const VTermColor& c) { return {c.rgb.red, c.rgb.green, c.rgb.blue}; }

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// Whether every component of `c` lies between those of `from` and `to`.
bool between(const Rgb& c, const Rgb& from, const Rgb& to) {
    const auto in = [](int v, int a, int b) { return v >= std::min(a, b) && v <= std::max(a, b); };
    return in(c.red, from.red, to.red) && in(c.green, from.green, to.green) &&
           in(c.blue, from.blue, to.blue);
}

bool window_black(const SimulatedTerminal& t) {
    for (int row = 0; row < t.rows(); ++row) {
        for (int column = 0; column < t.columns(); ++column) {
            const CellView c = t.cell(row, column);
            if (c.text != " " || !(rgb_of(t.shown(c.background)) == Rgb{0, 0, 0})) {
                return false;
            }
        }
    }
    return true;
}

// A colour as xterm shows it: the 240 fixed colours of the 256 by xterm's
// table (libvterm's grey ramp is another), the rest as the terminal has
// them.
Rgb as_xterm_shows(const SimulatedTerminal& t, const VTermColor& c) {
    if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx >= 232) {
        const int grey = 8 + 10 * (c.indexed.idx - 232);
        return {grey, grey, grey};
    }
    if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx >= 16) {
        constexpr std::array<int, 6> cube = {0, 95, 135, 175, 215, 255};
        const int i = c.indexed.idx - 16;
        return {cube[static_cast<std::size_t>(i / 36)], cube[static_cast<std::size_t>(i / 6 % 6)],
                cube[static_cast<std::size_t>(i % 6)]};
    }
    return rgb_of(t.shown(c));
}

// The colour of the error's letters ("No such file or directory"), if the
// window shows them.
std::optional<Rgb> error_letters(const SimulatedTerminal& t) {
    for (int row = 0; row < t.rows(); ++row) {
        const std::size_t at = t.row_text(row).find("No such file");
        if (at != std::string::npos) {
            return as_xterm_shows(t, t.cell(row, static_cast<int>(at)).foreground);
        }
    }
    return std::nullopt;
}

double ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

struct Case {
    const char* name;
    std::string term;
    bool screen;
    Answers answers;
    bool sets_ignored;
    // Where the fade starts from and ends: what the terminal reported, or
    // the guess where it did not (DOS's grey on black).
    Rgb from;
    Rgb to;
    bool vt100_only = false;
    // The colours' answers come a third of the way into the fade.
    bool colours_mid_fade = false;
    std::string secondary_attributes = "\x1b[>41;379;0c"; // DA2's answer
    std::string colorfgbg{};
    // Steps the letters take at least: 256 colours have 17 greys of their
    // ramp below VGA grey (the cube's greys are not used, see nearest_256).
    std::size_t min_steps = 20;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// When the error's letters first change, and when the window went black.
struct FadeTimes {
    vpc::Nanos start{0};
    vpc::Nanos dark{0};
};

const ColourState user = VtermSession::user_colours();
const Rgb reported_foreground = rgb_of(user.foreground);
const Rgb reported_background = rgb_of(user.background);
constexpr Rgb vga_grey{170, 170, 170};
constexpr Rgb black{0, 0, 0};

class OwnCellsFade : public testing::TestWithParam<Case> {};

void expect_own_cells_fade(const Case& c, vpc::Nanos colour_delay, FadeTimes* times) {
    SimulatedShowOptions options;
    options.term = c.term;
    options.screen = c.screen;
    options.terminal.answers = c.answers;
    options.terminal.colour_sets_ignored = c.sets_ignored;
    options.terminal.vt100_only = c.vt100_only;
    options.terminal.colour_reply_delay = colour_delay;
    options.terminal.secondary_attributes = c.secondary_attributes;
    options.colorfgbg = c.colorfgbg;
    options.terminal.before = "user@host:~$ ls\r\nnotes.txt\r\nuser@host:~$ skenzatron\r\n";
    SimulatedShow show(options);
    std::optional<vpc::Nanos> first_step;
    std::optional<Rgb> at_error;
    std::vector<Rgb> steps; // each colour of the letters after the first change
    std::optional<vpc::Nanos> dark_from;
    std::optional<vpc::Nanos> lit_again;
    bool cursor_in_the_dark = false;
    show.run(program_main, [&](SimulatedShow& s) {
        if (lit_again) {
            return;
        }
        const bool black_now = window_black(s.terminal());
        if (black_now && !dark_from) {
            dark_from = s.now();
        } else if (dark_from && !black_now) {
            lit_again = s.now();
        }
        // The terminal's cursor keeps its own colour: none is shown in the
        // black, where the PC's is nearly out with everything else.
        cursor_in_the_dark = cursor_in_the_dark || (black_now && s.terminal().cursor_visible());
        if (dark_from) {
            return;
        }
        const std::optional<Rgb> letters = error_letters(s.terminal());
        if (!letters) {
            return;
        }
        if (!at_error) {
            at_error = letters;
        } else if (*letters != *at_error || !steps.empty()) {
            if (steps.empty() || *letters != steps.back()) {
                steps.push_back(*letters);
                first_step = first_step.value_or(s.now());
            }
        }
    });
    ASSERT_TRUE(at_error) << "the error was never shown";
    ASSERT_FALSE(steps.empty()) << "the error's letters never dimmed";
    // No jump: the first step is a small one from where the fade starts.
    EXPECT_GE(steps.front().brightest(), c.from.brightest() * 95 / 100)
        << "first step " << steps.front() << " from " << c.from;
    EXPECT_LE(steps.front().brightest(), c.from.brightest()) << steps.front();
    // Step by step, every one between the start and the background, and
    // down to it before the window goes black.
    EXPECT_GE(steps.size(), c.min_steps) << "too few steps";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(between(steps[i], c.from, c.to))
            << "step " << i << " " << steps[i] << " is not between " << c.from << " and " << c.to;
        if (i > 0) {
            EXPECT_LE(steps[i].brightest() - c.to.brightest(),
                      steps[i - 1].brightest() - c.to.brightest())
                << "step " << i << " went back up";
        }
    }
    EXPECT_LE(std::abs(steps.back().brightest() - c.to.brightest()), 8)
        << "the letters were still " << steps.back() << " when the window went black";
    ASSERT_TRUE(dark_from) << "the window never went black";
    ASSERT_TRUE(lit_again) << "nothing came after the black";
    EXPECT_GE(ms(*lit_again - *dark_from), 33.0);
    EXPECT_LE(ms(*lit_again - *dark_from), 400.0);
    EXPECT_FALSE(cursor_in_the_dark) << "the terminal's cursor lit the black";
    EXPECT_TRUE(show.prompt_in_window()) << "the title came after the black";
    if (times != nullptr) {
        *times = {*first_step, *dark_from};
    }
}

TEST_P(OwnCellsFade, StepDownToTheBackgroundThenBlackThenTheTitle) {
    const Case& c = GetParam();
    vpc::Nanos colour_delay{0};
    if (c.colours_mid_fade) {
        // Where the fade runs when the answers come in time.
        Case in_time = c;
        in_time.colours_mid_fade = false;
        FadeTimes times;
        in_time.from = reported_foreground;
        in_time.to = reported_background;
        expect_own_cells_fade(in_time, vpc::Nanos{0}, &times);
        colour_delay = times.start + (times.dark - times.start) / 3;
    }
    expect_own_cells_fade(c, colour_delay, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, OwnCellsFade,
    testing::Values(
        // Nothing answered: from VGA grey to black, as DOS showed it.
        Case{"answers_nothing", "xterm-256color", false, Answers::never, false, vga_grey, black},
        // Colours answered, sets ignored (konsole): from the reported
        // colour to the reported background, not to black beyond it.
        Case{"ignores_sets", "xterm-256color", false, Answers::like_xterm, true,
             reported_foreground, reported_background},
        // GNU screen, which passes no colour question on.
        Case{"inside_screen", "screen-256color", true, Answers::never, false, vga_grey, black,
             false, false, "\x1b[>41;379;0c", "", 16},
        // A VT100 that prints strings: asked none, so nothing is known of
        // its colours.
        Case{"vt100_only", "xterm-256color", false, Answers::like_xterm, false, vga_grey, black,
             true},
        // konsole under load: its colours come when the fade has begun from
        // the guess; the letters go on from where they are to the reported
        // background, never past it.
        Case{"ignores_sets_answers_late", "xterm-256color", false, Answers::like_xterm, true,
             vga_grey, reported_background, false, true},
        // qterminal: says who it is, is asked no colour; its text as it
        // comes is grey 178, though its COLORFGBG names white.
        Case{"qterminal", "xterm-256color", false, Answers::like_xterm, false, Rgb{178, 178, 178},
             black, false, false, "\x1b[>0;115;0c", "15;0"}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

} // namespace
} // namespace skenzatron_test

namespace skenzatron_test {
namespace {

// The strings and intermediate-byte sequences in `bytes` that a VT100 which
// reads no strings would print as text.
std::vector<std::string> printed_by_a_vt100(std::string_view bytes) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != '\x1b') {
            continue;
        }
        if (bytes[i + 1] == ']' || bytes[i + 1] == 'P') {
            found.emplace_back(bytes.substr(i, 12));
        } else if (bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) {
                if (bytes[end] >= 0x20 && bytes[end] <= 0x2F) {
                    found.emplace_back(bytes.substr(i, end + 2 - i));
                    break;
                }
                ++end;
            }
        }
    }
    return found;
}

// A terminal that says nothing of itself but DA1 is asked only what every
// VT100 reads: the whole show, from the first question to the terminal
// given back, leaves no trace of a question or a colour.
TEST(Vt100Only, IsSentNothingItWouldPrint) {
    SimulatedShowOptions options;
    options.terminal.vt100_only = true;
    options.terminal.before = "user@host:~$ skenzatron\r\n";
    SimulatedShow show(options);
    EXPECT_EQ(show.run(), 0);
    EXPECT_EQ(printed_by_a_vt100(show.terminal().written()), std::vector<std::string>{});
    for (int row = 0; row < show.terminal().rows(); ++row) {
        const std::string text = show.terminal().row_text(row);
        for (const std::string_view trace : {"rgb:", "$q", "10;", "11;", "4;"}) {
            EXPECT_EQ(text.find(trace), std::string::npos) << "row " << row << ": " << text;
        }
    }
}

// Answers typed, not answered: a paste of another terminal's answers (an
// identity, colours, DA1) waiting before the show asked anything, or colour
// answers typed while only the first questions are out. None is taken: a
// VT100 that says nothing of itself is still sent nothing it would print,
// and no colour of the look-alikes is taken for the terminal's.
struct TypedAnswersCase {
    const char* name;
    bool before_the_show; // else at the first retrace, the answers 400 ms away
    std::string_view bytes;
    friend void PrintTo(const TypedAnswersCase& c, std::ostream* os) { *os << c.name; }
};

class TypedAnswers : public testing::TestWithParam<TypedAnswersCase> {};

TEST_P(TypedAnswers, AreNeverTakenForTheTerminals) {
    const TypedAnswersCase& c = GetParam();
    SimulatedShowOptions options;
    options.terminal.vt100_only = true;
    options.terminal.reply_delay = 400ms;
    SimulatedShow show(options);
    if (c.before_the_show) {
        show.terminal().type(c.bytes);
    }
    bool typed = c.before_the_show;
    EXPECT_EQ(show.run(program_main,
                       [&](SimulatedShow& s) {
                           if (!typed) {
                               typed = true;
                               s.terminal().type(c.bytes);
                           }
                       }),
              0);
    EXPECT_FALSE(show.timed_out());
    const terminal::Capabilities& caps = show.monitor().capabilities();
    EXPECT_FALSE(caps.background.known());
    EXPECT_FALSE(caps.foreground.known());
    EXPECT_FALSE(caps.palette[1].known());
    EXPECT_FALSE(caps.secondary.known());
    EXPECT_FALSE(caps.cursor_style.known());
    EXPECT_EQ(printed_by_a_vt100(show.terminal().written()), std::vector<std::string>{});
    for (int row = 0; row < show.terminal().rows(); ++row) {
        const std::string text = show.terminal().row_text(row);
        for (const std::string_view trace : {"rgb:", "$q", "10;", "11;", "4;"}) {
            EXPECT_EQ(text.find(trace), std::string::npos) << "row " << row << ": " << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    LookAlikes, TypedAnswers,
    testing::Values(
        TypedAnswersCase{"identity_colours_and_da1_pasted_before_the_show", true,
                         "\x1bP>|XTerm(379)\x1b\\\x1b[>41;379;0c"
                         "\x1b]10;rgb:0000/0000/0000\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x1b\\"
                         "\x1b]4;1;rgb:0000/ffff/0000\x1b\\\x1bP1$r2 q\x1b\\\x1b[?64;1;2c"},
        TypedAnswersCase{"colours_and_da1_typed_while_the_identity_is_asked", false,
                         "\x1b]10;rgb:0000/0000/0000\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x1b\\"
                         "\x1b]4;1;rgb:0000/ffff/0000\x1b\\\x1bP1$r2 q\x1b\\"
                         "\x1b[?25;1$y\x1b[?64;1;2c"}),
    [](const testing::TestParamInfo<TypedAnswersCase>& p) { return std::string(p.param.name); });

// A terminal that said who it is gets the questions its identity reads.
TEST(Vt100Only, AKnownTerminalIsAskedItsColours) {
    SimulatedShowOptions options;
    SimulatedShow show(options);
    EXPECT_EQ(show.run(), 0);
    const std::string& written = show.terminal().written();
    EXPECT_NE(written.find("\x1b]11;?"), std::string::npos);
    EXPECT_NE(written.find("\x1bP$q q"), std::string::npos);
    EXPECT_NE(written.find("\x1b[?2026$p"), std::string::npos);
}

} // namespace
} // namespace skenzatron_test

namespace skenzatron_test {
namespace {

// The VGA's 16 text colours in a terminal's (ANSI) order.
constexpr std::array<Rgb, 16> vga_ansi{{{0, 0, 0},
                                        {170, 0, 0},
                                        {0, 170, 0},
                                        {170, 85, 0},
                                        {0, 0, 170},
                                        {170, 0, 170},
                                        {0, 170, 170},
                                        {170, 170, 170},
                                        {85, 85, 85},
                                        {255, 85, 85},
                                        {85, 255, 85},
                                        {255, 255, 85},
                                        {85, 85, 255},
                                        {255, 85, 255},
                                        {85, 255, 255},
                                        {255, 255, 255}}};

struct TitleLook {
    bool cells_indexed = false;        // a lit cell of the title is drawn indexed
    std::vector<Rgb> palette_at_title; // the terminal's 16 colours then
    std::vector<Rgb> palette_after;    // and once the show has ended
};

TitleLook title_look(const std::string& secondary_attributes) {
    SimulatedShowOptions options;
    options.terminal.secondary_attributes = secondary_attributes;
    SimulatedShow show(options);
    TitleLook look;
    show.run(program_main, [&](SimulatedShow& s) {
        if (!look.palette_at_title.empty() || !s.prompt_in_window()) {
            return;
        }
        for (const VTermColor& c : s.terminal().colours().palette) {
            look.palette_at_title.push_back(rgb_of(c));
        }
        const CellView name = s.terminal().cell(1, 0); // "Skenzatron"
        look.cells_indexed = VTERM_COLOR_IS_INDEXED(&name.foreground);
    });
    for (const VTermColor& c : show.terminal().colours().palette) {
        look.palette_after.push_back(rgb_of(c));
    }
    return look;
}

std::vector<Rgb> user_palette() {
    std::vector<Rgb> palette;
    for (const VTermColor& c : user.palette) {
        palette.push_back(rgb_of(c));
    }
    return palette;
}

// rxvt-unicode draws a 24-bit colour as the nearest of its 256: the title
// goes in its 16 colours, set to the VGA's while it is shown and put back
// after.
TEST(TitleColours, OnThePaletteWhereExactColoursAreNotDrawnExactly) {
    const TitleLook look = title_look("\x1b[>85;95;0c");
    ASSERT_FALSE(look.palette_at_title.empty()) << "the title was never shown";
    EXPECT_TRUE(look.cells_indexed);
    EXPECT_EQ(look.palette_at_title, std::vector<Rgb>(vga_ansi.begin(), vga_ansi.end()));
    EXPECT_EQ(look.palette_after, user_palette());
}

// How the title's prompt ("press any key to continue", dark grey) and name
// ("S" bright white) are drawn in an editor's terminal (libvterm's DA2).
struct EditorTitle {
    bool seen = false;
    CellView prompt;
    CellView name;
};

EditorTitle editor_title(const std::string& term, const std::string& colorterm) {
    SimulatedShowOptions options;
    options.term = term;
    options.colorterm = colorterm;
    options.terminal.secondary_attributes = "\x1b[>0;100;0c";
    SimulatedShow show(options);
    EditorTitle title;
    show.run(program_main, [&](SimulatedShow& s) {
        if (title.seen || !s.prompt_in_window()) {
            return;
        }
        for (int row = 0; row < s.terminal().rows(); ++row) {
            const std::size_t at = s.terminal().row_text(row).find("press any key");
            if (at != std::string::npos) {
                title.prompt = s.terminal().cell(row, static_cast<int>(at));
                title.name = s.terminal().cell(row - 4, 0);
                title.seen = true;
            }
        }
    });
    return title;
}

// vim's terminal where vim shows 8 colours (TERM=xterm) draws SGR 90-97 as
// the dark colours, 90 as black, and bold as the bright ones: the title's
// bright colours go as bold. With 256 (neovim's TERM) they are the 256's;
// exact only where COLORTERM says the editor draws them.
TEST(TitleColours, InAnEditorsTerminalAsItsTermSays) {
    const EditorTitle eight = editor_title("xterm", "");
    ASSERT_TRUE(eight.seen) << "the title was never shown";
    ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&eight.prompt.foreground));
    EXPECT_EQ(eight.prompt.foreground.indexed.idx, 0);
    EXPECT_TRUE(eight.prompt.bold);
    ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&eight.name.foreground));
    EXPECT_EQ(eight.name.foreground.indexed.idx, 7);
    EXPECT_TRUE(eight.name.bold);

    const EditorTitle many = editor_title("xterm-256color", "");
    ASSERT_TRUE(many.seen) << "the title was never shown";
    ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&many.prompt.foreground));
    EXPECT_EQ(many.prompt.foreground.indexed.idx, 240) << "grey 88, the nearest of the 256";
    EXPECT_FALSE(many.prompt.bold);

    const EditorTitle exact = editor_title("xterm-256color", "truecolor");
    ASSERT_TRUE(exact.seen) << "the title was never shown";
    EXPECT_TRUE(VTERM_COLOR_IS_RGB(&exact.prompt.foreground));
}

TEST(TitleColours, ExactWhereTheTerminalDrawsThem) {
    const TitleLook look = title_look("\x1b[>41;379;0c");
    ASSERT_FALSE(look.palette_at_title.empty()) << "the title was never shown";
    EXPECT_FALSE(look.cells_indexed);
    EXPECT_EQ(look.palette_at_title, user_palette()) << "the palette is the user's again";
    EXPECT_EQ(look.palette_after, user_palette());
}

} // namespace
} // namespace skenzatron_test

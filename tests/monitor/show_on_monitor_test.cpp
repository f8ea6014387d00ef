// The whole show as a terminal sees it, on simulated time: the monitor and
// the session in this process, their bytes read back by libvterm. What the
// monitor decides is checked here against what the machine did: the fade
// of each DAC entry, the dark moment, the colour depth, small windows and
// the prompt kept in view, replies late or never, a slow reader, resizes,
// and a terminal that hangs up.
#include "console/console.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "simulated_show.h"
#include "vga/cp437.h"
#include "virtual_pc/text_memory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace skenzatron_test {
namespace {

constexpr std::string_view doctor_line = "The doctor at vusk research says : ";
constexpr std::array<std::string_view, 11> verdicts = {
    "dont worry about it",
    "don't worry too much",
    "watch out, but I think you're safe",
    "It's possible, but I don't think you have it",
    "I can't decide, test again",
    "theres a 50 percent chance you have it",
    "hmmm its not looking good for you",
    "have you been feeling alright lately?",
    "I hope you have your will written",
    "time to tell your family and friends",
    "oh no! you have one week to live",
};

bool whole_verdict_readable(const SimulatedShow& show) {
    const std::string all = show.window_text();
    const std::size_t at = all.find(doctor_line);
    if (at == std::string::npos) {
        return false;
    }
    const std::string_view rest = std::string_view(all).substr(at + doctor_line.size());
    return std::any_of(verdicts.begin(), verdicts.end(),
                       [&](std::string_view verdict) { return rest.starts_with(verdict); });
}

bool same_colours(const ColourState& a, const ColourState& b) {
    if (!same_rgb(a.foreground, b.foreground) || !same_rgb(a.background, b.background)) {
        return false;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        if (!same_rgb(a.palette[i], b.palette[i])) {
            return false;
        }
    }
    return true;
}

// Every cell of the window black and empty.
bool window_black(const SimulatedTerminal& t) {
    for (int row = 0; row < t.rows(); ++row) {
        for (int column = 0; column < t.columns(); ++column) {
            const CellView c = t.cell(row, column);
            if (c.text != " " || !rgb_is(t.shown(c.background), 0, 0, 0)) {
                return false;
            }
        }
    }
    return true;
}

double ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

int brightest(const VTermColor& c) { return std::max({c.rgb.red, c.rgb.green, c.rgb.blue}); }
int brightest(const vpc::DacColor& c) { return std::max({c.red, c.green, c.blue}); }

// A row of the machine's page as the VGA's font shows it, its first
// `columns` cells, without trailing spaces.
std::string page_row_text(const vpc::Frame& frame, int row, int columns) {
    std::string text;
    for (int column = 0; column < columns; ++column) {
        const std::uint8_t c =
            vpc::word_cell(frame.page[static_cast<std::size_t>(row * vpc::screen_columns + column)])
                .character;
        vga::append_utf8(text, vga::cp437_glyph(c));
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Where the three lines of the fake error stand whole, if they do.
std::optional<int> error_row(const SimulatedTerminal& t) {
    for (int row = 0; row + 2 < t.rows(); ++row) {
        if (t.row_text(row) == "Stub exec failed:" && t.row_text(row + 1) == "dos4gw.exe" &&
            t.row_text(row + 2) == "No such file or directory") {
            return row;
        }
    }
    return std::nullopt;
}

// Whether `shown` is within a few DAC steps (4 in 8 bits each) of `reported`.
bool near(const VTermColor& shown, const VTermColor& reported) {
    const auto close = [](int a, int b) { return std::abs(a - b) <= 16; };
    return close(shown.rgb.red, reported.rgb.red) && close(shown.rgb.green, reported.rgb.green) &&
           close(shown.rgb.blue, reported.rgb.blue);
}

// Rows from the top of the show's 80x25 with something on them: a glyph or
// a lit background.
int rows_drawn(const SimulatedTerminal& t) {
    int drawn = 0;
    for (int row = 0; row < std::min(t.rows(), vpc::screen_rows); ++row) {
        for (int column = 0; column < std::min(t.columns(), vpc::screen_columns); ++column) {
            const CellView c = t.cell(row, column);
            if (c.text != " " || !rgb_is(t.shown(c.background), 0, 0, 0)) {
                drawn = row + 1;
                break;
            }
        }
    }
    return drawn;
}

TEST(ShowOnMonitor, PlaysToTheEndAndGivesTheTerminalBack) {
    SimulatedShow show;
    const int status = show.run();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(show.timed_out());
    EXPECT_TRUE(whole_verdict_readable(show)) << show.window_text();
    EXPECT_TRUE(same_colours(show.terminal().colours(), VtermSession::user_colours()));
    EXPECT_TRUE(show.terminal().cursor_visible());
}

// A terminal colour that shows one VGA text colour, and what the test calls it.
struct Followed {
    const char* name;
    int pc_colour;                                    // whose DAC entry it follows
    std::function<VTermColor(const ColourState&)> of; // the terminal's colour
};

// Each terminal colour the inline part draws with follows the DAC entry of
// the PC colour it shows, on its own: its brightness falls in the share the
// entry's has fallen (within a DAC step), and it is out exactly when the
// entry is. The background shows the PC's black, which goes out with the
// brightest entry under a fade of the whole palette.
TEST(ShowOnMonitor, EveryTerminalColourFollowsItsOwnDacEntryThroughTheFade) {
    const ColourState user = VtermSession::user_colours();
    const std::vector<Followed> followed = {
        {"foreground (light grey)", 7, [](const ColourState& c) { return c.foreground; }},
        {"colour 4 (blue)", 1, [](const ColourState& c) { return c.palette[4]; }},
        {"colour 11 (yellow)", 14, [](const ColourState& c) { return c.palette[11]; }},
        {"colour 9 (light red)", 12, [](const ColourState& c) { return c.palette[9]; }},
        {"colour 6 (cyan)", 3, [](const ColourState& c) { return c.palette[6]; }},
        {"background (black)", 15, [](const ColourState& c) { return c.background; }},
    };
    SimulatedShow show;
    std::optional<vpc::TextPalette> start;
    std::optional<vpc::TextPalette> last_sent;
    int frames_checked = 0;
    bool went_out = false;
    show.run(program_main, [&](SimulatedShow& s) {
        const vpc::Frame frame = s.machine().frame(s.machine().last_frame());
        if (!start) {
            start = frame.colours;
        }
        // The terminal shows what the session sent at the retrace before.
        if (last_sent && *last_sent != *start && !went_out) {
            const ColourState now = s.terminal().colours();
            for (const Followed& f : followed) {
                const auto pc = static_cast<std::size_t>(f.pc_colour);
                const double share =
                    static_cast<double>(brightest((*last_sent)[pc])) / brightest((*start)[pc]);
                const int expected = static_cast<int>(std::lround(brightest(f.of(user)) * share));
                const int shown = brightest(f.of(now));
                EXPECT_NEAR(shown, expected, 6) << f.name << " at frame " << frame.number;
                if (brightest((*last_sent)[pc]) == 0) {
                    EXPECT_EQ(shown, 0) << f.name << " lit after its entry went out";
                }
            }
            ++frames_checked;
            went_out = std::all_of(last_sent->begin(), last_sent->end(),
                                   [](const vpc::DacColor& c) { return brightest(c) == 0; });
        }
        last_sent = frame.colours;
    });
    // The fade's 63 passes that change something, each on its own frame.
    EXPECT_GE(frames_checked, 63);
    EXPECT_TRUE(went_out);
    EXPECT_TRUE(same_colours(show.terminal().colours(), user));
}

// A program of its own: a word in each of two colours, one DAC entry lowered
// for some frames and put back, then a key.
int one_dac_entry() {
    constexpr std::uint16_t dac_write_index = 0x3C8;
    constexpr std::uint16_t dac_data = 0x3C9;
    const auto set_blue = [](std::uint8_t level) {
        port_write(dac_write_index, 1); // text colour 1 is DAC entry 1 in mode 3
        port_write(dac_data, 0);
        port_write(dac_data, 0);
        port_write(dac_data, level);
    };
    const auto wait_frames = [](int frames) {
        for (int i = 0; i < frames; ++i) {
            wait_vertical_retrace();
        }
    };
    console_start();
    console_write("%s", "\x1b[34mblue\x1b[0m \x1b[32mgreen\x1b[0m press any key to continue\n");
    wait_frames(10);
    set_blue(10); // the VGA's blue is (0, 0, 42)
    wait_frames(20);
    set_blue(42);
    wait_frames(10);
    wait_key();
    console_finish();
    return 0;
}

TEST(ShowOnMonitor, OneDacEntryChangesTheOneTerminalColourThatShowsIt) {
    const ColourState user = VtermSession::user_colours();
    SimulatedShow show;
    bool lowered = false;
    const int status = show.run(one_dac_entry, [&](SimulatedShow& s) {
        ColourState now = s.terminal().colours();
        if (!same_rgb(now.palette[4], user.palette[4])) {
            lowered = true;
            // A quarter of the entry's brightness is left.
            EXPECT_NEAR(brightest(now.palette[4]), brightest(user.palette[4]) * 10 / 42, 6);
        }
        now.palette[4] = user.palette[4];
        EXPECT_TRUE(same_colours(now, user)) << "another colour changed";
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(lowered) << "colour 4 never followed its DAC entry";
    EXPECT_TRUE(same_colours(show.terminal().colours(), user));
}

// Between the fade and the title the whole window is black, the user's
// earlier output with it, for longer than a frame of a 30 Hz look; then the
// title comes. The terminal's cursor is not shown in the dark either: the
// PC draws its cursor in the colour of the cell under it, black there, and
// a terminal's own cursor colour (the Linux console's grey) lit the blank
// screen for the frame before the title.
TEST(ShowOnMonitor, TheDarkMomentHidesEverythingForMoreThanAFrame) {
    SimulatedShowOptions options;
    options.terminal.before = "user@host:~$ ls\r\nnotes.txt\r\nuser@host:~$ skenzatron\r\n";
    SimulatedShow show(options);
    std::optional<vpc::Nanos> dark_from;
    std::optional<vpc::Nanos> lit_again;
    show.run(program_main, [&](SimulatedShow& s) {
        if (lit_again) {
            return;
        }
        const bool black = window_black(s.terminal()) && !s.terminal().cursor_visible();
        if (!dark_from && black) {
            dark_from = s.now();
        } else if (dark_from && !black) {
            lit_again = s.now();
            EXPECT_FALSE(s.terminal().screen_contains("user@host"))
                << "the earlier output came back";
        }
    });
    ASSERT_TRUE(dark_from) << "the window never went black";
    ASSERT_TRUE(lit_again) << "nothing came after the black";
    EXPECT_GE(ms(*lit_again - *dark_from), 33.0);
    EXPECT_LE(ms(*lit_again - *dark_from), 200.0);
}

// Over a slow link the black is held as long as on the machine, from when
// the terminal has read it: the link dropped the dark frames and sent the
// black with the title's first rows (14 ms of black at 2 KB/s, none seen
// at 8 KB/s with answers 100 ms late).
struct SlowDarkCase {
    const char* name;
    std::size_t read_rate; // bytes a second
    vpc::Nanos reply_delay;
    friend void PrintTo(const SlowDarkCase& c, std::ostream* os) { *os << c.name; }
};

class SlowDark : public testing::TestWithParam<SlowDarkCase> {};

TEST_P(SlowDark, TheBlackLastsAsOnTheMachine) {
    SimulatedShowOptions options;
    options.terminal.read_rate = GetParam().read_rate;
    options.terminal.reply_delay = GetParam().reply_delay;
    SimulatedShow show(options);
    std::optional<vpc::Nanos> dark_from;
    std::optional<vpc::Nanos> lit_again;
    EXPECT_EQ(show.run(program_main,
                       [&](SimulatedShow& s) {
                           if (lit_again) {
                               return;
                           }
                           const bool black =
                               window_black(s.terminal()) && !s.terminal().cursor_visible();
                           if (!dark_from && black) {
                               dark_from = s.now();
                           } else if (dark_from && !black) {
                               lit_again = s.now();
                           }
                       }),
              0);
    ASSERT_TRUE(dark_from) << "the window never went black";
    ASSERT_TRUE(lit_again) << "nothing came after the black";
    EXPECT_GE(ms(*lit_again - *dark_from), 40.0);
}

INSTANTIATE_TEST_SUITE_P(
    Links, SlowDark,
    testing::Values(SlowDarkCase{"fast", 0, 0ms}, SlowDarkCase{"answers_30ms_late", 0, 30ms},
                    SlowDarkCase{"reads_2kb_a_second", 2048, 0ms},
                    SlowDarkCase{"reads_4kb_a_second_answers_100ms_late", 4096, 100ms},
                    SlowDarkCase{"reads_8kb_a_second_answers_100ms_late", 8192, 100ms},
                    SlowDarkCase{"reads_16kb_a_second_answers_30ms_late", 16384, 30ms}),
    [](const testing::TestParamInfo<SlowDarkCase>& p) { return std::string(p.param.name); });

// The title is painted top to bottom over more than one frame, as the
// machine paints it: no frame takes rows away.
TEST(ShowOnMonitor, TheTitleComesTopToBottomOverMoreThanOneFrame) {
    SimulatedShowOptions options;
    options.terminal.columns = 80;
    options.terminal.rows = 25;
    options.key_at_prompt = false;
    SimulatedShow show(options);
    bool dark = false;
    bool done = false;
    int rows_before = 0;
    int partial_frames = 0;
    show.run(program_main, [&](SimulatedShow& s) {
        if (done) {
            return;
        }
        if (!dark) {
            dark = window_black(s.terminal());
            return;
        }
        const int rows = rows_drawn(s.terminal());
        if (rows >= 23) {
            done = true;
            s.terminal().type("x");
            return;
        }
        EXPECT_GE(rows, rows_before) << "frame " << s.machine().last_frame() << " took rows away";
        if (rows > 0) {
            ++partial_frames;
        }
        rows_before = rows;
    });
    ASSERT_TRUE(dark) << "the window never went black";
    EXPECT_TRUE(done) << "the title never stood whole";
    EXPECT_GE(partial_frames, 1) << "the whole title came in one frame";
}

// A window narrower and lower than the screen shows the picture's top-left,
// cut, not wrapped.
TEST(ShowOnMonitor, ANarrowWindowShowsThePicturesTopLeftCut) {
    SimulatedShowOptions options;
    options.terminal.columns = 40;
    options.terminal.rows = 10;
    options.key_at_prompt = false;
    SimulatedShow show(options);
    std::optional<long long> prompt_frame;
    show.run(program_main, [&](SimulatedShow& s) {
        const long long frame = s.machine().last_frame();
        if (!prompt_frame && s.prompt_in_window()) {
            prompt_frame = frame;
        } else if (prompt_frame && frame == *prompt_frame + 10) {
            const vpc::Frame page = s.machine().frame(frame);
            for (int row = 0; row < 10; ++row) {
                EXPECT_EQ(s.terminal().row_text(row), page_row_text(page, row, 40))
                    << "row " << row;
            }
            s.terminal().type("x");
        }
    });
    EXPECT_TRUE(prompt_frame);
}

// A window of 80x24 moves up one line for the verdict, so that the shell's
// prompt comes under it.
TEST(ShowOnMonitor, ACommonWindowKeepsTheVerdictInViewWithTheCursorUnderIt) {
    SimulatedShowOptions options;
    options.terminal.columns = 80;
    options.terminal.rows = 24;
    SimulatedShow show(options);
    EXPECT_EQ(show.run(), 0);
    EXPECT_TRUE(show.terminal().row_text(22).starts_with(doctor_line));
    EXPECT_EQ(show.terminal().cursor().row, 23);
    EXPECT_EQ(show.terminal().cursor().col, 0);
}

struct DepthCase {
    const char* name;
    const char* term;
    const char* colorterm;
    bool direct;     // SGR 38;2 / 48;2
    bool indexed256; // SGR 38;5 / 48;5
    friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
};

class ColourDepth : public testing::TestWithParam<DepthCase> {};

// The picture is drawn in the colours the terminal can show: exact colours
// only where it takes them (COLORTERM, terminfo's RGB or colors, or a
// -direct entry of the same family), 256 where terminfo says so, else the
// 16.
TEST_P(ColourDepth, ThePictureUsesOnlyColoursTheTerminalShows) {
    const DepthCase& c = GetParam();
    SimulatedShowOptions options;
    options.term = c.term;
    options.colorterm = c.colorterm;
    SimulatedShow show(options);
    std::optional<std::size_t> picture_from;
    show.run(program_main, [&](SimulatedShow& s) {
        if (!picture_from && window_black(s.terminal())) {
            picture_from = s.terminal().written().size();
        }
    });
    ASSERT_TRUE(picture_from);
    const std::string picture = show.terminal().written().substr(*picture_from);
    EXPECT_EQ(picture.find("8;2;") != std::string::npos, c.direct);
    EXPECT_EQ(picture.find("8;5;") != std::string::npos, c.indexed256);
    EXPECT_TRUE(show.terminal().screen_contains(std::string(doctor_line)));
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ColourDepth,
    testing::Values(DepthCase{"putty_16", "putty", "", false, false},
                    DepthCase{"putty_256", "putty-256color", "", false, true},
                    DepthCase{"putty_truecolor", "putty-256color", "truecolor", true, false},
                    // Its family has an entry in direct colour.
                    DepthCase{"xterm", "xterm", "", true, false},
                    DepthCase{"xterm_direct", "xterm-direct", "", true, false}),
    [](const testing::TestParamInfo<DepthCase>& param_info) { return param_info.param.name; });

struct WindowCase {
    const char* name;
    int columns;
    int rows;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class SmallWindow : public testing::TestWithParam<WindowCase> {};

// A window smaller than the screen shows the prompt while the key is awaited
// (wrapped where it is narrower than the words), keeps that view until the
// key, and shows the whole doctor's line once it is typed.
TEST_P(SmallWindow, ShowsThePromptAtTheKeyWaitAndTheWholeVerdictAfter) {
    const WindowCase& c = GetParam();
    SimulatedShowOptions options;
    options.terminal.columns = c.columns;
    options.terminal.rows = c.rows;
    options.key_at_prompt = false;
    SimulatedShow show(options);
    std::optional<long long> prompt_frame;
    std::string view;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        const long long frame = s.machine().last_frame();
        if (!prompt_frame && s.prompt_in_window()) {
            prompt_frame = frame;
        } else if (prompt_frame && frame == *prompt_frame + 10) {
            // The title is whole by now, and the key awaited.
            view = s.window_text();
        } else if (prompt_frame && frame == *prompt_frame + 40) {
            EXPECT_EQ(s.window_text(), view) << "the view changed while the key was awaited";
            EXPECT_TRUE(s.prompt_in_window());
            s.terminal().type("x");
        }
    });
    ASSERT_TRUE(prompt_frame) << "the prompt never showed:\n" << show.window_text();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(whole_verdict_readable(show)) << show.window_text();
    EXPECT_TRUE(same_colours(show.terminal().colours(), VtermSession::user_colours()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallWindow,
                         testing::Values(WindowCase{"w80x20", 80, 20}, WindowCase{"w60x15", 60, 15},
                                         WindowCase{"w40x10", 40, 10}, WindowCase{"w80x6", 80, 6},
                                         WindowCase{"w20x5", 20, 5}),
                         [](const testing::TestParamInfo<WindowCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

struct ReplyCase {
    const char* name;
    Answers answers;
    vpc::Nanos delay;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class Replies : public testing::TestWithParam<ReplyCase> {};

// However late the terminal answers, or if it never does, the show starts at
// once under the prompt, the window goes black, the show ends, the colours
// are the user's again and no answer is left for the shell to read as typed.
TEST_P(Replies, LateOrNeverTheShowGoesOnAndLeavesNothingForTheShell) {
    const ReplyCase& c = GetParam();
    const ColourState user = VtermSession::user_colours();
    SimulatedShowOptions options;
    options.terminal.answers = c.answers;
    options.terminal.reply_delay = c.delay;
    // The shell's prompt on row 3, as after a few commands: the error
    // belongs on the rows right under it, not at the window's bottom.
    options.terminal.before = "user@host:~$ cd work\r\nuser@host:~/work$ ls\r\nnotes.txt\r\n"
                              "user@host:~/work$ skenzatron\r\n";
    options.key_at_prompt = false;
    SimulatedShow show(options);
    std::optional<vpc::Nanos> error_at;
    std::optional<int> row;
    bool black = false;
    bool fade_checked = false;
    std::optional<long long> answered_at_key_wait;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        if (!row) {
            row = error_row(s.terminal());
            error_at = s.now();
        }
        const ColourState now = s.terminal().colours();
        if (!fade_checked && !black && !same_colours(now, user)) {
            // The fade's first step starts from the colours the terminal
            // reported: nothing jumps.
            fade_checked = true;
            EXPECT_TRUE(near(now.foreground, user.foreground)) << "the text's colour jumped";
            EXPECT_TRUE(near(now.background, user.background)) << "the background jumped";
            for (std::size_t i = 0; i < 16; ++i) {
                EXPECT_TRUE(near(now.palette[i], user.palette[i])) << "colour " << i << " jumped";
            }
        }
        black = black || window_black(s.terminal());
        // Once the key is awaited and every answer is in, nothing but the
        // user's key ends the wait: no answer was taken for one.
        const long long frame = s.machine().last_frame();
        if (!answered_at_key_wait && s.prompt_in_window() && s.terminal().unread_input() == 0) {
            answered_at_key_wait = frame;
        } else if (answered_at_key_wait && frame == *answered_at_key_wait + 20) {
            EXPECT_FALSE(s.terminal().screen_contains(doctor_line)) << "the wait ended by itself";
            s.terminal().type("x");
        }
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(row) << "the error never stood whole";
    EXPECT_EQ(*row, 4);
    // Nothing waited for the terminal: the error was shown before its first
    // answer could have come.
    EXPECT_LT(ms(*error_at), 100.0);
    if (c.answers != Answers::never && c.delay > 0ms) {
        EXPECT_LT(*error_at, c.delay);
    }
    EXPECT_TRUE(black) << "the window never went black";
    EXPECT_TRUE(whole_verdict_readable(show));
    EXPECT_TRUE(same_colours(show.terminal().colours(), user));
    EXPECT_TRUE(show.terminal().cursor_visible());
    EXPECT_EQ(show.terminal().unread_input(), 0u) << "answers left for the shell";
}

INSTANTIATE_TEST_SUITE_P(Delays, Replies,
                         testing::Values(ReplyCase{"at_once", Answers::like_xterm, 0ms},
                                         ReplyCase{"after_50ms", Answers::like_xterm, 50ms},
                                         ReplyCase{"after_150ms", Answers::like_xterm, 150ms},
                                         ReplyCase{"after_400ms", Answers::like_xterm, 400ms},
                                         ReplyCase{"after_1000ms", Answers::like_xterm, 1000ms},
                                         ReplyCase{"never", Answers::never, 0ms}),
                         [](const testing::TestParamInfo<ReplyCase>& param_info) {
                             return param_info.param.name;
                         });

// A terminal that reads 2 KB a second: frames it cannot take are dropped, so
// the show on it keeps its own time (the fade ends within half a second of
// its end on a fast one), the title arrives as fast as the link carries its
// bytes, and the show ends on exactly the same screen.
TEST(SlowReader, KeepsTheShowsTimeAndEndsOnTheSameScreen) {
    struct Run {
        std::optional<vpc::Nanos> black;
        std::optional<vpc::Nanos> title_done;
        std::size_t black_bytes = 0;
        std::size_t title_bytes = 0;
    };
    const auto watch = [](Run& run) {
        return [&run](SimulatedShow& s) {
            if (!run.black && window_black(s.terminal())) {
                run.black = s.now();
                run.black_bytes = s.terminal().bytes_read();
            } else if (run.black && !run.title_done && rows_drawn(s.terminal()) >= 23) {
                run.title_done = s.now();
                run.title_bytes = s.terminal().bytes_read() - run.black_bytes;
                s.terminal().type("x");
            }
        };
    };
    SimulatedShowOptions options;
    options.key_at_prompt = false;
    SimulatedShow fast(options);
    Run local;
    ASSERT_EQ(fast.run(program_main, watch(local)), 0);

    constexpr std::size_t two_kb = 2048;
    options.terminal.read_rate = two_kb;
    options.terminal.reply_delay = 30ms;
    SimulatedShow slow(options);
    Run remote;
    ASSERT_EQ(slow.run(program_main, watch(remote)), 0);

    ASSERT_TRUE(local.black && remote.black);
    EXPECT_LE(ms(*remote.black - *local.black), 500.0);
    ASSERT_TRUE(local.title_done && remote.title_done);
    const double transfer_ms = 1000.0 * static_cast<double>(local.title_bytes) / two_kb;
    EXPECT_LE(ms(*remote.title_done - *local.title_done), transfer_ms + 500.0);
    EXPECT_LT(slow.terminal().written().size(), fast.terminal().written().size());
    for (int row = 0; row < fast.terminal().rows(); ++row) {
        const std::string expected = fast.terminal().row_text(row);
        if (expected.starts_with(doctor_line)) {
            // The verdict is the clock's.
            EXPECT_TRUE(slow.terminal().row_text(row).starts_with(doctor_line)) << "row " << row;
        } else {
            EXPECT_EQ(slow.terminal().row_text(row), expected) << "row " << row;
        }
    }
    EXPECT_TRUE(same_colours(slow.terminal().colours(), VtermSession::user_colours()));
}

// The window made smaller while the title waits for a key: blacked and drawn
// again whole in its new size, the title's top-left as the machine's page
// holds it, the prompt kept in view.
TEST(Resize, AtTheKeyWaitTheWindowIsDrawnAgainInItsNewSize) {
    SimulatedShowOptions options;
    options.key_at_prompt = false;
    SimulatedShow show(options);
    std::optional<long long> prompt_frame;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        const long long frame = s.machine().last_frame();
        if (!prompt_frame && s.prompt_in_window()) {
            prompt_frame = frame;
            s.resize(60, 20);
        } else if (prompt_frame && frame == *prompt_frame + 5) {
            const vpc::Frame page = s.machine().frame(frame);
            for (int row = 0; row < 20; ++row) {
                EXPECT_EQ(s.terminal().row_text(row), page_row_text(page, row, 60))
                    << "row " << row;
            }
            EXPECT_TRUE(s.prompt_in_window()) << s.window_text();
            s.terminal().type("x");
        }
    });
    ASSERT_TRUE(prompt_frame);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(whole_verdict_readable(show)) << show.window_text();
}

// A terminal that hangs up during the fade ends the show at once: within
// 50 ms of the machine's time, with no more than a few looks at the dead
// link.
TEST(HangUp, DuringTheFadeEndsTheShowAtOnceWithoutSpinning) {
    SimulatedShowOptions options;
    options.key_at_prompt = false;
    SimulatedShow show(options);
    std::optional<vpc::Nanos> hung_up_at;
    const ColourState user = VtermSession::user_colours();
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        if (!hung_up_at && !same_rgb(s.terminal().colours().foreground, user.foreground)) {
            hung_up_at = s.now();
            s.terminal().hang_up();
        }
    });
    ASSERT_TRUE(hung_up_at) << "the fade never began";
    EXPECT_EQ(status, session::Session::hung_up_status);
    EXPECT_TRUE(show.session().hung_up());
    EXPECT_LE(ms(show.now() - *hung_up_at), 50.0);
    EXPECT_LE(show.terminal().reads_after_hang_up() + show.terminal().writes_after_hang_up(), 4u);
}

} // namespace
} // namespace skenzatron_test

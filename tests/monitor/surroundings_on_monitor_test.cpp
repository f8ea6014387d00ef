// Keys and odd terminals on simulated time: what the key decoder makes of the
// bytes a person types, and how the monitor copes with a terminal that
// answers garbage or a window of one cell or of 500 columns, with its
// answers at once or 400 ms late. The real terminal's side (the tty's modes
// that let these bytes through, the signals) is in tests/host.
#include "show/show.h"
#include "simulated_show.h"
#include "virtual_pc/bus_observer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

namespace skenzatron_test {
namespace {

constexpr std::string_view doctor_line = "The doctor at vusk research says : ";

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

bool error_whole(const SimulatedTerminal& t) {
    for (int row = 0; row + 2 < t.rows(); ++row) {
        if (t.row_text(row) == "Stub exec failed:" && t.row_text(row + 1) == "dos4gw.exe" &&
            t.row_text(row + 2) == "No such file or directory") {
            return true;
        }
    }
    return false;
}

// The doctor's line with one of the verdicts after it, somewhere in the
// window (its rows joined, as a wrapped line reads).
bool verdict_readable(const SimulatedShow& show) {
    const std::string all = show.window_text();
    const std::size_t at = all.find(doctor_line);
    if (at == std::string::npos) {
        return false;
    }
    const std::string_view rest = std::string_view(all).substr(at + doctor_line.size());
    for (int position = 0; position < verdict_count; ++position) {
        std::string_view verdict = verdicts[position];
        verdict.remove_suffix(1); // its line feed
        if (rest.starts_with(verdict)) {
            return true;
        }
    }
    return false;
}

struct KeyCase {
    const char* name;
    std::string_view during_prank; // typed while the error stands
    std::string_view at_title;     // typed once the prompt is in view
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class KeysOnMonitor : public testing::TestWithParam<KeyCase> {};

// Any key ends the wait, as on the PC: a key typed during the prank is kept
// and ends it as soon as it begins; an Esc alone becomes a key once no more
// of a sequence follows it; Ctrl-C at the key wait is a key like another
// (DOS reads it without a Ctrl-C check).
TEST_P(KeysOnMonitor, EndTheWaitAsOnThePc) {
    const KeyCase& c = GetParam();
    SimulatedShowOptions options;
    options.key_at_prompt = false;
    options.limit = 30s;
    SimulatedShow show(options);
    bool typed_in_prank = false;
    std::optional<long long> prompt_frame;
    std::optional<vpc::Nanos> typed_at;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        if (!typed_in_prank && error_whole(s.terminal())) {
            typed_in_prank = true;
            s.terminal().type(c.during_prank);
        }
        const long long frame = s.machine().last_frame();
        if (!prompt_frame && s.prompt_in_window()) {
            prompt_frame = frame;
        } else if (prompt_frame && frame == *prompt_frame + 10) {
            // The title is whole by now, and the key awaited.
            typed_at = s.now();
            s.terminal().type(c.at_title);
        }
    });
    ASSERT_TRUE(typed_in_prank) << "the error never stood whole";
    EXPECT_FALSE(show.timed_out()) << "the key did not end the wait";
    EXPECT_EQ(status, 0);
    if (typed_at) {
        // An Esc alone waits out its time; every other key ends the wait
        // within a few frames.
        EXPECT_LT(show.now() - *typed_at, 500ms);
    }
    EXPECT_TRUE(verdict_readable(show)) << show.window_text();
    EXPECT_TRUE(same_colours(show.terminal().colours(), VtermSession::user_colours()));
    EXPECT_TRUE(show.terminal().cursor_visible());
    // Each key typed was pressed once, and the wait took it: none is left.
    vpc::Keyboard& keyboard = show.machine().keyboard();
    keyboard.arrive(show.now());
    EXPECT_TRUE(keyboard.empty());
    EXPECT_FALSE(keyboard.next_arrival());
}

INSTANTIATE_TEST_SUITE_P(Keys, KeysOnMonitor,
                         testing::Values(KeyCase{"typed_during_the_prank", "q", ""},
                                         KeyCase{"arrow", "", "\x1b[A"},
                                         KeyCase{"function_key", "", "\x1bOP"},
                                         KeyCase{"escape_alone", "", "\x1b"},
                                         KeyCase{"utf8_letter", "", "\xc3\xa9"},
                                         KeyCase{"ctrl_c_at_the_key_wait", "", "\x03"}),
                         [](const testing::TestParamInfo<KeyCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

struct TypedAheadCase {
    const char* name;
    std::string_view keys; // typed before the show wrote anything
    Answers answers;
    vpc::Nanos reply_delay; // 0: the answers come in the same read as the keys
    friend void PrintTo(const TypedAheadCase& c, std::ostream* os) { *os << c.name; }
};

class TypedAhead : public testing::TestWithParam<TypedAheadCase> {};

// When the program last wrote before it read its key, and when it read it.
class KeyRead final : public vpc::BusObserver {
  public:
    void seen(const vpc::Event& event) override {
        if (event.kind == vpc::Event::Kind::dos_write && !read_at) {
            last_write_at = event.at;
        } else if (event.kind == vpc::Event::Kind::dos_read_key && !read_at) {
            read_at = event.at;
        }
    }
    std::optional<vpc::Nanos> last_write_at;
    std::optional<vpc::Nanos> read_at;
};

// Keys typed before the show's first output (as over ssh, where they come
// with the shell) come before or with the terminal's first answers: the
// answers are taken as answers and the keys as keys, the PC keeps the key
// through the prank and the fade (its keyboard is not emptied), and the
// title is followed straight away by the verdict.
TEST_P(TypedAhead, TheTitleIsFollowedByTheVerdictAtOnce) {
    const TypedAheadCase& c = GetParam();
    SimulatedShowOptions options;
    options.key_at_prompt = false;
    options.limit = 30s;
    options.terminal.answers = c.answers;
    options.terminal.reply_delay = c.reply_delay;
    SimulatedShow show(options);
    KeyRead key;
    show.machine().attach(&key);
    show.terminal().type(c.keys);
    bool error_seen = false;
    bool prompt_seen = false;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        error_seen = error_seen || error_whole(s.terminal());
        prompt_seen = prompt_seen || s.prompt_in_window();
    });
    show.machine().attach(nullptr);
    EXPECT_FALSE(show.timed_out()) << "the key typed ahead was lost";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(error_seen);
    EXPECT_TRUE(prompt_seen) << "the title never stood in the window";
    EXPECT_TRUE(verdict_readable(show)) << show.window_text();
    // The key was there when the wait began: read as soon as the title's
    // last piece was written (the show's prank and fade take 4 s).
    ASSERT_TRUE(key.read_at && key.last_write_at);
    EXPECT_GT(*key.read_at, 3s);
    EXPECT_LT(*key.read_at - *key.last_write_at, 50ms);
    EXPECT_TRUE(same_colours(show.terminal().colours(), VtermSession::user_colours()));
    // The wait took the key; no byte of an answer became one.
    vpc::Keyboard& keyboard = show.machine().keyboard();
    keyboard.arrive(show.now());
    EXPECT_TRUE(keyboard.empty());
    if (c.answers == Answers::like_xterm) {
        // The answers that came with the key were read as answers.
        EXPECT_TRUE(show.monitor().capabilities().background.known());
        EXPECT_TRUE(show.monitor().capabilities().secondary.known());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TypedAhead,
    testing::Values(
        TypedAheadCase{"key_in_the_read_of_the_first_answers", "x", Answers::like_xterm, 0ms},
        TypedAheadCase{"key_before_late_answers", "x", Answers::like_xterm, 400ms},
        TypedAheadCase{"arrow_in_the_read_of_the_first_answers", "\x1b[A", Answers::like_xterm,
                       0ms},
        TypedAheadCase{"arrow_before_late_answers", "\x1b[A", Answers::like_xterm, 400ms},
        TypedAheadCase{"key_to_a_terminal_answering_nothing", "x", Answers::never, 0ms},
        TypedAheadCase{"key_with_garbage_answers", "x", Answers::garbage, 0ms}),
    [](const testing::TestParamInfo<TypedAheadCase>& param_info) {
        return std::string(param_info.param.name);
    });

// Once the show has given the terminal back, the rows from the cursor down
// are in the terminal's own colours, not the black the picture was drawn
// on: what the shell writes there next looks as it always does.
TEST(GivenBack, TheRowsUnderTheCursorAreInTheTerminalsOwnColours) {
    SimulatedShow show;
    ASSERT_EQ(show.run(), 0);
    const SimulatedTerminal& t = show.terminal();
    const int cursor_row = t.cursor().row;
    ASSERT_LT(cursor_row, t.rows() - 1);
    for (int row = cursor_row + 1; row < t.rows(); ++row) {
        for (const int column : {0, 40, t.columns() - 1}) {
            const CellView c = t.cell(row, column);
            EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&c.background))
                << "row " << row << " column " << column;
            EXPECT_EQ(c.text, " ") << "row " << row << " column " << column;
        }
    }
}

// The PC's normal cursor (lines 6 and 7 of the cell) is an underline on the
// terminal once the show puts it back for the verdict.
TEST(CursorShape, TheNormalCursorIsShownAsAnUnderline) {
    SimulatedShow show;
    ASSERT_EQ(show.run(), 0);
    EXPECT_NE(show.terminal().written().find("\x1b[3 q"), std::string::npos);
}

// One size change is drawn once: at the key wait, with nothing changing on
// the PC, the terminal gets nothing more after the window is drawn anew.
TEST(Resize, OneChangeIsDrawnOnce) {
    SimulatedShowOptions options;
    options.key_at_prompt = false;
    SimulatedShow show(options);
    std::optional<long long> prompt_frame;
    std::size_t after_redraw = 0;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        const long long frame = s.machine().last_frame();
        if (!prompt_frame && s.prompt_in_window()) {
            prompt_frame = frame;
        } else if (prompt_frame && frame == *prompt_frame + 10) {
            s.resize(90, 28);
        } else if (prompt_frame && frame == *prompt_frame + 20) {
            after_redraw = s.terminal().written().size();
        } else if (prompt_frame && frame == *prompt_frame + 60) {
            EXPECT_EQ(s.terminal().written().size(), after_redraw)
                << "the window was drawn again without a change";
            s.terminal().type("x");
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(after_redraw, 0u);
}

struct OddTerminal {
    const char* name;
    Answers answers;
    int columns;
    int rows;
    bool verdict_shown; // there is room for the doctor's line
    friend void PrintTo(const OddTerminal& c, std::ostream* os) { *os << c.name; }
};

using OddCase = std::tuple<OddTerminal, vpc::Nanos>;

class OddTerminals : public testing::TestWithParam<OddCase> {};

// The show plays to its end, its colours go out and come back, and the
// terminal is left in the user's colours with the cursor shown and no
// answer left for the shell.
TEST_P(OddTerminals, TheShowGoesOnAndTheTerminalIsGivenBack) {
    const auto& [odd, delay] = GetParam();
    const ColourState user = VtermSession::user_colours();
    SimulatedShowOptions options;
    options.terminal.answers = odd.answers;
    options.terminal.reply_delay = delay;
    options.terminal.columns = odd.columns;
    options.terminal.rows = odd.rows;
    SimulatedShow show(options);
    bool went_out = false;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        const ColourState now = s.terminal().colours();
        went_out = went_out || rgb_is(now.foreground, 0, 0, 0);
        if (!s.key_typed() && s.machine().last_frame() == 70 * 20) {
            // No prompt where there is no room for it: the key comes anyway.
            s.terminal().type("x");
        }
    });
    EXPECT_FALSE(show.timed_out());
    EXPECT_EQ(status, 0);
    if (odd.answers == Answers::like_xterm) {
        EXPECT_TRUE(went_out) << "the terminal's colours never went out";
    }
    if (odd.verdict_shown) {
        EXPECT_TRUE(verdict_readable(show)) << show.window_text();
    }
    EXPECT_TRUE(same_colours(show.terminal().colours(), user));
    EXPECT_TRUE(show.terminal().cursor_visible());
    EXPECT_EQ(show.terminal().unread_input(), 0u) << "answers left for the shell";
}

constexpr OddTerminal odd_terminals[] = {
    {"terminal_answers_garbage", Answers::garbage, 100, 30, true},
    {"window_1x1", Answers::like_xterm, 1, 1, false},
    {"window_500x200", Answers::like_xterm, 500, 200, true},
};

INSTANTIATE_TEST_SUITE_P(Surroundings, OddTerminals,
                         testing::Combine(testing::ValuesIn(odd_terminals),
                                          testing::Values(vpc::Nanos{0}, vpc::Nanos{400ms})),
                         [](const testing::TestParamInfo<OddCase>& param_info) {
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) > vpc::Nanos{0} ? "_replies_late"
                                                                                   : "");
                         });

// A terminal type the terminal database does not know, or none at all: the
// show is drawn all the same, the error under the prompt, the title and the
// verdict; where the type is unknown the terminal's answers still let its
// colours follow the fade out and the window go black between, and where
// TERM is unset no colour is changed. The terminal ends in its own colours.
struct TermTypeCase {
    const char* name;
    const char* term;
    bool fades; // the terminal's colours go out and the window goes black
    friend void PrintTo(const TermTypeCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalTypes : public testing::TestWithParam<TermTypeCase> {};

bool shows_black_window(const SimulatedTerminal& t) {
    for (int row = 0; row < std::min(t.rows(), 25); ++row) {
        for (int column = 0; column < std::min(t.columns(), 80); ++column) {
            const CellView cell = t.cell(row, column);
            if (cell.text != " " || !rgb_is(t.shown(cell.background), 0, 0, 0)) {
                return false;
            }
        }
    }
    return true;
}

TEST_P(TerminalTypes, TheShowIsDrawnAndTheTerminalIsGivenBack) {
    const TermTypeCase& c = GetParam();
    const ColourState user = VtermSession::user_colours();
    SimulatedShowOptions options;
    options.term = c.term;
    SimulatedShow show(options);
    bool error_under_the_prompt = false;
    bool colours_out = false;
    bool colours_changed = false;
    bool window_black = false;
    const int status = show.run(program_main, [&](SimulatedShow& s) {
        const SimulatedTerminal& t = s.terminal();
        error_under_the_prompt =
            error_under_the_prompt ||
            (t.row_text(1) == "Stub exec failed:" && t.row_text(2) == "dos4gw.exe" &&
             t.row_text(3) == "No such file or directory");
        const ColourState now = t.colours();
        colours_out = colours_out || rgb_is(now.foreground, 0, 0, 0);
        colours_changed = colours_changed || !same_colours(now, user);
        window_black = window_black || shows_black_window(t);
    });
    EXPECT_FALSE(show.timed_out());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(error_under_the_prompt) << "the error never stood under the prompt";
    if (c.fades) {
        EXPECT_TRUE(colours_out) << "the terminal's colours never went out";
        EXPECT_TRUE(window_black) << "the window never went black";
    } else {
        EXPECT_FALSE(colours_changed) << "a colour of the terminal was changed";
    }
    EXPECT_TRUE(show.terminal().row_text(2).starts_with("Skenzatron")) << show.window_text();
    EXPECT_TRUE(verdict_readable(show)) << show.window_text();
    EXPECT_TRUE(same_colours(show.terminal().colours(), user));
    EXPECT_TRUE(show.terminal().cursor_visible());
    EXPECT_EQ(show.terminal().unread_input(), 0u) << "answers left for the shell";
}

INSTANTIATE_TEST_SUITE_P(Surroundings, TerminalTypes,
                         testing::Values(TermTypeCase{"term_unknown", "no-such-terminal-9000",
                                                      true},
                                         TermTypeCase{"term_unset", "", false}),
                         [](const testing::TestParamInfo<TermTypeCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace
} // namespace skenzatron_test

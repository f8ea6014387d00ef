// Every signal that can end or stop the show, sent from outside at ten
// points spread over it. Whatever the point, the terminal must be as the
// shell left it, and the shell must see what it expects: death by the
// signal, or a stop and, once continued, the show played to its end.
//
// The points in the middle of a write to the terminal are made to last by
// stopping the terminal's output (as XOFF does): the program then sits in
// write(2) with the frame in hand until the output goes on.
//
// A point is checked twice: before the signal is sent, and in what the
// terminal shows once the signal took effect (the show dead or stopped). A
// case whose signal found another stage than the one aimed at tested
// nothing of its point: it fails as a miss of the harness, never passes as
// held.
//
// The default run sends at each point one of the signals that end the show
// (a different one at the next point), and the crash (SIGSEGV), the abort
// (SIGABRT) and the stop (SIGTSTP) everywhere; with late replies, one signal
// at each of the first points, all seven in turn; without a terminal type,
// as with one but for the abort. The cases it leaves out are the FullMatrix
// instances (ctest -L terminal_kill_full).
#include "support/terminal_checks.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <span>
#include <tuple>
#include <vector>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

enum class Point {
    start_up,       // the terminal taken, the questions to it being written
    error,          // the fake error stands (the 1.5 s pause)
    typing,         // the retraction half typed
    retraction,     // the retraction whole (the last pause)
    fade_begins,    // the first passes of the fade
    fade_half_down, // the colours half down
    blank,          // every colour out, the window just blacked
    title_write,    // the title's frame being written
    key_wait,       // the title up, the cursor hidden, waiting for a key
    verdict,        // the key typed, the verdict's frame being written
    during_prank,   // (no terminal type) the show under way, before its title
};

struct PointCase {
    Point point;
    const char* name;
};

void PrintTo(const PointCase& c, std::ostream* out) { *out << c.name; }

constexpr PointCase points[] = {
    {Point::start_up, "start_up"},
    {Point::error, "error"},
    {Point::typing, "typing"},
    {Point::retraction, "retraction"},
    {Point::fade_begins, "fade_begins"},
    {Point::fade_half_down, "fade_half_down"},
    {Point::blank, "blank"},
    {Point::title_write, "title_write"},
    {Point::key_wait, "key_wait"},
    {Point::verdict, "verdict"},
};

// The terminal as TERM names it. Without a type the show cannot know the
// terminal's colours (TERM unset: no fade of them) or places no text at all
// (TERM=dumb: the DOS bytes as a file gets them).
struct TermCase {
    const char* name;
    bool unset;
    const char* term;
};

void PrintTo(const TermCase& c, std::ostream* out) { *out << c.name; }

constexpr TermCase xterm{"xterm", false, "xterm-256color"};
constexpr TermCase plain_terms[] = {{"term_dumb", false, "dumb"}, {"term_unset", true, ""}};
// The points such a terminal lets one see.
constexpr PointCase plain_points[] = {{Point::during_prank, "during_prank"},
                                      {Point::key_wait, "key_wait"}};

constexpr std::string_view retraction_text = "hehe just kidding :)";

bool taken(const VtermSession& s) { return !same_termios(s.pty_modes(), s.modes_at_start()); }

// The darkest red of the terminal's foreground the show has set (OSC 10)
// from its `from`-th OSC on, or 256 if it set none: how far the fade got.
// Counted from the retraction on: at start-up the show may set a colour to
// see whether the terminal takes it, and puts it back.
int darkest_foreground_red(const VtermSession& s, std::size_t from) {
    int darkest = 256;
    for (std::size_t i = from; i < s.oscs().size(); ++i) {
        unsigned red = 0;
        if (std::sscanf(s.oscs()[i].command.c_str(), "10;rgb:%x/", &red) == 1) {
            darkest = std::min(darkest, static_cast<int>(red));
        }
    }
    return darkest;
}

int user_foreground_red() { return VtermSession::user_colours().foreground.rgb.red; }
int half_of_the_foreground() { return user_foreground_red() / 2; }

// Where a case stands against its point: what it missed, and from which OSC
// on the fade is counted.
struct Aim {
    std::string missed;
    std::size_t fade_from = 0;   // the first OSC after the retraction
    std::size_t chunks_from = 0; // the first read after it
};

bool fade_begun(const VtermSession& s, const Aim& aim) {
    return darkest_foreground_red(s, aim.fade_from) < user_foreground_red();
}

// The fade is over on the terminal: every lit colour out, or the window
// blacked since the retraction (a link whose answers come late may carry no
// frame in which every colour is out).
bool fade_over(const VtermSession& s, const Aim& aim) {
    if (fade_reached_black(s)) {
        return true;
    }
    for (std::size_t i = aim.chunks_from; i < s.chunks().size(); ++i) {
        if (s.chunks()[i].bytes.find("\x1b[2J") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Waits until the program sits in a write to the held terminal.
void until_blocked_in_write(VtermSession& s, std::string& missed) {
    if (!s.pump_until([&] { return blocked_in_write(s.show_pid()); })) {
        missed = "the program never sat in a write to the held terminal";
    }
}

// Runs the show to `point`; whether the terminal's output is held there.
// What was seen there goes into `missed` if the point was not the one
// aimed at.
bool run_to(VtermSession& s, Point point, const TermCase& term, Aim& aim) {
    const bool dumb = std::string_view(term.term) == "dumb";
    std::string& missed = aim.missed;
    // The fade counts from the retraction, which stands whole before it.
    const auto after_the_retraction = [&] {
        if (!s.pump_until([&] { return s.row_text(4) == retraction_text; })) {
            missed = "no retraction";
            return false;
        }
        aim.fade_from = s.oscs().size();
        aim.chunks_from = s.chunks().size();
        return true;
    };
    switch (point) {
    case Point::start_up:
        // Taking the terminal comes just before the questions.
        if (!s.pump_until([&] { return taken(s); })) {
            missed = "the terminal was never taken";
        }
        until_blocked_in_write(s, missed);
        return true;
    case Point::during_prank:
        if (dumb) {
            // The texts come with the title, in whole blocks: the show is
            // under way once it has the keyboard.
            if (!s.pump_until([&] { return taken(s); })) {
                missed = "the terminal was never taken";
            }
            return false;
        }
        [[fallthrough]];
    case Point::error:
        if (!s.pump_until([&] { return s.row_text(3) == "No such file or directory"; })) {
            missed = "no error";
        } else if (s.row_text(4) != "") {
            missed = "the retraction had begun";
        }
        return false;
    case Point::typing:
        if (!s.pump_until([&] {
                const std::string row = s.row_text(4);
                return row.size() >= 4 && retraction_text.starts_with(row);
            })) {
            missed = "no retraction";
        } else if (s.row_text(4) == retraction_text) {
            missed = "the retraction was whole";
        }
        return false;
    case Point::retraction: after_the_retraction(); return false;
    case Point::fade_begins:
        if (!after_the_retraction()) {
            return false;
        }
        if (!s.pump_until([&] { return fade_begun(s, aim); })) {
            missed = "no fade";
        } else if (darkest_foreground_red(s, aim.fade_from) <= half_of_the_foreground()) {
            missed = "already half down";
        }
        return false;
    case Point::fade_half_down:
        if (!after_the_retraction()) {
            return false;
        }
        if (!s.pump_until([&] {
                return darkest_foreground_red(s, aim.fade_from) <= half_of_the_foreground();
            })) {
            missed = "the fade never got half down";
        } else if (fade_over(s, aim)) {
            missed = "already black";
        }
        return false;
    case Point::blank:
        if (!after_the_retraction()) {
            return false;
        }
        if (!s.pump_until([&] { return fade_over(s, aim); })) {
            missed = "the colours never all went out";
        } else if (title_on_screen(s)) {
            missed = "the title was drawn";
        }
        return false;
    case Point::title_write:
        if (!after_the_retraction()) {
            return false;
        }
        if (!s.pump_until([&] { return fade_over(s, aim); })) {
            missed = "the colours never all went out";
            return false;
        }
        s.hold_output(true);
        if (title_on_screen(s)) {
            missed = "the title was drawn before the output stopped";
        }
        until_blocked_in_write(s, missed);
        return true;
    case Point::key_wait:
    case Point::verdict:
        if (!s.pump_until([&] {
                return dumb ? s.screen_contains("press any key to continue")
                            : title_frame_complete(s);
            })) {
            missed = "no title";
            return false;
        }
        if (point == Point::key_wait) {
            return false;
        }
        s.hold_output(true);
        s.send("x");
        until_blocked_in_write(s, missed);
        return true;
    }
    return false;
}

// What the terminal shows once the signal took effect, against the point:
// the stage the signal found, if it is another.
std::string stage_found(const VtermSession& s, Point point, const Aim& aim) {
    const std::string row = s.row_text(4);
    switch (point) {
    case Point::error:
        return !row.empty() && retraction_text.starts_with(row) ? "the retraction had begun" : "";
    case Point::typing: return row == retraction_text ? "the retraction was whole" : "";
    case Point::retraction: return fade_begun(s, aim) ? "the fade had begun" : "";
    case Point::fade_begins:
        return darkest_foreground_red(s, aim.fade_from) <= half_of_the_foreground()
                   ? "the fade was half down"
                   : "";
    case Point::fade_half_down: return fade_over(s, aim) ? "the colours were out" : "";
    case Point::blank: return title_on_screen(s) ? "the title was drawn" : "";
    case Point::during_prank: return title_text_on_screen(s) ? "the title was drawn" : "";
    case Point::key_wait: return s.screen_contains(doctor_line) ? "the verdict was drawn" : "";
    case Point::start_up:
    case Point::title_write:
    case Point::verdict: return ""; // held in its write until the signal was taken
    }
    return "";
}

SessionOptions options_for(const PointCase& at, const TermCase& term,
                           std::chrono::milliseconds reply_delay = 0ms) {
    SessionOptions options;
    options.before = prompt_with_bar;
    options.reply_delay = reply_delay;
    options.output_held = at.point == Point::start_up;
    options.term_unset = term.unset;
    options.term = term.term;
    return options;
}

// Sends `signal` once the show is at the point, and what the shell then
// finds: the process dead by the signal, or stopped and, once continued,
// played to its end; the terminal as it was.
// One run of a case: what the show and the terminal did wrong, and what the
// harness missed of the point.
struct Outcome {
    std::string missed;
    std::vector<std::string> terminal;
    std::vector<std::string> show;
};

Outcome signal_once(const PointCase& at, const TermCase& term, int signal,
                    std::chrono::milliseconds reply_delay) {
    VtermSession s(options_for(at, term, reply_delay));
    const CursorLook before = cursor_look(s);
    Aim aim;
    const bool held = run_to(s, at.point, term, aim);
    std::string& missed = aim.missed;
    s.signal(signal);
    if (held) {
        // The signal must land while the write waits.
        if (!s.pump_until([&] { return s.signal_taken(signal); }) && missed.empty()) {
            missed = "the signal was not taken while the write waited";
        }
        s.hold_output(false);
    }

    std::vector<std::string> show;
    std::vector<std::string> terminal;
    if (signal != SIGTSTP) {
        const std::optional<int> status = s.wait_exit();
        if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != signal) {
            show.push_back(describe_status(status) + ", not killed by SIG" + sigabbrev_np(signal));
        }
        if (missed.empty()) {
            missed = stage_found(s, at.point, aim);
        }
        terminal = terminal_faults(s, before);
    } else {
        if (!s.pump_until([&] { return s.stopped(); })) {
            show.push_back("never stopped");
        }
        // The terminal was given back before the stop; its bytes may still
        // be on their way, ahead of the shell's line, which must show as
        // written.
        s.pump_until([&] { return terminal_given_back(s, before); }, 5s);
        constexpr std::string_view stopped_line = "[1]+  Stopped  skenzatron";
        if (s.shell_line_through_pty(stopped_line) && !s.screen_contains(stopped_line)) {
            terminal.push_back("while stopped: the shell's line not shown as written");
        }
        if (missed.empty()) {
            missed = stage_found(s, at.point, aim);
        }
        for (const std::string& fault : terminal_faults(s, before)) {
            terminal.push_back("while stopped: " + fault);
        }
        s.signal(SIGCONT);
        const RunToEnd run = run_to_the_end(s);
        if (!run.status || !WIFEXITED(*run.status) || WEXITSTATUS(*run.status) != 0) {
            show.push_back("once continued, " + describe_status(run.status) + ", not exit 0");
        }
        if (!s.screen_contains(doctor_line)) {
            show.push_back("once continued, no verdict");
        }
        for (const std::string& fault : terminal_faults(s, before)) {
            terminal.push_back("at the end: " + fault);
        }
    }
    return {missed, terminal, show};
}

// A moment that lasts a frame or two on the terminal (the dark moment with
// replies late, say) is not always there to be hit: a run that missed its
// point, with nothing else wrong, is made again, up to three runs in all.
void signal_at(const PointCase& at, const TermCase& term, int signal,
               std::chrono::milliseconds reply_delay = 0ms) {
    Outcome outcome;
    int runs = 0;
    do {
        outcome = signal_once(at, term, signal, reply_delay);
        ++runs;
    } while (!outcome.missed.empty() && outcome.terminal.empty() && outcome.show.empty() &&
             runs < 3);
    testing::Test::RecordProperty("point_missed", outcome.missed);
    testing::Test::RecordProperty("runs", runs);
    report(outcome.terminal, outcome.show);
    EXPECT_EQ(outcome.missed, "") << "the harness missed point " << at.name << " in " << runs
                                  << " runs: the case tested nothing of it";
}

using KillCase = std::tuple<int, PointCase>;

class KillMatrix : public testing::TestWithParam<KillCase> {};

TEST_P(KillMatrix, TheTerminalAsItWasAndTheStatusTheShellExpects) {
    const auto& [signal, at] = GetParam();
    signal_at(at, xterm, signal);
}

// The same with every reply of the terminal 400 ms late, as over a slow
// link.
class KillMatrixRepliesLate : public testing::TestWithParam<KillCase> {};

TEST_P(KillMatrixRepliesLate, TheTerminalAsItWasAndTheStatusTheShellExpects) {
    const auto& [signal, at] = GetParam();
    signal_at(at, xterm, signal, 400ms);
}

// The same where TERM names no terminal the show knows how to draw on.
using PlainKillCase = std::tuple<int, PointCase, TermCase>;

class KillMatrixWithoutTerminalType : public testing::TestWithParam<PlainKillCase> {};

TEST_P(KillMatrixWithoutTerminalType, TheTerminalAsItWasAndTheStatusTheShellExpects) {
    const auto& [signal, at, term] = GetParam();
    signal_at(at, term, signal);
}

// The terminal's answers to the questions the show asked at start-up must not
// come after it gave the terminal back: the terminal then echoes them as text
// on the shell's line, and the shell reads them as typed.
TEST(LateAnswers, AreNotEchoedWhenASignalEndsTheShowEarly) {
    VtermSession s(options_for({Point::error, "error"}, xterm));
    Aim aim;
    run_to(s, Point::error, xterm, aim);
    s.signal(SIGINT);
    std::vector<std::string> show;
    if (!s.wait_exit()) {
        show.push_back("did not end");
    }
    std::vector<std::string> terminal;
    if (s.screen_contains("^[")) {
        terminal.push_back("the terminal's late answers were echoed");
    }
    report(terminal, show);
}

// A crash once the show has come back from a stop: what a crash handler
// writes must again be there to write.
class CrashAfterSuspend : public testing::TestWithParam<PointCase> {};

TEST_P(CrashAfterSuspend, StillGivesTheTerminalBack) {
    const PointCase& at = GetParam();
    VtermSession s(options_for(at, xterm));
    const CursorLook before = cursor_look(s);
    Aim aim;
    const bool held = run_to(s, at.point, xterm, aim);
    std::string& missed = aim.missed;
    s.signal(SIGTSTP);
    if (held) {
        if (!s.pump_until([&] { return s.signal_taken(SIGTSTP); }) && missed.empty()) {
            missed = "the signal was not taken while the write waited";
        }
        s.hold_output(false);
    }
    std::vector<std::string> show;
    if (!s.pump_until([&] { return s.stopped(); })) {
        show.push_back("never stopped");
    }
    s.pump_until([&] { return terminal_given_back(s, before); }, 5s);
    if (missed.empty()) {
        missed = stage_found(s, at.point, aim);
    }
    const std::size_t chunks_before = s.chunks().size();
    s.signal(SIGCONT);
    // Back: the keys raw again, and the screen drawn anew (more than the
    // question where the cursor is).
    const auto drawn_anew = [&] {
        std::string since;
        for (std::size_t i = chunks_before; i < s.chunks().size(); ++i) {
            since += s.chunks()[i].bytes;
        }
        for (std::size_t at_query = since.find("\x1b[6n"); at_query != std::string::npos;
             at_query = since.find("\x1b[6n")) {
            since.erase(at_query, 4);
        }
        return !since.empty();
    };
    if (!s.pump_until([&] { return taken(s) && drawn_anew(); })) {
        show.push_back("never took the terminal again and drew it");
    }
    s.signal(SIGSEGV);
    const std::optional<int> status = s.wait_exit();
    if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != SIGSEGV) {
        show.push_back(describe_status(status) + ", not killed by SIGSEGV");
    }
    const std::vector<std::string> terminal = terminal_faults(s, before);
    RecordProperty("point_missed", missed);
    report(terminal, show);
    EXPECT_EQ(missed, "") << "the harness missed point " << at.name
                          << ": the case tested nothing of it";
}

// Up to the key wait: after the verdict the show ends before a crash can come.
// What is put back after the stop does not depend on the point: the default
// run takes one point in a held write, one in the fade and the key wait, the
// full run the others.
bool crash_after_suspend_in_default_run(const PointCase& at) {
    return at.point == Point::start_up || at.point == Point::fade_half_down ||
           at.point == Point::key_wait;
}

std::vector<PointCase> crash_after_suspend_points(bool full) {
    std::vector<PointCase> cases;
    for (const PointCase& at : std::span(points).first(std::size(points) - 1)) {
        if (crash_after_suspend_in_default_run(at) != full) {
            cases.push_back(at);
        }
    }
    return cases;
}

std::string point_name(const testing::TestParamInfo<PointCase>& param_info) {
    return std::string(param_info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Points, CrashAfterSuspend,
                         testing::ValuesIn(crash_after_suspend_points(false)), point_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, CrashAfterSuspend,
                         testing::ValuesIn(crash_after_suspend_points(true)), point_name);

constexpr int all_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGTSTP};
// The signals that end the show as a user or the system sends them; the
// default run sends one of them at each point, in turn.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool ends_the_show(int signal) {
    return std::find(std::begin(ending_signals), std::end(ending_signals), signal) !=
           std::end(ending_signals);
}

// Whether the default run sends `signal` at the `index`-th point; `turn`
// shifts which ending signal comes where.
bool in_default_run(int signal, std::size_t index, std::size_t turn) {
    return !ends_the_show(signal) ||
           signal == ending_signals[(index + turn) % std::size(ending_signals)];
}

// The cases of the default run (`full` false) or the rest (`full` true).
std::vector<KillCase> kill_cases(bool full, std::size_t turn) {
    std::vector<KillCase> cases;
    for (std::size_t index = 0; index < std::size(points); ++index) {
        for (const int signal : all_signals) {
            if (in_default_run(signal, index, turn) != full) {
                cases.emplace_back(signal, points[index]);
            }
        }
    }
    return cases;
}

std::string kill_case_name(const testing::TestParamInfo<KillCase>& param_info) {
    return std::string("SIG") + sigabbrev_np(std::get<0>(param_info.param)) + "_at_" +
           std::get<1>(param_info.param).name;
}

// With late replies: one signal at each point, each of the seven in turn
// (what late answers change is what is still to be read when the terminal
// is given back, which any signal shows). The answers are on their way only
// in the show's first moments and after a stop: the default run takes the
// points up to the retraction whole (the stop is the last of them, and asks
// again once continued), the full run the later ones, where the case is the
// matrix's own again.
constexpr std::size_t late_points_in_default_run = 4;
static_assert(points[late_points_in_default_run - 1].point == Point::retraction);

std::vector<KillCase> late_kill_cases(bool full) {
    std::vector<KillCase> cases;
    for (std::size_t index = 0; index < std::size(points); ++index) {
        for (const int signal : all_signals) {
            const bool in_default = index < late_points_in_default_run &&
                                    signal == all_signals[(index + 3) % std::size(all_signals)];
            if (in_default != full) {
                cases.emplace_back(signal, points[index]);
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, KillMatrix, testing::ValuesIn(kill_cases(false, 0)),
                         kill_case_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, KillMatrix, testing::ValuesIn(kill_cases(true, 0)),
                         kill_case_name);
INSTANTIATE_TEST_SUITE_P(Signals, KillMatrixRepliesLate, testing::ValuesIn(late_kill_cases(false)),
                         kill_case_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, KillMatrixRepliesLate,
                         testing::ValuesIn(late_kill_cases(true)), kill_case_name);

std::string plain_kill_case_name(const testing::TestParamInfo<PlainKillCase>& param_info) {
    const auto& [signal, at, term] = param_info.param;
    return std::string("SIG") + sigabbrev_np(signal) + "_at_" + at.name + "_with_" + term.name;
}

// The cases of the default run (`full` false) or the rest (`full` true).
std::vector<PlainKillCase> plain_kill_cases(bool full) {
    std::vector<PlainKillCase> cases;
    std::size_t index = 0;
    for (const PointCase& at : plain_points) {
        for (const TermCase& term : plain_terms) {
            for (const int signal : all_signals) {
                // Without a terminal type the abort takes the crash's way
                // out as SIGSEGV does: it is sent in the full run.
                const bool in_default = signal != SIGABRT && in_default_run(signal, index, 1);
                if (in_default != full) {
                    cases.emplace_back(signal, at, term);
                }
            }
            ++index;
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, KillMatrixWithoutTerminalType,
                         testing::ValuesIn(plain_kill_cases(false)), plain_kill_case_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, KillMatrixWithoutTerminalType,
                         testing::ValuesIn(plain_kill_cases(true)), plain_kill_case_name);

} // namespace
} // namespace skenzatron_test

// Every signal that can end or stop the show, sent from outside at ten
// points spread over it. Whatever the point, the terminal must be as the
// shell left it, and the shell must see what it expects: death by the
// signal, or a stop and, once continued, the show played to its end.
//
// The points in the middle of a write to the terminal are made to last by
// stopping the terminal's output (as XOFF does): the program then sits in
// write(2) with the frame in hand until the output goes on.
#include "terminal_checks.h"

#include <csignal>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <tuple>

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

constexpr std::string_view retraction_text = "hehe just kidding :)";

// Waits until the program sits in a write to the held terminal (or a
// moment, where /proc does not tell).
void until_blocked_in_write(VtermSession& s) {
    if (!s.pump_until([&] { return blocked_in_write(s.show_pid()); }, 2000ms)) {
        s.pump_for(200ms);
    }
}

// Runs the show to `point`; whether the terminal's output is held there.
// What was seen there goes into `missed` if the point was not the one
// aimed at.
bool run_to(VtermSession& s, Point point, std::string& missed) {
    const VTermColor user_foreground = VtermSession::user_colours().foreground;
    switch (point) {
    case Point::start_up:
        // Taking the terminal comes just before the questions.
        if (!s.pump_until([&] { return !same_termios(s.pty_modes(), s.modes_at_start()); })) {
            missed = "the terminal was never taken";
        }
        until_blocked_in_write(s);
        return true;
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
    case Point::retraction:
        if (!s.pump_until([&] { return s.row_text(4) == retraction_text; })) {
            missed = "no retraction";
        } else if (!same_rgb(s.colours().foreground, user_foreground)) {
            missed = "the fade had begun";
        }
        return false;
    case Point::fade_begins:
        if (!s.pump_until([&] { return !same_rgb(s.colours().foreground, user_foreground); })) {
            missed = "no fade";
        } else if (s.colours().foreground.rgb.red < user_foreground.rgb.red / 2) {
            missed = "already half down";
        }
        return false;
    case Point::fade_half_down:
        if (!s.pump_until([&] {
                const ColourState c = s.colours();
                return c.foreground.rgb.red <= user_foreground.rgb.red / 2;
            })) {
            missed = "the fade never got half down";
        } else if (fade_reached_black(s)) {
            missed = "already black";
        }
        return false;
    case Point::blank:
        if (!s.pump_until([&] { return fade_reached_black(s); })) {
            missed = "the colours never all went out";
        } else if (title_on_screen(s)) {
            missed = "the title was drawn";
        }
        return false;
    case Point::title_write:
        if (!s.pump_until([&] { return fade_reached_black(s); })) {
            missed = "the colours never all went out";
            return false;
        }
        s.hold_output(true);
        if (title_on_screen(s)) {
            missed = "the title was drawn before the output stopped";
        }
        until_blocked_in_write(s);
        return true;
    case Point::key_wait:
    case Point::verdict:
        if (!s.pump_until([&] { return title_on_screen(s) && !s.cursor_visible(); })) {
            missed = "no title";
            return false;
        }
        s.pump_for(50ms); // the rest of the frame
        if (point == Point::key_wait) {
            return false;
        }
        s.hold_output(true);
        s.send("x");
        until_blocked_in_write(s);
        return true;
    }
    return false;
}

using KillCase = std::tuple<int, PointCase>;

class KillMatrix : public testing::TestWithParam<KillCase> {};

TEST_P(KillMatrix, TheTerminalAsItWasAndTheStatusTheShellExpects) {
    const auto& [signal, at] = GetParam();
    SessionOptions options;
    options.before = prompt_with_bar;
    options.output_held = at.point == Point::start_up;
    VtermSession s(options);
    const CursorLook before = cursor_look(s);
    std::string missed;
    const bool held = run_to(s, at.point, missed);
    RecordProperty("point_missed", missed);
    if (!missed.empty()) {
        std::printf("[ note     ] point %s not hit as aimed: %s\n", at.name, missed.c_str());
    }
    s.signal(signal);
    if (held) {
        s.pump_for(20ms); // the signal lands while the write waits
        s.hold_output(false);
    }

    std::vector<std::string> show;
    std::vector<std::string> terminal;
    if (signal != SIGTSTP) {
        const std::optional<int> status = s.wait_exit();
        if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != signal) {
            show.push_back(describe_status(status) + ", not killed by SIG" + sigabbrev_np(signal));
        }
        terminal = terminal_faults(s, before);
    } else {
        if (!s.pump_until([&] { return s.stopped(); })) {
            show.push_back("never stopped");
        }
        s.pump_for(50ms);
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
    report(terminal, show);
}

// A crash once the show has come back from a stop: what a crash handler
// writes must again be there to write.
class CrashAfterSuspend : public testing::TestWithParam<PointCase> {};

TEST_P(CrashAfterSuspend, StillGivesTheTerminalBack) {
    const PointCase& at = GetParam();
    SessionOptions options;
    options.before = prompt_with_bar;
    options.output_held = at.point == Point::start_up;
    VtermSession s(options);
    const CursorLook before = cursor_look(s);
    std::string missed;
    const bool held = run_to(s, at.point, missed);
    RecordProperty("point_missed", missed);
    s.signal(SIGTSTP);
    if (held) {
        s.pump_for(20ms);
        s.hold_output(false);
    }
    std::vector<std::string> show;
    if (!s.pump_until([&] { return s.stopped(); })) {
        show.push_back("never stopped");
    }
    s.signal(SIGCONT);
    // Back: the keys raw again, and a frame later the screen drawn anew.
    if (!s.pump_until([&] { return !same_termios(s.pty_modes(), s.modes_at_start()); })) {
        show.push_back("never took the terminal again");
    }
    s.pump_for(50ms);
    s.signal(SIGSEGV);
    const std::optional<int> status = s.wait_exit();
    if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != SIGSEGV) {
        show.push_back(describe_status(status) + ", not killed by SIGSEGV");
    }
    report(terminal_faults(s, before), show);
}

// Up to the key wait: after the verdict the show ends before a crash can come.
INSTANTIATE_TEST_SUITE_P(Points, CrashAfterSuspend,
                         testing::ValuesIn(std::begin(points), std::end(points) - 1),
                         [](const testing::TestParamInfo<PointCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Signals, KillMatrix,
                         testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                                                          SIGSEGV, SIGTSTP),
                                          testing::ValuesIn(points)),
                         [](const testing::TestParamInfo<KillCase>& param_info) {
                             return std::string("SIG") +
                                    sigabbrev_np(std::get<0>(param_info.param)) + "_at_" +
                                    std::get<1>(param_info.param).name;
                         });

} // namespace
} // namespace skenzatron_test

// Job control typed at the keyboard, as a person does it: the suspend key
// (Ctrl-Z) and the quit key (Ctrl-\) go into the terminal as the bytes a
// terminal sends for them, and the terminal's line discipline turns them
// into SIGTSTP and SIGQUIT. Suspended, the terminal is as the shell left it
// and the shell's text shows in its own colours; continued (as `fg` does),
// the show goes on to its end and still waits for a key of its own.
// Quit, it dies by SIGQUIT with the terminal given back first.
#include "support/terminal_checks.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view suspend_key = "\x1a";
constexpr std::string_view quit_key = "\x1c";

enum class Moment {
    start_up,    // the terminal taken, its questions being written
    error,       // the fake error stands
    fade,        // the colours on their way down
    title_write, // the title's frame being written
    key_wait,    // the title up, waiting for a key
};

struct MomentCase {
    Moment moment;
    const char* name;
};

void PrintTo(const MomentCase& c, std::ostream* out) { *out << c.name; }

constexpr MomentCase moments[] = {
    {Moment::start_up, "start_up"},       {Moment::error, "error"},       {Moment::fade, "fade"},
    {Moment::title_write, "title_write"}, {Moment::key_wait, "key_wait"},
};

std::string moment_name(const testing::TestParamInfo<MomentCase>& info) { return info.param.name; }

// The signal a key makes is the kill matrix's, at every point: the default
// run types each key at two moments (the suspend key in a held write and at
// the key wait, where it must be no key for the show; the quit key in the
// fade and in the title's held write), the full run at the others.
std::vector<MomentCase> moments_of(std::initializer_list<Moment> in_default_run, bool full) {
    std::vector<MomentCase> cases;
    for (const MomentCase& at : moments) {
        if ((std::find(in_default_run.begin(), in_default_run.end(), at.moment) !=
             in_default_run.end()) != full) {
            cases.push_back(at);
        }
    }
    return cases;
}

constexpr std::initializer_list<Moment> suspend_key_moments = {Moment::start_up, Moment::key_wait};
constexpr std::initializer_list<Moment> quit_key_moments = {Moment::fade, Moment::title_write};

bool waiting_for_a_key(const VtermSession& s) { return title_on_screen(s) && !s.cursor_visible(); }

// Runs the show to `moment`, where the terminal's output may be held so
// that the key comes while a write waits; false if the moment never came.
bool reach(VtermSession& s, Moment moment) {
    const VTermColor user_foreground = VtermSession::user_colours().foreground;
    switch (moment) {
    case Moment::start_up:
        return s.pump_until([&] { return !same_termios(s.pty_modes(), s.modes_at_start()); }) &&
               s.pump_until([&] { return blocked_in_write(s.show_pid()); }, 2000ms);
    case Moment::error:
        return s.pump_until([&] { return s.row_text(3) == "No such file or directory"; });
    case Moment::fade:
        return s.pump_until([&] { return !same_rgb(s.colours().foreground, user_foreground); });
    case Moment::title_write:
        if (!s.pump_until([&] { return fade_reached_black(s); })) {
            return false;
        }
        s.hold_output(true);
        return s.pump_until([&] { return blocked_in_write(s.show_pid()); }, 2000ms);
    case Moment::key_wait: return s.pump_until([&] { return waiting_for_a_key(s); });
    }
    return false;
}

SessionOptions options_for(Moment moment) {
    SessionOptions options;
    options.before = prompt_with_bar;
    options.output_held = moment == Moment::start_up;
    return options;
}

// Types `key` at `moment`, and lets a held write go on once the key is in.
void type_at(VtermSession& s, Moment moment, std::string_view key) {
    s.send(key);
    if (moment == Moment::start_up || moment == Moment::title_write) {
        s.hold_output(false);
    }
}

// Reads everything a stopped show wrote before it stopped.
void read_what_was_written(VtermSession& s) {
    for (std::size_t seen = ~std::size_t{0}; seen != s.bytes_received();) {
        seen = s.bytes_received();
        s.pump_once(0);
    }
}

class SuspendKey : public testing::TestWithParam<MomentCase> {};

TEST_P(SuspendKey, StopsWithTheTerminalGivenBackAndFgResumesTheShow) {
    const MomentCase& at = GetParam();
    VtermSession s(options_for(at.moment));
    const CursorLook before = cursor_look(s);
    ASSERT_TRUE(reach(s, at.moment)) << "the show never reached " << at.name;
    type_at(s, at.moment, suspend_key);

    std::vector<std::string> terminal;
    std::vector<std::string> show;
    if (!s.pump_until([&] { return s.stopped(); })) {
        show.push_back("never stopped");
    }
    read_what_was_written(s);
    for (const std::string& fault : terminal_faults(s, before)) {
        terminal.push_back("while stopped: " + fault);
    }
    // As `fg` does: the terminal's foreground job is still the show.
    s.signal(SIGCONT);
    if (!s.pump_until([&] { return waiting_for_a_key(s) || s.exited(); })) {
        show.push_back("once continued, no title");
    }
    // The suspend key is no key for the show: without one it goes on waiting.
    if (s.pump_until([&] { return s.screen_contains(doctor_line) || s.exited(); }, 300ms)) {
        show.push_back("the key wait ended without a key");
    }
    s.send("x");
    if (!s.pump_until([&] { return s.screen_contains(doctor_line); })) {
        show.push_back("no verdict after the key");
    }
    const std::optional<int> status = s.wait_exit();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        show.push_back(describe_status(status) + ", not exit 0");
    }
    for (const std::string& fault : terminal_faults(s, before)) {
        terminal.push_back("at the end: " + fault);
    }
    report(terminal, show);
}

INSTANTIATE_TEST_SUITE_P(Moments, SuspendKey,
                         testing::ValuesIn(moments_of(suspend_key_moments, false)), moment_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, SuspendKey,
                         testing::ValuesIn(moments_of(suspend_key_moments, true)), moment_name);

class QuitKey : public testing::TestWithParam<MomentCase> {};

TEST_P(QuitKey, DiesBySigquitWithTheTerminalGivenBack) {
    const MomentCase& at = GetParam();
    VtermSession s(options_for(at.moment));
    const CursorLook before = cursor_look(s);
    ASSERT_TRUE(reach(s, at.moment)) << "the show never reached " << at.name;
    type_at(s, at.moment, quit_key);

    std::vector<std::string> show;
    const std::optional<int> status = s.wait_exit();
    if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != SIGQUIT) {
        show.push_back(describe_status(status) + ", not killed by SIGQUIT");
    }
    report(terminal_faults(s, before), show);
}

INSTANTIATE_TEST_SUITE_P(Moments, QuitKey, testing::ValuesIn(moments_of(quit_key_moments, false)),
                         moment_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, QuitKey, testing::ValuesIn(moments_of(quit_key_moments, true)),
                         moment_name);

} // namespace
} // namespace skenzatron_test

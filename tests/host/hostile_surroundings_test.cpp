// The built skenzatron in surroundings that try to break it: standard
// streams that fail or are gone, no controlling terminal, a terminal type
// nobody knows and storms of signals. Every run must end as a show run to
// its end does, with status 0, and give the terminal back as it was.
// Terminals that answer late, never or garbage, and odd window sizes, are
// the monitor's to cope with: tests/monitor, on simulated time.
#include "support/terminal_checks.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string_view>
#include <vector>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

enum class Storm { none, sigwinch, sigcont, sigstop_sigcont };

// Where the fake error must stand whole at some moment: on the line under
// the prompt where the terminal says the cursor is; anywhere, where the
// terminal does not say; nowhere checked where the texts are not drawn by
// the front end (another standard output, the DOS bytes as they are, or no
// room).
enum class ErrorAt { under_prompt, anywhere, unchecked };

struct HostileCase {
    const char* name;
    std::function<void(SessionOptions&)> set_up;
    Storm storm = Storm::none;
    // What the person at this terminal must see of the show.
    // The terminal's colours go out and come back; where it did not say
    // what they are (and they cannot be changed from a guess), the window
    // goes black instead.
    bool fade = true;
    bool verdict_shown = true;    // the title and the verdict end up on the screen
    bool texts_elsewhere = false; // standard output is not this terminal
    ErrorAt error_at = ErrorAt::under_prompt;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileSurroundings : public testing::TestWithParam<HostileCase> {};
// The same, with every reply of the terminal 400 ms late, as over a slow
// link.
class HostileSurroundingsRepliesLate : public testing::TestWithParam<HostileCase> {};

// Signals sent to the show every few milliseconds for the whole show; a
// handler without SA_RESTART makes every wait and every blocked write of
// the program return EINTR.
std::function<void()> storm_of(VtermSession& s, Storm storm) {
    switch (storm) {
    case Storm::none: return {};
    case Storm::sigwinch: return [&s] { s.signal(SIGWINCH); };
    case Storm::sigcont: return [&s] { s.signal(SIGCONT); };
    case Storm::sigstop_sigcont:
        return [&s, count = 0]() mutable {
            // Every tenth pass: stopped, seen stopped, and continued.
            if (++count % 10 == 0) {
                s.signal(SIGSTOP);
                s.pump_until([&s] { return s.stopped() || ::kill(s.show_pid(), 0) != 0; }, 5s);
                s.signal(SIGCONT);
            }
        };
    }
    return {};
}

void run_hostile(const HostileCase& c, std::chrono::milliseconds reply_delay) {
    SessionOptions options;
    options.before = prompt_with_bar;
    options.reply_delay = reply_delay;
    c.set_up(options);
    VtermSession s(options);
    const CursorLook before = cursor_look(s);
    const RunToEnd run = run_to_the_end(s, storm_of(s, c.storm));

    std::vector<std::string> show;
    if (!run.status || !WIFEXITED(*run.status) || WEXITSTATUS(*run.status) != 0) {
        show.push_back(describe_status(run.status) + ", not exit 0");
    }
    if (!run.key_wait_seen) {
        show.push_back("the key wait never showed");
    }
    if (c.error_at == ErrorAt::under_prompt && run.error_row != 1) {
        show.push_back("the error never stood under the prompt");
    } else if (c.error_at == ErrorAt::anywhere && !run.error_row) {
        show.push_back("the error never stood whole");
    }
    // With replies late the colour probe may not be through when the fade
    // begins (a huge window under a sanitizer reads slowly); the show then
    // dims its own cells and the window still goes black, checked below. The
    // slow-link tests hold the colours themselves to replies up to 1 s late.
    const bool colours_known =
        options.answers == Answers::like_xterm && reply_delay == std::chrono::milliseconds(0);
    if (c.fade && colours_known && !run.saw_black) {
        show.push_back("the colours never went out");
    }
    if (c.fade && !run.saw_window_black) {
        show.push_back("the window never went black");
    }
    if (c.verdict_shown && !(title_text_on_screen(s) && s.screen_contains(doctor_line))) {
        show.push_back("no title and verdict on the screen");
    }
    if (c.texts_elsewhere && s.screen_contains("Stub exec failed")) {
        show.push_back("the texts came to the terminal");
    }
    if (options.term == "dumb") {
        // A terminal that cannot place text gets the DOS bytes and nothing
        // of a monitor's: no question, no mode, no colour (but for the
        // test's own mark of the shell's place).
        std::string bytes;
        for (const VtermSession::Chunk& chunk : s.chunks()) {
            bytes += chunk.bytes;
        }
        for (const std::string_view monitor_only : {"\x1b[6n", "\x1b[c", "\x1b[?", "\x1b]"}) {
            for (std::size_t at = bytes.find(monitor_only); at != std::string::npos;
                 at = bytes.find(monitor_only, at + 1)) {
                if (std::string_view(bytes).substr(at).starts_with("\x1b]7777;")) {
                    continue;
                }
                show.push_back("a monitor's sequence went to the dumb terminal: " +
                               testing::PrintToString(bytes.substr(at, 12)));
                break;
            }
        }
    }
    const std::optional<double> first_byte = first_error_byte_ms(s);
    if (first_byte) {
        testing::Test::RecordProperty("first_error_byte_ms",
                                      std::to_string(static_cast<int>(*first_byte)));
        std::printf("[ figure   ] first byte of the error after %.1f ms\n", *first_byte);
    }
    report(terminal_faults(s, before), show);
}

TEST_P(HostileSurroundings, TheShowGoesOnAndTheTerminalIsGivenBack) {
    run_hostile(GetParam(), 0ms);
}

TEST_P(HostileSurroundingsRepliesLate, TheShowGoesOnAndTheTerminalIsGivenBack) {
    run_hostile(GetParam(), 400ms);
}

const HostileCase hostile_cases[] = {
    HostileCase{"stdout_on_dev_full", [](SessionOptions& o) { o.stdout_file = "/dev/full"; },
                Storm::none, true, false, true, ErrorAt::unchecked},
    HostileCase{"stdout_closed", [](SessionOptions& o) { o.stdout_redirect = Redirect::closed; }},
    HostileCase{"stdout_pipe_reader_gone",
                [](SessionOptions& o) { o.stdout_redirect = Redirect::reader_gone; }, Storm::none,
                true, false, true, ErrorAt::unchecked},
    HostileCase{"stdin_closed", [](SessionOptions& o) { o.stdin_redirect = Redirect::closed; }},
    HostileCase{"stdin_dev_null",
                [](SessionOptions& o) { o.stdin_redirect = Redirect::null_device; }},
    // Headless: the terminal gets the DOS bytes as a file would, and
    // gives the keys.
    HostileCase{"no_controlling_terminal", [](SessionOptions& o) { o.own_session = true; },
                Storm::none, false, true, false, ErrorAt::unchecked},
    HostileCase{"term_unset", [](SessionOptions& o) { o.term_unset = true; }, Storm::none, false,
                true},
    HostileCase{"term_dumb", [](SessionOptions& o) { o.term = "dumb"; }, Storm::none, false, true,
                false, ErrorAt::unchecked},
    HostileCase{"term_unknown", [](SessionOptions& o) { o.term = "no-such-terminal-9000"; }},
    HostileCase{"sigwinch_storm", [](SessionOptions&) {}, Storm::sigwinch},
    HostileCase{"sigcont_storm", [](SessionOptions&) {}, Storm::sigcont},
    HostileCase{"sigstop_sigcont_pairs", [](SessionOptions&) {}, Storm::sigstop_sigcont}};

std::string case_name(const testing::TestParamInfo<HostileCase>& param_info) {
    return param_info.param.name;
}

// What an unknown or missing terminal type changes is the monitor's, played
// on simulated time (tests/monitor: TerminalTypes); the real process with
// TERM unset is the kill matrix's without a terminal type. Those two cases
// run with the full run, the others by default.
bool monitors_own(const HostileCase& c) {
    const std::string_view name = c.name;
    return name == "term_unknown" || name == "term_unset";
}

std::vector<HostileCase> cases_of(bool full) {
    std::vector<HostileCase> cases;
    for (const HostileCase& c : hostile_cases) {
        if (monitors_own(c) == full) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Surroundings, HostileSurroundings, testing::ValuesIn(cases_of(false)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, HostileSurroundings, testing::ValuesIn(cases_of(true)),
                         case_name);
// Late answers meet the surroundings only where the show reads the terminal
// while they come: in the storms, where every wait for them is cut short.
// The default run takes those; the full run the others, where the answers
// are in long before anything hostile happens.
std::vector<HostileCase> late_cases(bool full) {
    std::vector<HostileCase> cases;
    for (const HostileCase& c : hostile_cases) {
        if ((c.storm != Storm::none) != full) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Surroundings, HostileSurroundingsRepliesLate,
                         testing::ValuesIn(late_cases(false)), case_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, HostileSurroundingsRepliesLate,
                         testing::ValuesIn(late_cases(true)), case_name);

} // namespace
} // namespace skenzatron_test

// The terminal's modes have one owner, whatever the terminal is. With TERM
// dumb or unset the show is not drawn (or drawn without colours) but the
// terminal is still its keyboard, and every way out gives the modes back:
// death by a signal, a stop (typed or sent), a crash with no stack left.
#include "support/terminal_checks.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <thread>
#include <tuple>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

struct TermCase {
    const char* name;
    bool unset;
    const char* term;
};

void PrintTo(const TermCase& c, std::ostream* out) { *out << c.name; }

constexpr TermCase terms[] = {{"term_dumb", false, "dumb"}, {"term_unset", true, ""}};

enum class Moment {
    prank,    // the terminal taken, the prank on its way (shown or not)
    key_wait, // the title's text out, waiting for a key
};

struct MomentCase {
    Moment moment;
    const char* name;
};

void PrintTo(const MomentCase& c, std::ostream* out) { *out << c.name; }

constexpr MomentCase moments[] = {{Moment::prank, "prank"}, {Moment::key_wait, "key_wait"}};

SessionOptions options_for(const TermCase& term) {
    SessionOptions options;
    options.term_unset = term.unset;
    options.term = term.term;
    return options;
}

bool modes_as_at_start(const VtermSession& s) {
    return same_termios(s.pty_modes(), s.modes_at_start());
}

// Where the show is, read from its text wherever it stands: without a
// monitor the DOS bytes go to the terminal as they are, as to a file (in
// blocks, so the prank shows only once it is over).
bool reach(VtermSession& s, Moment moment) {
    switch (moment) {
    case Moment::prank: return s.pump_until([&] { return !modes_as_at_start(s); });
    case Moment::key_wait:
        return s.pump_until([&] { return s.screen_contains("press any key to continue"); });
    }
    return false;
}

// Reads everything a stopped or ended show wrote.
void read_what_was_written(VtermSession& s) {
    for (std::size_t seen = ~std::size_t{0}; seen != s.bytes_received();) {
        seen = s.bytes_received();
        s.pump_once(0);
    }
}

using DeathCase = std::tuple<TermCase, int, MomentCase>;

class DeathWithoutMonitor : public testing::TestWithParam<DeathCase> {};

TEST_P(DeathWithoutMonitor, GivesTheModesBack) {
    const auto& [term, signal, at] = GetParam();
    VtermSession s(options_for(term));
    ASSERT_TRUE(reach(s, at.moment)) << "the show never reached " << at.name;
    ASSERT_TRUE(s.pump_until([&] { return !modes_as_at_start(s); }, 2000ms))
        << "the terminal was never taken";
    s.signal(signal);
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal)
        << describe_status(status) << ", not killed by SIG" << sigabbrev_np(signal);
    EXPECT_TRUE(modes_as_at_start(s)) << "the terminal left in the show's modes";
}

// The kill matrix's cases without a terminal type, with fewer checks: run
// with its full run.
INSTANTIATE_TEST_SUITE_P(FullMatrix, DeathWithoutMonitor,
                         testing::Combine(testing::ValuesIn(terms),
                                          testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT,
                                                          SIGSEGV),
                                          testing::ValuesIn(moments)),
                         [](const testing::TestParamInfo<DeathCase>& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_SIG" +
                                    sigabbrev_np(std::get<1>(param_info.param)) + "_at_" +
                                    std::get<2>(param_info.param).name;
                         });

using StopCase = std::tuple<TermCase, MomentCase>;

class StopWithoutMonitor : public testing::TestWithParam<StopCase> {};

std::string stop_case_name(const testing::TestParamInfo<StopCase>& param_info) {
    return std::string(std::get<0>(param_info.param).name) + "_at_" +
           std::get<1>(param_info.param).name;
}

// The suspend key typed, as at any terminal.
TEST_P(StopWithoutMonitor, SuspendKeyGivesTheModesBackAndFgTakesThemAgain) {
    const auto& [term, at] = GetParam();
    VtermSession s(options_for(term));
    ASSERT_TRUE(reach(s, at.moment)) << "the show never reached " << at.name;
    ASSERT_TRUE(s.pump_until([&] { return !modes_as_at_start(s); }, 2000ms))
        << "the terminal was never taken";
    s.send("\x1a");
    ASSERT_TRUE(s.pump_until([&] { return s.stopped(); })) << "never stopped";
    EXPECT_TRUE(modes_as_at_start(s)) << "stopped with the terminal in the show's modes";
    s.signal(SIGCONT);
    EXPECT_TRUE(s.pump_until([&] { return !modes_as_at_start(s); }))
        << "never took the terminal again";
    ASSERT_TRUE(reach(s, Moment::key_wait));
    EXPECT_FALSE(s.pump_until([&] { return s.screen_contains(doctor_line) || s.exited(); }, 300ms))
        << "the key wait ended without a key";
    s.send("x");
    EXPECT_TRUE(s.pump_until([&] { return s.screen_contains(doctor_line); })) << "no verdict";
    const std::optional<int> status = s.wait_exit();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(status);
    EXPECT_TRUE(modes_as_at_start(s)) << "the terminal left in the show's modes";
}

// The suspend key's way through the modes is the same at either moment: the
// default run types it in the prank with TERM unset and at the key wait with
// TERM=dumb, the full run the other two.
constexpr StopCase stops_in_default_run[] = {{terms[1], moments[0]}, {terms[0], moments[1]}};
constexpr StopCase stops_in_full_run[] = {{terms[0], moments[0]}, {terms[1], moments[1]}};

INSTANTIATE_TEST_SUITE_P(Terms, StopWithoutMonitor, testing::ValuesIn(stops_in_default_run),
                         stop_case_name);
INSTANTIATE_TEST_SUITE_P(FullMatrix, StopWithoutMonitor, testing::ValuesIn(stops_in_full_run),
                         stop_case_name);

// Whether the window from the cursor on is in the terminal's own background,
// as the end of the show leaves it for what the shell writes next.
bool own_background_after_cursor(const VtermSession& s) {
    const VTermPos at = s.cursor();
    for (int row = at.row; row < s.rows(); ++row) {
        for (int column = row == at.row ? at.col : 0; column < s.columns(); ++column) {
            const CellView cell = s.cell(row, column);
            if (!VTERM_COLOR_IS_DEFAULT_BG(&cell.background)) {
                return false;
            }
        }
    }
    return true;
}

// A stack overflow: the crash handler runs on a stack of its own and gives
// the terminal back as the end of the show does.
struct OverflowCase {
    const char* name;
    bool (*reached)(const VtermSession&);
    bool picture = false; // the title's picture fills the window
};

void PrintTo(const OverflowCase& c, std::ostream* out) { *out << c.name; }

constexpr OverflowCase overflow_points[] = {
    {"error", [](const VtermSession& s) { return s.row_text(3) == "No such file or directory"; }},
    {"mid_fade",
     [](const VtermSession& s) {
         return !same_rgb(s.colours().foreground, VtermSession::user_colours().foreground);
     }},
    {"key_wait", [](const VtermSession& s) { return title_on_screen(s) && !s.cursor_visible(); },
     true},
};

class StackOverflow : public testing::TestWithParam<OverflowCase> {
  protected:
    void SetUp() override { ::setenv("SKENZATRON_PATH", STACK_OVERFLOW_SHOW_PATH, 1); }
    void TearDown() override { ::unsetenv("SKENZATRON_PATH"); }
};

TEST_P(StackOverflow, StillGivesTheTerminalBack) {
    const OverflowCase& at = GetParam();
    SessionOptions options;
    options.before = prompt_with_bar;
    VtermSession s(options);
    const CursorLook before = cursor_look(s);
    ASSERT_TRUE(s.pump_until([&] { return at.reached(s); }))
        << "the show never reached " << at.name;
    s.signal(SIGUSR1);
    std::vector<std::string> show;
    const std::optional<int> status = s.wait_exit();
    if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != SIGSEGV) {
        show.push_back(describe_status(status) + ", not killed by SIGSEGV");
    }
    read_what_was_written(s);
    std::vector<std::string> terminal;
    if (at.picture && !own_background_after_cursor(s)) {
        terminal.push_back("the window after the cursor left in the picture's colours");
    }
    for (const std::string& fault : terminal_faults(s, before)) {
        terminal.push_back(fault);
    }
    report(terminal, show);
}

INSTANTIATE_TEST_SUITE_P(Points, StackOverflow, testing::ValuesIn(overflow_points),
                         [](const testing::TestParamInfo<OverflowCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Two shows started on one terminal at once, as `skenzatron | skenzatron`:
// one owns the terminal and plays on it (the texts of the first go into the
// pipe), the other plays headless and leaves the terminal alone; both end,
// and the terminal ends exactly as it was. Which one takes it is a race, so
// the pipeline runs a few times.
TEST(TwoShows, OnOneTerminalOneDrawsAndTheTerminalEndsAsItWas) {
    for (int run = 0; run < 3; ++run) {
        SessionOptions options;
        options.pipeline = 2;
        options.before = prompt_with_bar;
        VtermSession s(options);
        const CursorLook before = cursor_look(s);
        const RunToEnd end = run_to_the_end(s);
        ASSERT_TRUE(end.status) << "run " << run << ": the shows never ended";
        EXPECT_TRUE(WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0)
            << "run " << run << ": " << describe_status(end.status);
        EXPECT_TRUE(end.key_wait_seen) << "run " << run;
        const std::vector<std::string> faults = terminal_faults(s, before);
        EXPECT_TRUE(faults.empty()) << "run " << run << ": " << joined(faults);
    }
}

// The show's state and its CPU time so far in clock ticks (proc(5):
// /proc/pid/stat, the state after the name, utime and stime); nullopt once
// it is gone or a zombie.
std::optional<long long> cpu_ticks_while_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(paren + 2));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") {
        return std::nullopt;
    }
    std::string skipped;
    for (int field = 4; field < 14; ++field) {
        fields >> skipped;
    }
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    return user + system;
}

// A terminal that hangs up (its side closed) during the fade is a dead
// terminal, not a slow one: the show ends at once, without spinning on the
// hung-up line.
TEST(HangUp, InTheFadeTheShowEndsAtOnceWithoutSpinning) {
    VtermSession s;
    const ColourState user = VtermSession::user_colours();
    ASSERT_TRUE(s.pump_until([&] { return !same_rgb(s.colours().foreground, user.foreground); }))
        << "the fade never began";
    const pid_t show = s.show_pid();
    const std::optional<long long> before = cpu_ticks_while_alive(show);
    ASSERT_TRUE(before);
    const Clock::time_point hung_up_at = Clock::now();
    s.hang_up();
    long long last = *before;
    while (Clock::now() - hung_up_at < 5s) {
        const std::optional<long long> ticks = cpu_ticks_while_alive(show);
        if (!ticks) {
            break;
        }
        last = *ticks;
        std::this_thread::sleep_for(1ms);
    }
    const double ended_ms = milliseconds_between(hung_up_at, Clock::now());
    RecordProperty("ended_after_hang_up_ms", std::to_string(static_cast<int>(ended_ms)));
    std::printf("[ figure   ] the show ended %.1f ms after the hang-up\n", ended_ms);
    EXPECT_FALSE(cpu_ticks_while_alive(show)) << "the show outlived its terminal";
    // 50 ms on a quiet machine; a CI host of two busy cores may take longer
    // to schedule the end.
    EXPECT_LE(ended_ms, 300.0);
    // Ticks of 10 ms: a show that spins on the dead line burns hundreds.
    EXPECT_LE(last - *before, 3) << "the show spun after the hang-up";
}

} // namespace
} // namespace skenzatron_test

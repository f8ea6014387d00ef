// Windows smaller than the 80x25 screen: the picture's top-left, and the
// prompt to press a key, while the key is awaited, and the whole doctor's
// line once it is typed, wrapped where the window is narrower, during the
// show and after it.
#include "terminal_checks.h"
#include "vterm_session.h"

#include <array>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/wait.h>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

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

// The window's rows joined, each padded to the window's width, as a wrapped
// line reads.
std::string window_text(const VtermSession& s) {
    std::string all;
    for (int row = 0; row < s.rows(); ++row) {
        std::string text = s.row_text(row);
        text.resize(static_cast<std::size_t>(s.columns()), ' ');
        all += text;
    }
    return all;
}

bool whole_verdict_readable(const VtermSession& s) {
    const std::string all = window_text(s);
    const std::size_t at = all.find(doctor_line);
    if (at == std::string::npos) {
        return false;
    }
    const std::string_view rest = std::string_view(all).substr(at + doctor_line.size());
    for (const std::string_view verdict : verdicts) {
        if (rest.starts_with(verdict)) {
            return true;
        }
    }
    return false;
}

struct WindowCase {
    const char* name;
    int columns;
    int rows;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class SmallWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(SmallWindow, ShowsThePromptAtTheKeyWaitAndTheWholeVerdictAfter) {
    const WindowCase& c = GetParam();
    SessionOptions options;
    options.columns = c.columns;
    options.rows = c.rows;
    VtermSession s(options);
    const CursorLook before = cursor_look(s);
    // The prompt (row 7, 25 columns) is read across the window's lines
    // where the window is narrower.
    ASSERT_TRUE(s.pump_until([&] {
        return window_text(s).find("press any key to continue") != std::string::npos;
    })) << "the prompt never showed while the key was awaited:\n"
        << window_text(s);
    // Nothing else comes while the key is awaited: the view stays.
    EXPECT_FALSE(s.pump_until([&] { return s.screen_contains(doctor_line); }, 300ms));

    s.send("x");
    EXPECT_TRUE(s.pump_until([&] { return whole_verdict_readable(s) || s.exited(); }))
        << window_text(s);
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(whole_verdict_readable(s)) << "after the show:\n" << window_text(s);
    const std::vector<std::string> faults = terminal_faults(s, before);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallWindow,
                         testing::Values(WindowCase{"w80x20", 80, 20}, WindowCase{"w60x15", 60, 15},
                                         WindowCase{"w40x10", 40, 10}, WindowCase{"w80x6", 80, 6},
                                         WindowCase{"w20x5", 20, 5}),
                         [](const testing::TestParamInfo<WindowCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace
} // namespace skenzatron_test

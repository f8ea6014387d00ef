// The built skenzatron in a terminal, from the prompt line to the shell's
// next prompt.
#include "support/terminal_checks.h"
#include "support/vterm_session.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view doctor = "The doctor at vusk research says : ";

// Every colour of the terminal is out: those that show a lit VGA colour, and
// black and the default background (the user's are not black), which go out
// with the fade of the whole screen.
bool all_black(const ColourState& s) {
    if (!rgb_is(s.foreground, 0, 0, 0) || !rgb_is(s.background, 0, 0, 0)) {
        return false;
    }
    for (const auto& colour : s.palette) {
        if (!rgb_is(colour, 0, 0, 0)) {
            return false;
        }
    }
    return true;
}

bool title_shown(const VtermSession& s) { return s.row_text(2).starts_with("Skenzatron"); }
// The title's last row is up too: the program has done writing and waits for
// the key (a Ctrl-C typed while it still writes is a break, as on DOS).
bool title_finished(const VtermSession& s) {
    return title_shown(s) && s.row_text(22).starts_with("art by k. vusk");
}

// What every way out must leave: the terminal as it was.
void expect_terminal_given_back(VtermSession& s) {
    EXPECT_TRUE(s.cursor_visible());
    EXPECT_TRUE(same_termios(s.pty_modes(), s.modes_at_start()));
    EXPECT_TRUE(same_colours(s.colours(), VtermSession::user_colours()));
    // The shell's text comes out in its own colours.
    const VTermPos at = s.cursor();
    s.write_as_shell("$");
    const CellView prompt = s.cell(at.row, at.col);
    EXPECT_EQ(prompt.text, "$");
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&prompt.foreground));
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&prompt.background));
    EXPECT_FALSE(prompt.blink);
}

TEST(ShowInTerminal, FromThePromptToTheVerdict) {
    VtermSession s;
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(3) == "No such file or directory"; }));
    EXPECT_EQ(s.row_text(0), "user@host:~$ skenzatron");
    EXPECT_EQ(s.row_text(1), "Stub exec failed:");
    EXPECT_EQ(s.row_text(2), "dos4gw.exe");
    // Written in the terminal's own colours, as any command's output.
    const CellView error = s.cell(1, 0);
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&error.foreground));
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&error.background));
    EXPECT_TRUE(same_colours(s.colours(), VtermSession::user_colours()));

    ASSERT_TRUE(s.pump_until([&] { return s.row_text(4) == "hehe just kidding :)"; }));
    EXPECT_EQ(s.cursor().row, 4);
    EXPECT_EQ(s.cursor().col, 20);
    EXPECT_TRUE(s.cursor_visible());

    ASSERT_TRUE(s.pump_until([&] { return all_black(s.colours()); }))
        << "the terminal's colours never all reached black";

    ASSERT_TRUE(s.pump_until([&] { return title_frame_complete(s); }));
    // The blank took the whole window: the prompt line is gone, and what the
    // picture does not cover is black, not the terminal's background.
    EXPECT_NE(s.row_text(0), "user@host:~$ skenzatron");
    for (int row = 0; row < s.rows(); ++row) {
        for (int column = 80; column < s.columns(); ++column) {
            ASSERT_TRUE(rgb_is(s.cell(row, column).background, 0, 0, 0)) << row << "," << column;
        }
    }
    for (int row = 25; row < s.rows(); ++row) {
        EXPECT_EQ(s.row_text(row), "");
        EXPECT_TRUE(rgb_is(s.cell(row, 0).background, 0, 0, 0));
    }
    EXPECT_TRUE(same_colours(s.colours(), VtermSession::user_colours()));

    // The title in the DAC's exact colours.
    const CellView s_cell = s.cell(2, 0);
    EXPECT_EQ(s_cell.text, "S");
    EXPECT_TRUE(rgb_is(s_cell.foreground, 255, 255, 255));
    EXPECT_TRUE(rgb_is(s_cell.background, 0, 0, 0));
    EXPECT_TRUE(rgb_is(s.cell(2, 1).foreground, 255, 255, 85));
    EXPECT_EQ(s.row_text(6).substr(0, 25), "press any key to continue");
    EXPECT_TRUE(rgb_is(s.cell(6, 0).foreground, 85, 85, 85));
    EXPECT_TRUE(s.screen_contains("\u2588")); // the full block, as Unicode
    EXPECT_FALSE(s.cursor_visible());

    // Nothing to wait for: a verdict that must not come in this window.
    EXPECT_FALSE(s.pump_until([&] { return s.screen_contains(doctor); }, 300ms))
        << "a verdict before any key";

    s.send("x");
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(23).starts_with(doctor); }));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // The picture and the verdict stay; the shell goes on under them.
    EXPECT_TRUE(title_shown(s));
    EXPECT_EQ(s.cursor().row, 24);
    EXPECT_EQ(s.cursor().col, 0);
    EXPECT_EQ(s.scrollback_lines(), 0u);
    for (int row = 24; row < s.rows(); ++row) {
        EXPECT_EQ(s.row_text(row), "") << "stray output on row " << row;
    }
    expect_terminal_given_back(s);
}

struct KeyCase {
    const char* name;
    const char* during_prank; // typed while the error stands
    const char* at_title;     // typed once the title is up
    bool verdict;
    int exit_status;
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class KeysInTerminal : public testing::TestWithParam<KeyCase> {};

TEST_P(KeysInTerminal, EndTheWaitAsOnThePc) {
    const KeyCase& c = GetParam();
    VtermSession s;
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(1) == "Stub exec failed:"; }));
    s.send(c.during_prank);
    if (c.exit_status == 130) {
        // DOS sees the Ctrl-C at its next console write and ends the show.
        const std::optional<int> status = s.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 130);
        EXPECT_TRUE(s.screen_contains("^C"));
        EXPECT_FALSE(title_shown(s));
        expect_terminal_given_back(s);
        return;
    }
    ASSERT_TRUE(s.pump_until([&] { return title_finished(s); }));
    s.send(c.at_title);
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(23).starts_with(doctor); }));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.exit_status);
    expect_terminal_given_back(s);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysInTerminal,
    // The keys whose way through the terminal's modes is the point: Enter
    // as CR (no ICRNL) and Ctrl-C as a byte, not SIGINT; and a lone Esc,
    // which becomes a key only after its time while the session sleeps at
    // the key wait on the real clock. What the key decoder makes of other
    // keys is tested on simulated time
    // (tests/monitor/surroundings_on_monitor_test.cpp).
    testing::Values(KeyCase{"enter", "", "\r", true, 0},
                    KeyCase{"escape_alone", "", "\x1b", true, 0},
                    KeyCase{"ctrl_c_at_the_key_wait", "", "\x03", true, 0},
                    KeyCase{"ctrl_c_during_the_prank", "\x03", "", false, 130}),
    [](const testing::TestParamInfo<KeyCase>& param_info) { return param_info.param.name; });

struct SignalCase {
    const char* name;
    int signal;
    enum Point { prank, fade, title } point;
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class SignalsInTerminal : public testing::TestWithParam<SignalCase> {};

void run_to(VtermSession& s, SignalCase::Point point) {
    switch (point) {
    case SignalCase::prank:
        ASSERT_TRUE(s.pump_until([&] { return s.row_text(3) == "No such file or directory"; }));
        break;
    case SignalCase::fade:
        // Some way into the fade: the background lowered, not yet black.
        ASSERT_TRUE(s.pump_until([&] {
            const ColourState c = s.colours();
            return !same_rgb(c.foreground, VtermSession::user_colours().foreground) &&
                   !rgb_is(c.foreground, 0, 0, 0);
        }));
        break;
    case SignalCase::title: ASSERT_TRUE(s.pump_until([&] { return title_shown(s); })); break;
    }
}

TEST_P(SignalsInTerminal, LeaveTheTerminalAsItWas) {
    const SignalCase& c = GetParam();
    VtermSession s;
    run_to(s, c.point);
    s.signal(c.signal);
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), c.signal);
    expect_terminal_given_back(s);
}

// Each of these is a case of the kill matrix's (the same signal at the same
// point, checked there for more): run with its full run.
INSTANTIATE_TEST_SUITE_P(
    FullMatrix, SignalsInTerminal,
    testing::Values(SignalCase{"int_in_the_prank", SIGINT, SignalCase::prank},
                    SignalCase{"int_in_the_fade", SIGINT, SignalCase::fade},
                    SignalCase{"int_at_the_title", SIGINT, SignalCase::title},
                    SignalCase{"term_in_the_fade", SIGTERM, SignalCase::fade},
                    SignalCase{"term_at_the_title", SIGTERM, SignalCase::title},
                    SignalCase{"hup_in_the_fade", SIGHUP, SignalCase::fade},
                    SignalCase{"quit_in_the_fade", SIGQUIT, SignalCase::fade},
                    SignalCase{"segv_in_the_fade", SIGSEGV, SignalCase::fade},
                    SignalCase{"abrt_at_the_title", SIGABRT, SignalCase::title}),
    [](const testing::TestParamInfo<SignalCase>& param_info) { return param_info.param.name; });

class SuspendInTerminal : public testing::TestWithParam<SignalCase::Point> {};

TEST_P(SuspendInTerminal, StopsRestoredAndComesBackDrawn) {
    VtermSession s;
    const CursorLook before = cursor_look(s);
    run_to(s, GetParam());
    s.signal(SIGTSTP);
    ASSERT_TRUE(s.pump_until([&] { return s.stopped(); }));
    // The stop came after the terminal was given back; its bytes may still
    // be on their way.
    s.pump_until([&] { return terminal_given_back(s, before); });
    EXPECT_TRUE(s.cursor_visible());
    EXPECT_TRUE(same_termios(s.pty_modes(), s.modes_at_start()));
    EXPECT_TRUE(same_colours(s.colours(), VtermSession::user_colours()));

    s.signal(SIGCONT);
    ASSERT_TRUE(s.pump_until([&] { return title_shown(s) && !s.cursor_visible(); }));
    EXPECT_FALSE(same_termios(s.pty_modes(), s.modes_at_start())) << "the keys are not raw again";
    s.send(" ");
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains(doctor); }));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    expect_terminal_given_back(s);
}

// The kill matrix's stop in the fade and at the key wait, from its default
// run: run with its full run.
INSTANTIATE_TEST_SUITE_P(FullMatrix, SuspendInTerminal,
                         testing::Values(SignalCase::fade, SignalCase::title),
                         [](const testing::TestParamInfo<SignalCase::Point>& param_info) {
                             return param_info.param == SignalCase::fade ? "in_the_fade"
                                                                         : "at_the_title";
                         });

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RedirectedShow, TextsGoToTheFileWhileTheScreenFades) {
    // Its own file: other runs of the suite may share the folder.
    const std::string path =
        testing::TempDir() + "skenzatron_stdout_" + std::to_string(::getpid()) + ".txt";
    SessionOptions options;
    options.stdout_file = path;
    VtermSession s(options);
    ASSERT_TRUE(s.pump_until([&] { return all_black(s.colours()); }));
    ASSERT_TRUE(
        s.pump_until([&] { return same_colours(s.colours(), VtermSession::user_colours()); }));
    EXPECT_FALSE(s.screen_contains("Stub exec failed:"));
    EXPECT_FALSE(s.screen_contains("user@host")) << "the window was not blanked";
    s.send("x");
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string file = read_file(path);
    EXPECT_TRUE(file.starts_with("Stub exec failed:\r\ndos4gw.exe\r\nNo such file or "
                                 "directory\r\nhehe just kidding :)\x1b[2J"));
    EXPECT_NE(file.find(doctor), std::string::npos);
    EXPECT_TRUE(file.ends_with("\r\n"));
    expect_terminal_given_back(s);
    std::remove(path.c_str());
}

// Standard output on the NUL device: the texts go nowhere, as on the PC; the
// fade and the blanking are the display's and still show.
TEST(RedirectedShow, ToTheNullDeviceTheTextsGoNowhereWhileTheScreenFades) {
    SessionOptions options;
    options.stdout_file = "/dev/null";
    VtermSession s(options);
    ASSERT_TRUE(s.pump_until([&] { return all_black(s.colours()); }));
    ASSERT_TRUE(
        s.pump_until([&] { return same_colours(s.colours(), VtermSession::user_colours()); }));
    s.send("x");
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(s.screen_contains("Stub exec failed:"));
    EXPECT_FALSE(s.screen_contains("press any key"));
    EXPECT_FALSE(s.screen_contains(doctor));
    expect_terminal_given_back(s);
}

TEST(HeadlessShow, WithoutATerminalStandardOutputGetsTheDosBytes) {
    std::array<int, 2> out{};
    ASSERT_EQ(::pipe(out.data()), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid(); // no controlling terminal
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::close(out[0]);
        const std::string program = skenzatron_path();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string bytes;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = ::read(out[0], buffer.data(), buffer.size())) > 0) {
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(bytes.starts_with("Stub exec failed:\r\ndos4gw.exe\r\n"));
    EXPECT_EQ(bytes.find("\x1b[6n"), std::string::npos) << "a terminal query went to the file";
    EXPECT_EQ(bytes.find("\x1b]"), std::string::npos);
    EXPECT_NE(bytes.find(doctor), std::string::npos);
}

} // namespace
} // namespace skenzatron_test

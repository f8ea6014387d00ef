// The whole show through skenzatron-server, seen as a visitor sees it:
// OpenSSH's own ssh on a terminal that libvterm interprets, from the prompt
// line to the shell's next prompt.
#include "server_process.h"
#include "support/terminal_checks.h"
#include "support/vterm_session.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using server_test::ServerProcess;
using skenzatron_test::SessionOptions;
using skenzatron_test::VtermSession;

constexpr std::string_view doctor = "The doctor at vusk research says : ";

bool all_black(const skenzatron_test::ColourState& s) {
    if (!skenzatron_test::rgb_is(s.foreground, 0, 0, 0) ||
        !skenzatron_test::rgb_is(s.background, 0, 0, 0)) {
        return false;
    }
    for (const auto& colour : s.palette) {
        if (!skenzatron_test::rgb_is(colour, 0, 0, 0)) {
            return false;
        }
    }
    return true;
}

SessionOptions visitor(const ServerProcess& server, int columns = 100, int rows = 30) {
    SessionOptions options;
    options.command = server.ssh_command();
    options.columns = columns;
    options.rows = rows;
    options.before = "user@host:~$ ssh -p 2222 anyone@127.0.0.1\r\n";
    return options;
}

// The terminal as it was before ssh: modes, cursor, colours, and the shell's
// text in its own colours.
void expect_terminal_given_back(VtermSession& s) {
    EXPECT_TRUE(s.cursor_visible());
    EXPECT_TRUE(skenzatron_test::same_termios(s.pty_modes(), s.modes_at_start()));
    EXPECT_TRUE(skenzatron_test::same_colours(s.colours(), VtermSession::user_colours()));
    const VTermPos at = s.cursor();
    s.write_as_shell("$");
    const skenzatron_test::CellView prompt = s.cell(at.row, at.col);
    EXPECT_EQ(prompt.text, "$");
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&prompt.foreground));
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&prompt.background));
}

TEST(ShowOverSsh, FromThePromptToTheVerdict) {
    ServerProcess server;
    ASSERT_GT(server.port(), 0);
    VtermSession s(visitor(server));
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(3) == "No such file or directory"; }));
    EXPECT_EQ(s.row_text(0), "user@host:~$ ssh -p 2222 anyone@127.0.0.1");
    EXPECT_EQ(s.row_text(1), "Stub exec failed:");
    EXPECT_EQ(s.row_text(2), "dos4gw.exe");
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(4) == "hehe just kidding :)"; }));

    ASSERT_TRUE(s.pump_until([&] { return all_black(s.colours()); }))
        << "the visitor's colours never all reached black";
    ASSERT_TRUE(s.pump_until([&] { return skenzatron_test::title_frame_complete(s); }));
    EXPECT_EQ(s.row_text(6).substr(0, 25), "press any key to continue");
    EXPECT_TRUE(skenzatron_test::rgb_is(s.cell(2, 0).foreground, 255, 255, 255));
    EXPECT_FALSE(s.cursor_visible());
    EXPECT_FALSE(s.pump_until([&] { return s.screen_contains(doctor); }, 300ms))
        << "a verdict before any key";

    s.send("x");
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(23).starts_with(doctor); }));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(s.row_text(24), "Connection to 127.0.0.1 closed.");
    expect_terminal_given_back(s);
    // The facts the visitor told, in the session's line.
    EXPECT_TRUE(server.wait_for_line("^session source=127\\.0\\.0\\.1:[0-9]+ .* ended=finished "
                                     "status=0 in=[0-9]+ out=[0-9]+ term=\"xterm-256color\" "
                                     "size=100x30 client=\"SSH-2\\.0-OpenSSH_[^\"]+\"$",
                                     5s));
}

// A key typed before anything was shown (it reaches the server with the
// shell request, or just after it) is not lost: the show plays its prank and
// fade, and the wait at the title takes the key at once. A terminal that
// answers nothing sends nothing after the key to wake the show.
class TypedAhead : public testing::TestWithParam<skenzatron_test::Answers> {};

TEST_P(TypedAhead, TheKeyEndsTheWaitAtOnce) {
    ServerProcess server;
    ASSERT_GT(server.port(), 0);
    SessionOptions options = visitor(server);
    options.answers = GetParam();
    VtermSession s(options);
    s.send("x");
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains("No such file or directory"); }));
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains("hehe just kidding :)"); }));
    ASSERT_TRUE(s.pump_until([&] { return skenzatron_test::title_on_screen(s); }));
    // Straight on: no other key comes (the idle limit is two minutes away).
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(23).starts_with(doctor); }, 3s))
        << "the key typed ahead was lost: the show waits at the title";
    EXPECT_TRUE(s.row_text(6).starts_with("press any key to continue"));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(s.row_text(24), "Connection to 127.0.0.1 closed.");
    expect_terminal_given_back(s);
    EXPECT_TRUE(server.wait_for_line(" ended=finished status=0 ", 5s));
}

INSTANTIATE_TEST_SUITE_P(ShowOverSsh, TypedAhead,
                         testing::Values(skenzatron_test::Answers::like_xterm,
                                         skenzatron_test::Answers::never),
                         [](const testing::TestParamInfo<skenzatron_test::Answers>& param_info) {
                             return param_info.param == skenzatron_test::Answers::never
                                        ? std::string("terminal_answering_nothing")
                                        : std::string("terminal_answering_as_xterm");
                         });

TEST(ShowOverSsh, CtrlCInThePrankEndsItAsDosBreakDoes) {
    ServerProcess server;
    VtermSession s(visitor(server));
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(1) == "Stub exec failed:"; }));
    s.send("\x03");
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 130); // the show's own, as ssh passes it on
    EXPECT_FALSE(s.screen_contains(doctor));
    EXPECT_FALSE(skenzatron_test::title_on_screen(s));
    expect_terminal_given_back(s);
    EXPECT_TRUE(server.wait_for_line(" ended=ctrl-c status=130 ", 5s));
}

TEST(ShowOverSsh, AResizeMidShowIsFollowed) {
    ServerProcess server;
    // Too few rows for the picture at first: were the new size not followed,
    // the title's last rows would never be drawn.
    VtermSession s(visitor(server, 80, 20));
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains("Stub exec failed:"); }));
    s.resize(100, 30);
    ASSERT_TRUE(s.pump_until([&] { return skenzatron_test::title_frame_complete(s); }));
    EXPECT_TRUE(s.row_text(22).starts_with("art by k. vusk"));
    s.send("x");
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(23).starts_with(doctor); }));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    expect_terminal_given_back(s);
}

TEST(ShowOverSsh, NoKeyAtTheTitleEndsTheWaitAsCtrlCWouldAndSaysWhy) {
    ServerProcess server({"--idle-limit", "1"});
    VtermSession s(visitor(server));
    ASSERT_TRUE(s.pump_until([&] { return skenzatron_test::title_frame_complete(s); }));
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(23).starts_with(doctor); }, 5s));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(s.screen_contains(
        "no key came for 1 s, so the show went on as if Ctrl-C had been pressed."));
    expect_terminal_given_back(s);
    EXPECT_TRUE(server.wait_for_line(" ended=idle status=0 ", 5s));
}

// Ended from outside the show, in the middle of its fade (the terminal's
// colours on their way to black): the server stopped (SIGTERM without a
// grace, SIGINT), or the session's limit. Each gives the terminal back as it
// was, says why under the show, and ends ssh with the show's status; the
// log says how it ended.
struct OutsideEnd {
    const char* name;
    std::vector<std::string> arguments;
    int signal; // to the server, mid-fade; 0: none
    std::string_view line;
    int exit_status;
    const char* logged;
};

class EndedFromOutside : public testing::TestWithParam<OutsideEnd> {};

TEST_P(EndedFromOutside, GivesTheTerminalBackAndSaysWhy) {
    const OutsideEnd& end = GetParam();
    ServerProcess server(end.arguments);
    VtermSession s(visitor(server));
    ASSERT_TRUE(s.pump_until([&] {
        return !skenzatron_test::same_colours(s.colours(), VtermSession::user_colours());
    })) << "the fade never began";
    const auto asked = skenzatron_test::Clock::now();
    if (end.signal != 0) {
        ::kill(server.pid(), end.signal);
    }
    const auto told = [&] { return s.screen_contains(end.line); };
    ASSERT_TRUE(s.pump_until(told, end.signal != 0 ? 1s : 10s)) << "no word of why";
    if (end.signal != 0) {
        EXPECT_LT(skenzatron_test::Clock::now() - asked, 1s);
    }
    EXPECT_FALSE(all_black(s.colours()));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), end.exit_status);
    expect_terminal_given_back(s);
    EXPECT_TRUE(server.wait_for_line(std::string(" ended=") + end.logged +
                                         " status=" + std::to_string(end.exit_status) + " ",
                                     5s));
}

INSTANTIATE_TEST_SUITE_P(
    ShowOverSsh, EndedFromOutside,
    testing::Values(
        OutsideEnd{"server_stopped",
                   {"--stop-grace", "0"},
                   SIGTERM,
                   "skenzatron-server: the server is stopping, so the show ends here.",
                   143,
                   "stopped"},
        OutsideEnd{"server_interrupted",
                   {},
                   SIGINT,
                   "skenzatron-server: the server is stopping, so the show ends here.",
                   143,
                   "stopped"},
        OutsideEnd{"session_limit",
                   {"--session-limit", "4"},
                   0,
                   "skenzatron-server: the session's limit of 4 s is reached, so the show ends "
                   "here.",
                   124,
                   "session-limit"}),
    [](const testing::TestParamInfo<OutsideEnd>& param_info) {
        return std::string(param_info.param.name);
    });

// A restart (SIGTERM) lets a show in progress go on to its own end: the
// visitor at the title still gets the verdict, and the server ends after.
TEST(ShowOverSsh, AStopLetsAShowInProgressFinish) {
    ServerProcess server({"--stop-grace", "30"});
    VtermSession s(visitor(server));
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains("hehe just kidding :)"); }));
    ::kill(server.pid(), SIGTERM);
    ASSERT_TRUE(s.pump_until([&] { return skenzatron_test::title_frame_complete(s); }));
    s.send("x");
    ASSERT_TRUE(s.pump_until([&] { return s.row_text(23).starts_with(doctor); }));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    expect_terminal_given_back(s);
    EXPECT_TRUE(server.wait_for_line(" ended=finished status=0 ", 5s));
    EXPECT_TRUE(server.wait_for_line("^stopped$", 5s));
}

// A second SIGTERM during the grace ends the shows at once, each with its
// terminal given back.
TEST(ShowOverSsh, ASecondStopEndsTheShowAtOnce) {
    ServerProcess server({"--stop-grace", "60"});
    VtermSession s(visitor(server));
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains("Stub exec failed:"); }));
    ::kill(server.pid(), SIGTERM);
    ASSERT_TRUE(server.wait_for_line("^stopping: 1 shows may run on for up to 60 s$", 5s));
    ASSERT_TRUE(s.pump_until([&] {
        return !skenzatron_test::same_colours(s.colours(), VtermSession::user_colours());
    })) << "the show did not go on into its fade";
    ::kill(server.pid(), SIGTERM);
    ASSERT_TRUE(s.pump_until(
        [&] { return s.screen_contains("the server is stopping, so the show ends here."); }, 2s));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 143);
    expect_terminal_given_back(s);
    EXPECT_TRUE(server.wait_for_line(" ended=stopped status=143 ", 5s));
}

} // namespace

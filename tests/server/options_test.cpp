// The command line, the log line and the pty's terminal name: what a stranger
// or an operator can put in, and what comes out.
#include "server/options.h"
#include "server/session_record.h"
#include "server/visitor.h"

#include <gtest/gtest.h>

namespace {

using server::Command;

Command parse(std::vector<std::string_view> arguments) {
    return server::parse_command_line(arguments);
}

TEST(Options, DefaultsAreSmallAndLocal) {
    const Command command = parse({});
    ASSERT_EQ(command.kind, Command::Kind::run);
    EXPECT_EQ(command.options.listen_host, "127.0.0.1");
    EXPECT_EQ(command.options.listen_port, 2222);
    EXPECT_FALSE(command.options.proxy_protocol);
    EXPECT_EQ(command.options.user, "skenzatron");
}

TEST(Options, FlagsTakeValuesSeparateOrAfterAnEqualsSign) {
    const Command command =
        parse({"--listen", "[::1]:2022", "--per-source=3", "--proxy-protocol",
               "--handshake-timeout", "5", "--idle-limit=30", "--host-key", "/var/lib/x/key",
               "--max-sessions", "9", "--user=_sk-1$", "--keepalive", "0", "--stop-grace=45"});
    ASSERT_EQ(command.kind, Command::Kind::run) << command.error;
    EXPECT_EQ(command.options.listen_host, "::1");
    EXPECT_EQ(command.options.listen_port, 2022);
    EXPECT_EQ(command.options.per_source, 3);
    EXPECT_TRUE(command.options.proxy_protocol);
    EXPECT_EQ(command.options.handshake_timeout.count(), 5);
    EXPECT_EQ(command.options.idle_limit.count(), 30);
    EXPECT_EQ(command.options.host_key, "/var/lib/x/key");
    EXPECT_EQ(command.options.max_sessions, 9);
    EXPECT_EQ(command.options.user, "_sk-1$");
    EXPECT_EQ(command.options.keepalive_interval.count(), 0); // never asked
    EXPECT_EQ(command.options.stop_grace.count(), 45);
}

TEST(Options, BadCommandLinesAreErrors) {
    const std::vector<std::vector<std::string_view>> bad = {
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:0x10"},
        {"--listen", "1.2.3.4:70000"},
        {"--listen", "::1:22"},
        {"--per-source", "0"},
        {"--per-source", "-1"},
        {"--per-source", "2x"},
        {"--idle-limit"},
        {"--handshake-timeout", ""},
        {"--proxy-protocol=yes"},
        {"--colour"},
        {"extra"},
        {"--host-key="},
        {"--user", ""},
        {"--user", "../etc"},
        {"--user", "-x"},
        {"--user", "1st"},
        {"--user", "a$b"},
        {"--user", "name-that-is-longer-than-32-chars"},
        {"--keepalive", "-1"},
        {"--keepalive", "3601"},
        {"--stop-grace", "3601"},
        {"--stop-grace"},
    };
    for (const auto& arguments : bad) {
        const Command command = parse(arguments);
        EXPECT_EQ(command.kind, Command::Kind::error) << arguments.front();
        EXPECT_FALSE(command.error.empty());
    }
}

TEST(Options, HelpNamesEveryFlag) {
    EXPECT_EQ(parse({"--help"}).kind, Command::Kind::help);
    const std::string text = server::usage();
    for (const char* flag :
         {"--listen", "--host-key", "--per-source", "--max-sessions", "--max-startups",
          "--handshake-timeout", "--idle-limit", "--session-limit", "--proxy-protocol", "--user",
          "--keepalive", "--stop-grace", "--help"}) {
        EXPECT_NE(text.find(flag), std::string::npos) << flag;
    }
}

TEST(SessionLine, OneLineOfWordsGrepAndTheJournalRead) {
    server::SessionRecord record;
    record.source = "127.0.0.2:40000";
    // 1798220401 s is 2026-12-25 17:40:01 UTC (date -u -d @1798220401).
    record.start =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'798'220'401'123));
    record.end = record.start + std::chrono::milliseconds(7'250);
    record.ending = server::Ending::finished;
    record.exit_status = 0;
    record.bytes_in = 2100;
    record.bytes_out = 51234;
    EXPECT_EQ(server::session_line(record),
              "session source=127.0.0.2:40000 start=2026-12-25T17:40:01.123Z "
              "end=2026-12-25T17:40:08.373Z seconds=7.250 ended=finished status=0 in=2100 "
              "out=51234");
    record.exit_status.reset();
    record.signal = 11;
    record.ending = server::Ending::crashed;
    const std::string line = server::session_line(record);
    EXPECT_NE(line.find(" ended=crashed signal=11 in="), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(TerminalName, OnlyPlainNamesPass) {
    EXPECT_EQ(server::plain_terminal_name("xterm-256color"), "xterm-256color");
    EXPECT_EQ(server::plain_terminal_name("rxvt-unicode-256color"), "rxvt-unicode-256color");
    EXPECT_EQ(server::plain_terminal_name("screen.xterm-256color"), "screen.xterm-256color");
    for (const char* bad : {"", "../../etc/passwd", "xterm/..", ".hidden", "-x", "xterm 256",
                            "xterm\x1b[2J", "a\nb"}) {
        EXPECT_EQ(server::plain_terminal_name(bad), "") << bad;
    }
    EXPECT_EQ(server::plain_terminal_name(std::string(65, 'x')), "");
}

} // namespace

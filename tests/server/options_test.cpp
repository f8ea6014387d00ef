// The command line, the log line and the pty's terminal name: what a stranger
// or an operator can put in, and what comes out.
#include "server/options.h"
#include "server/session_record.h"
#include "server/visitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

using server::Command;

// Lets a test write a command line as a braced list. The list holds only what follows the
// program's name, so an empty one stands for a start without flags. The views point at string
// literals, which outlive the call.
Command parse(std::vector<std::string_view> arguments) {
    return server::parse_command_line(arguments);
}

TEST(Options, DefaultsAreSmallAndLocal) {
    const Command command = parse({});
    // An ASSERT, because the options below mean something only when the command line was accepted.
    ASSERT_EQ(command.kind, Command::Kind::run);
    EXPECT_EQ(command.options.listen_host, "127.0.0.1");
    EXPECT_EQ(command.options.listen_port, 2222);
    EXPECT_FALSE(command.options.proxy_protocol());
    // The three numbers belong together: newcomers start to be dropped at 50 handshakes, with 30
    // percent, and all are dropped from 200.
    const server::Startups startups = command.options.max_startups;
    EXPECT_EQ(startups.start, 50);
    EXPECT_EQ(startups.rate, 30);
    EXPECT_EQ(startups.full, 200);
    EXPECT_EQ(command.options.user, "skenzatron");
}

// One long command line mixes both spellings, so a parser that took a value from the wrong
// argument would also spoil the flags after it.
TEST(Options, FlagsTakeValuesSeparateOrAfterAnEqualsSign) {
    const Command command =
        parse({"--listen", "[::1]:2022", "--per-source=3", "--proxy-protocol", "--proxy-from",
               "10.0.0.0/8,::1", "--proxy-from=192.0.2.7", "--handshake-timeout", "5",
               "--idle-limit=30", "--host-key", "/var/lib/x/key", "--max-sessions", "9",
               "--user=_sk-1$", "--keepalive", "0", "--stop-grace=45"});
    ASSERT_EQ(command.kind, Command::Kind::run) << command.error;
    // The brackets only keep the address's colons apart from the port's; they are not part of the
    // host.
    EXPECT_EQ(command.options.listen_host, "::1");
    EXPECT_EQ(command.options.listen_port, 2022);
    EXPECT_EQ(command.options.per_source, 3);
    EXPECT_TRUE(command.options.proxy_protocol());
    // A repeated flag adds to the list instead of replacing it: two networks from the comma list
    // and one from the second flag make three.
    EXPECT_EQ(command.options.proxy_from.size(), 3U);
    EXPECT_EQ(command.options.handshake_timeout.count(), 5);
    EXPECT_EQ(command.options.idle_limit.count(), 30);
    EXPECT_EQ(command.options.host_key, "/var/lib/x/key");
    EXPECT_EQ(command.options.max_sessions, 9);
    EXPECT_EQ(command.options.user, "_sk-1$");
    EXPECT_EQ(command.options.keepalive_interval.count(), 0); // never asked
    EXPECT_EQ(command.options.stop_grace.count(), 45);
}

TEST(Options, BadCommandLinesAreErrors) {
    // Each row should fail for one reason, so that it proves one check. Several sit just past a
    // limit: /33 for IPv4, /129 for IPv6, 101 percent, 3601 seconds, a user name of 33 characters.
    // "a$b" fails where "_sk-1$" passed above, since a dollar sign may only come last.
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
        // Without the balancers named, a header from anyone would be believed.
        {"--proxy-protocol"},
        {"--proxy-from", "10.0.0.0/33"},
        {"--proxy-from", "10.0.0.0/"},
        {"--proxy-from", "10.0.0.0/8,"},
        {"--proxy-from", "example.org"},
        {"--proxy-from", "::1/129"},
        {"--max-startups", "10:30"},
        {"--max-startups", "10:0:100"},
        {"--max-startups", "10:101:100"},
        {"--max-startups", "100:30:10"},
        {"--max-startups", "10:30:100:5"},
        {"--silence-limit", "0"},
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
        // The label is the row's first argument, so a row must never be empty; rows for the same
        // flag share a label.
        EXPECT_EQ(command.kind, Command::Kind::error) << arguments.front();
        EXPECT_FALSE(command.error.empty());
    }
}

TEST(Options, HelpNamesEveryFlag) {
    EXPECT_EQ(parse({"--help"}).kind, Command::Kind::help);
    const std::string text = server::usage();
    // This list is kept by hand: a new flag is checked against the help text only once it is added
    // here.
    for (const char* flag :
         {"--listen", "--host-key", "--per-source", "--max-sessions", "--max-startups",
          "--handshake-timeout", "--idle-limit", "--session-limit", "--proxy-protocol", "--help",
          "--per-prefix", "--prefix-startups", "--silence-limit", "--max-waiting", "--proxy-from",
          "--user", "--keepalive", "--stop-grace"}) {
        EXPECT_NE(text.find(flag), std::string::npos) << flag;
    }
}

TEST(Options, StartupsDropMoreAsTheHandshakeSlotsFill) {
    const auto startups = server::parse_startups("10:30:100");
    ASSERT_TRUE(startups);
    // From start to full the percentage climbs in a straight line from the rate to 100. At 55 that
    // is 30 + 70 * 45 / 90 = 65; at 99 it is 99.2, cut to 99. Below start it is 0, and past full
    // it stays 100.
    const std::vector<std::pair<int, int>> cases = {{0, 0},   {9, 0},     {10, 30},  {55, 65},
                                                    {99, 99}, {100, 100}, {500, 100}};
    for (const auto& [in_handshake, percent] : cases) {
        EXPECT_EQ(startups->drop_percent(in_handshake), percent) << in_handshake;
    }
    // A single number is a hard limit, as sshd takes it.
    const auto hard = server::parse_startups("40");
    // With one number there is no climb: the step from 0 to 100 percent falls exactly at 40.
    ASSERT_TRUE(hard);
    EXPECT_EQ(hard->drop_percent(39), 0);
    EXPECT_EQ(hard->drop_percent(40), 100);
}

TEST(Addresses, NetworksAndPrefixes) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"127.0.0.0/8", "127.200.1.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3/24", "10.1.2.200", true},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},
        {"2001:db8::/32", "2001:db8:ff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::/0", "127.0.0.1", false},
        {"192.0.2.0/23", "192.0.3.255", true},
    };
    for (const Case& c : cases) {
        const auto network = server::parse_network(c.network);
        ASSERT_TRUE(network) << c.network;
        sockaddr_storage storage{};
        // Only IPv6 text has a colon, so it picks the family; sockaddr_storage has the size and
        // alignment for both.
        if (std::string_view(c.address).find(':') != std::string_view::npos) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &in->sin_addr), 1);
        }
        const auto address = server::address_of(storage);
        ASSERT_TRUE(address);
        EXPECT_EQ(network->contains(*address), c.inside) << c.network << " " << c.address;
    }
    // Goes through a socket address, as a real connection's would; value() throws, and so fails
    // the test, if no address comes out.
    const auto prefix_of = [](const char* text) {
        sockaddr_storage storage{};
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &in6->sin6_addr);
        return server::address_of(storage).value().prefix();
    };
    // 64 bits are the first four groups; the rest is dropped.
    EXPECT_EQ(prefix_of("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    // An IPv4-mapped address counts in its IPv4 /24.
    EXPECT_EQ(prefix_of("::ffff:198.51.100.77"), "198.51.100.0/24");
}

TEST(SessionLine, OneLineOfWordsGrepAndTheJournalRead) {
    server::SessionRecord record;
    record.source = "127.0.0.2:40000";
    // 1798220401 s is 2026-12-25 17:40:01 UTC (date -u -d @1798220401).
    record.start =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'798'220'401'123));
    // 1.123 s plus 7.250 s gives the 08.373 expected in the end field.
    record.end = record.start + std::chrono::milliseconds(7'250);
    record.ending = server::Ending::finished;
    record.exit_status = 0;
    record.bytes_in = 2100;
    record.bytes_out = 51234;
    // The whole line is compared, so order, spacing and the three decimals are all fixed here.
    EXPECT_EQ(server::session_line(record),
              "session source=127.0.0.2:40000 start=2026-12-25T17:40:01.123Z "
              "end=2026-12-25T17:40:08.373Z seconds=7.250 ended=finished status=0 in=2100 "
              "out=51234");
    // A process killed by a signal has no exit status, so the record holds one or the other.
    record.exit_status.reset();
    record.signal = 11;
    record.ending = server::Ending::crashed;
    const std::string line = server::session_line(record);
    // The spaces on both sides show that signal takes the very place of status, between ended and
    // in.
    EXPECT_NE(line.find(" ended=crashed signal=11 in="), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(TerminalName, OnlyPlainNamesPass) {
    EXPECT_EQ(server::plain_terminal_name("xterm-256color"), "xterm-256color");
    EXPECT_EQ(server::plain_terminal_name("rxvt-unicode-256color"), "rxvt-unicode-256color");
    EXPECT_EQ(server::plain_terminal_name("screen.xterm-256color"), "screen.xterm-256color");
    // Among these are a slash, a leading dot or dash, a space, an escape sequence and a newline.
    // The answer is an empty name, not a cleaned one.
    for (const char* bad : {"", "../../etc/passwd", "xterm/..", ".hidden", "-x", "xterm 256",
                            "xterm\x1b[2J", "a\nb"}) {
        EXPECT_EQ(server::plain_terminal_name(bad), "") << bad;
    }
    // Every character here is allowed, so length alone rejects it.
    EXPECT_EQ(server::plain_terminal_name(std::string(65, 'x')), "");
}

} // namespace

// What a visitor's requests before the show may set, and how the session's
// line shows what the visitor told: every byte a stranger's until checked.
#include "server/session_record.h"
#include "server/visitor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(VisitorEnvironment, OnlyTheLocaleWithAPlainValueIsTaken) {
    struct Case {
        const char* name;
        std::string value;
        bool taken;
    };
    const std::vector<Case> cases{
        {"LANG", "C", true},
        {"LANG", "de_DE.ISO-8859-15@euro", true},
        {"LC_ALL", "C.UTF-8", true},
        {"LC_CTYPE", "en_US.UTF-8", true},
        {"LC_MESSAGES", "fr_FR", true},
        {"LC_", "C", false},
        {"LC_all", "C", false},
        {"LANGUAGE", "fr", false},
        {"TERM", "xterm", false},
        {"LD_PRELOAD", "/tmp/x.so", false},
        {"PATH", "/bin", false},
        {"COLORTERM", "truecolor", false},
        {"LANG", "C; rm -rf /", false},
        {"LANG", "../../etc/passwd", false},
        {"LANG", "en_US.UTF-8\n", false},
        {"LANG", std::string(65, 'a'), false},
        {"LANG", std::string(64, 'a'), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server::accepted_environment(c.name, c.value), c.taken)
            << c.name << "=" << c.value;
    }
}

TEST(VisitorEnvironment, TheLocaleNamesItsCharacterSet) {
    struct Case {
        const char* locale;
        const char* codeset;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"", ""},
             {"C", "ANSI_X3.4-1968"},
             {"POSIX", "ANSI_X3.4-1968"},
             {"en_US", "ANSI_X3.4-1968"},
             {"C.UTF-8", "UTF-8"},
             {"en_US.utf8", "utf8"},
             {"de_DE.ISO-8859-15@euro", "ISO-8859-15"},
             {"sr_RS@latin", "ANSI_X3.4-1968"},
             {"xx.", "ANSI_X3.4-1968"},
         }) {
        EXPECT_EQ(server::locale_name_codeset(c.locale), c.codeset) << c.locale;
    }
}

TEST(SessionLine, WhatTheVisitorToldCannotBreakTheLine) {
    server::SessionRecord record;
    record.source = "192.0.2.7:50000";
    record.ending = server::Ending::finished;
    record.exit_status = 0;
    record.bytes_in = 12;
    record.bytes_out = 3456;
    server::VisitorFacts facts;
    server::printable(facts.term, "xterm-256color");
    server::printable(facts.client, "SSH-2.0-Evil\" ended=crashed\r\nsession \\x");
    facts.columns = 100;
    facts.rows = 30;
    record.facts = facts;
    const std::string line = server::session_line(record);
    EXPECT_TRUE(line.ends_with(" ended=finished status=0 in=12 out=3456 term=\"xterm-256color\" "
                               "size=100x30 client=\"SSH-2.0-Evil? ended=crashed??session ?x\""))
        << line;

    char small[8];
    server::printable(small, "SSH-2.0-OpenSSH_9.2p1");
    EXPECT_STREQ(small, "SSH-2.0");
}

TEST(SessionLine, NoFactsBeforeTheShow) {
    server::SessionRecord record;
    record.source = "192.0.2.7:50000";
    record.ending = server::Ending::handshake_timeout;
    EXPECT_TRUE(server::session_line(record).ends_with(" ended=handshake-timeout in=0 out=0"));
}

} // namespace

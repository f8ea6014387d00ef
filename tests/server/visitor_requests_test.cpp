// What a visitor's requests before the show may set, and how the session's
// line shows what the visitor told: every byte a stranger's until checked.
#include "server/session_record.h"
#include "server/visitor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Names and values are checked separately: LANGUAGE fails although it begins with LANG, and LANG
// itself fails with a space, a slash or a newline in its value. The last two cases fix the length
// limit, 64 characters taken and 65 refused.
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

// The character set is what stands between the dot and any "@", spelled as given:
// "de_DE.ISO-8859-15@euro" gives "ISO-8859-15", and "utf8" stays "utf8". With no dot, or nothing
// after it, the answer is the C locale's ASCII name; only the empty locale gives an empty one.
TEST(VisitorEnvironment, TheLocaleNamesItsCharacterSet) {
    struct Case {
        const char* locale;
        const char* codeset;
    };
    // The type is spelled out because a range-for cannot deduce one from nested braces.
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
    // The quote, the carriage return, the newline and the backslash each come out as "?", so the
    // forged "ended=crashed" stays inside the quoted client field and the record stays on one
    // line.
    server::printable(facts.client, "SSH-2.0-Evil\" ended=crashed\r\nsession \\x");
    facts.columns = 100;
    facts.rows = 30;
    record.facts = facts;
    const std::string line = server::session_line(record);
    EXPECT_TRUE(line.ends_with(" ended=finished status=0 in=12 out=3456 term=\"xterm-256color\" "
                               "size=100x30 client=\"SSH-2.0-Evil? ended=crashed??session ?x\""))
        << line;

    // Eight bytes hold seven characters and the terminating null, so the text is cut after
    // "SSH-2.0".
    char small[8];
    server::printable(small, "SSH-2.0-OpenSSH_9.2p1");
    EXPECT_STREQ(small, "SSH-2.0");
}

// The session channel's requests in the orders clients (and strangers)
// send them: what is granted, and what the show is then told.
TEST(VisitorRequests, AShellOnceAfterAPtyAndTheLastSizeGranted) {
    struct Step {
        const char* request; // pty, env, window, shell, data
        std::string_view text;
        long long columns, rows;
        bool granted;
    };
    // The steps run in order on one object, so each answer depends on those before it: the same
    // shell request is refused before the pty, granted after it, and refused the second time.
    // Moving a row can change the results below it.
    const std::vector<Step> steps{
        {"shell", "", 0, 0, false}, // no terminal yet
        {"window", "", 100, 30, true},
        {"env", "LANG=C", 0, 0, true},
        {"pty", "../etc/passwd", 2000, 50, true}, // no plain name, no terminal's size
        {"pty", "xterm", 90, 30, false},          // one pty a channel
        {"window", "", 0, 30, false},
        {"window", "", 132, 43, true},
        {"data", "ahead", 0, 0, false}, // 4 of its 5 bytes kept
        {"shell", "", 0, 0, true},
        {"shell", "", 0, 0, false},
        {"env", "LANG=de_DE.UTF-8", 0, 0, false}, // too late
        {"window", "", 1000, 1001, false},
    };
    // The bound on input kept before the show, in bytes.
    server::VisitorRequests requests(4);
    for (const Step& step : steps) {
        const std::string_view request = step.request;
        bool granted = false;
        if (request == "pty") {
            granted = requests.pty(step.text, step.columns, step.rows);
        } else if (request == "env") {
            // Split at the first equals sign: "LANG=C" becomes the name "LANG" and the value "C".
            const std::size_t equals = step.text.find('=');
            granted = requests.env(step.text.substr(0, equals), step.text.substr(equals + 1));
        } else if (request == "window") {
            granted = requests.window_change(step.columns, step.rows);
        } else if (request == "shell") {
            granted = requests.shell();
        } else {
            // data returns how many bytes it kept, so a partly kept text counts as not granted: 4
            // of 5 for "ahead".
            granted = requests.data(step.text) == step.text.size();
        }
        EXPECT_EQ(granted, step.granted) << request << " " << step.text;
    }
    // What the show is told comes from granted requests alone. The pty was granted, but its
    // unusable name left term empty; 132x43 was the last size granted, as 1000x1001 was refused;
    // and the codeset follows LANG=C, since the later LANG came after the shell.
    const server::VisitorTerminal terminal = requests.terminal();
    EXPECT_EQ(terminal.term, "");
    EXPECT_EQ(terminal.columns, 132);
    EXPECT_EQ(terminal.rows, 43);
    EXPECT_EQ(terminal.codeset, "ANSI_X3.4-1968");
    EXPECT_EQ(requests.early_input(), "ahea"); // the bound of 4
    EXPECT_TRUE(requests.shell_granted());
}

// With neither facts nor an exit status set, the line ends at the byte counts: status, term, size
// and client are left out, while the counts still show as 0.
TEST(SessionLine, NoFactsBeforeTheShow) {
    server::SessionRecord record;
    record.source = "192.0.2.7:50000";
    record.ending = server::Ending::handshake_timeout;
    EXPECT_TRUE(server::session_line(record).ends_with(" ended=handshake-timeout in=0 out=0"));
}

} // namespace

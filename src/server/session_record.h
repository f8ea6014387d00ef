// What one session was, as the server's one line about it says: where it
// came from, when it started and ended, how it ended and the bytes it moved.
// The visitor's process tells the listener how it ended in a report; the
// listener, which sees every process end, writes the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace server {

enum class Ending : std::uint8_t {
    finished,          // the verdict was shown and the show returned
    broken,            // Ctrl-C during the prank ended it, as DOS's break does
    idle,              // no key at the title within the idle limit
    hung_up,           // the visitor went away during the show
    left,              // the visitor went away before asking for the show
    no_show,           // the visitor asked for no shell on a terminal
    handshake_timeout, // no shell request within the handshake timeout
    session_limit,     // the session went on past its limit
    protocol_error,    // what the visitor sent was not SSH, or libssh failed
    crashed,           // the visitor's process died of a signal
    stopped,           // the server was stopped
    vanished,          // the visitor's client answered no keepalive
    killed,            // the process outlived its limits and was killed
    full,              // told the server was full after the handshake
};

std::string_view ending_name(Ending ending);

// What the visitor said of itself before the show: kept as the log shows
// it, each field already cut to its size and cleaned of anything but
// printable ASCII (see printable()).
struct VisitorFacts {
    char term[65] = {};   // TERM from the pty request, "" if none or not a plain name
    char client[97] = {}; // the client's version line, "SSH-2.0-..."
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
};

// A datagram a visitor's process sends the listener: one when the show
// starts (the listener then counts the connection as past its handshake,
// and knows the facts whatever becomes of the process), one before it ends.
struct Report {
    // late: the show woke late for a moment of its own (at most one every
    // 100 ms a show); the listener holds newcomers back while such come.
    enum class Kind : std::uint8_t { show_started, ended, late } kind = Kind::ended;
    pid_t pid = 0;
    Ending ending = Ending::protocol_error;
    std::int32_t exit_status = -1; // the show's, when it ran
    std::uint64_t bytes_in = 0;    // on the socket, SSH's own included
    std::uint64_t bytes_out = 0;
    VisitorFacts facts;
};

// Copies `text` into `field` (always NUL-terminated), every byte that is not
// printable ASCII as '?', and a double quote or backslash as '?' too: what a
// stranger sent can neither break the log's line nor its quoting.
template <std::size_t N> void printable(char (&field)[N], std::string_view text) {
    std::size_t i = 0;
    for (; i + 1 < N && i < text.size(); ++i) {
        const char c = text[i];
        field[i] = (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '?';
    }
    field[i] = '\0';
}

struct SessionRecord {
    std::string source; // Address::text()
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    Ending ending = Ending::protocol_error;
    std::optional<int> exit_status;
    std::optional<int> signal; // the process's, when it died of one
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    // From the show's start on; none for a session that never asked for it.
    std::optional<VisitorFacts> facts;
};

// "2026-12-25T18:50:01.123Z"
std::string utc_time(std::chrono::system_clock::time_point time);

// session source=... start=... end=... seconds=... ended=... status=... in=... out=...
//   term="..." size=COLUMNSxROWS client="..."   (the last three once the show started)
std::string session_line(const SessionRecord& record);

} // namespace server

/*
 * Turns one session's record into the single line of text the server writes about it.
 * session_line() builds the line from left to right, calling utc_time() for the two moments and
 * ending_name() for the word after "ended=". Nothing here keeps state, so the line depends on the
 * record alone.
 */
#include "server/session_record.h"

#include <cstdio>
#include <ctime>

namespace server {

std::string_view ending_name(Ending ending) {
    switch (ending) {
    case Ending::finished: return "finished";
    case Ending::broken: return "ctrl-c";
    case Ending::idle: return "idle";
    case Ending::hung_up: return "hung-up";
    case Ending::left: return "left";
    case Ending::no_show: return "no-show";
    case Ending::handshake_timeout: return "handshake-timeout";
    case Ending::session_limit: return "session-limit";
    case Ending::protocol_error: return "protocol-error";
    case Ending::crashed: return "crashed";
    case Ending::stopped: return "stopped";
    case Ending::vanished: return "vanished";
    case Ending::killed: return "killed";
    case Ending::full: return "full";
    }
    // Reached only by a value that is no enumerator. With no default case above, a compiler that
    // checks switches can point out an ending added without its word.
    return "unknown";
}

std::string utc_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    const std::time_t seconds = duration_cast<std::chrono::seconds>(since).count();
    // The part of a second that the whole seconds drop: 5123 ms after the epoch gives seconds 5
    // and millis 123, written as 1970-01-01T00:00:05.123Z.
    const auto millis = duration_cast<milliseconds>(since).count() % 1000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string session_line(const SessionRecord& record) {
    using namespace std::chrono;
    const double seconds = duration<double>(record.end - record.start).count();
    char length[32];
    std::snprintf(length, sizeof length, "%.3f", seconds);
    std::string line = "session source=" + record.source + " start=" + utc_time(record.start) +
                       " end=" + utc_time(record.end) + " seconds=" + length +
                       " ended=" + std::string(ending_name(record.ending));
    // Tests whether there is a status, not its value: a status of 0 is still written, and a
    // session without one has no such field.
    if (record.exit_status) {
        line += " status=" + std::to_string(*record.exit_status);
    }
    if (record.signal) {
        line += " signal=" + std::to_string(*record.signal);
    }
    line += " in=" + std::to_string(record.bytes_in) + " out=" + std::to_string(record.bytes_out);
    if (record.facts) {
        // The fields were cleaned as they were taken (printable()): quoted,
        // nothing in them can end the quote.
        const VisitorFacts& facts = *record.facts;
        line += " term=\"" + std::string(facts.term) + "\" size=" + std::to_string(facts.columns) +
                "x" + std::to_string(facts.rows) + " client=\"" + std::string(facts.client) + "\"";
    }
    return line;
}

} // namespace server

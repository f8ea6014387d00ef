// The requests on a visitor's session channel before the show, in any order
// and with any values libssh could hand over. A shell is granted once and
// only after a pty; a pty once and only before the shell; no env after the
// shell, and only a locale variable with a plain value; the terminal the
// show is told of has a plain name (or none), a size no side of which is
// below 1 or above 1000, and the last size that was granted; the keys
// typed ahead are what was sent, in order, up to the bound and no further.
//
// Input: byte 0 sets the bound on keys typed ahead (its value times 64);
// then requests, each a byte whose low three bits say which (0 pty-req,
// 1 env, 2 window-change, 3 shell, 4 data, 5-7 pty-req or env with a name
// picked from a list), followed by its fields: a string is a length byte
// and that many bytes, a number four bytes (little-endian, signed).
#include "fuzz_support.h"
#include "server/visitor_requests.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

using server::VisitorRequests;

std::string text(fuzz::Bytes& in) {
    const auto part = in.take(in.byte());
    return {reinterpret_cast<const char*>(part.data()), part.size()};
}

long long number(fuzz::Bytes& in) {
    const std::uint32_t low = in.word();
    const std::uint32_t high = in.word();
    return static_cast<std::int32_t>(low | high << 16);
}

bool plain(std::string_view name, std::string_view extra) {
    return std::all_of(name.begin(), name.end(), [extra](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

bool terminal_size(long long columns, long long rows) {
    return columns >= 1 && rows >= 1 && columns <= 1000 && rows <= 1000;
}

// Names a client sends, so that the locale's rules are reached often.
constexpr const char* known_names[] = {"LANG",           "LC_ALL",     "LC_CTYPE", "LC_MESSAGES",
                                       "TERM",           "LD_PRELOAD", "LC_",      "LANGUAGE",
                                       "xterm-256color", "vt100",      "linux",    ""};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in({data, size});
    const std::size_t capacity = std::size_t{in.byte()} * 64;
    VisitorRequests requests(capacity);

    // What the rules say must have happened, kept by this target.
    bool pty = false;
    bool shell = false;
    int columns = 80;
    int rows = 24;
    std::string term;
    std::string typed;

    while (!in.done()) {
        const std::uint8_t kind = in.byte();
        switch (kind & 7) {
        case 0:
        case 5: {
            const std::string name = (kind & 7) == 0 ? text(in) : known_names[in.byte() % 12];
            const long long asked_columns = number(in);
            const long long asked_rows = number(in);
            const bool granted = requests.pty(name, asked_columns, asked_rows);
            FUZZ_CHECK(granted == (!pty && !shell), "pty granted=%d after pty=%d shell=%d", granted,
                       pty, shell);
            if (granted) {
                pty = true;
                const bool plain_name = !name.empty() && name.size() <= 64 && plain(name, "._+-") &&
                                        name[0] != '.' && name[0] != '-';
                term = plain_name ? name : "";
                if (terminal_size(asked_columns, asked_rows)) {
                    columns = static_cast<int>(asked_columns);
                    rows = static_cast<int>(asked_rows);
                }
            }
            break;
        }
        case 1:
        case 6: {
            const std::string name = (kind & 7) == 1 ? text(in) : known_names[in.byte() % 12];
            const std::string value = text(in);
            const bool granted = requests.env(name, value);
            FUZZ_CHECK(!granted || !shell, "env taken after the shell");
            FUZZ_CHECK(!granted || name == "LANG" ||
                           (name.starts_with("LC_") && name.size() > 3 && plain(name, "_")),
                       "env %s taken", name.c_str());
            FUZZ_CHECK(!granted || (value.size() <= 64 && plain(value, "._+-@")),
                       "a value that is no plain locale name taken");
            break;
        }
        case 2: {
            const long long asked_columns = number(in);
            const long long asked_rows = number(in);
            const bool granted = requests.window_change(asked_columns, asked_rows);
            FUZZ_CHECK(granted == terminal_size(asked_columns, asked_rows),
                       "window change to %lldx%lld granted=%d", asked_columns, asked_rows, granted);
            if (granted) {
                columns = static_cast<int>(asked_columns);
                rows = static_cast<int>(asked_rows);
            }
            break;
        }
        case 3: {
            const bool granted = requests.shell();
            FUZZ_CHECK(granted == (pty && !shell), "shell granted=%d after pty=%d shell=%d",
                       granted, pty, shell);
            shell = shell || granted;
            break;
        }
        default: {
            const std::string keys = text(in);
            const std::size_t taken = requests.data(keys);
            const std::size_t room = capacity - std::min(capacity, typed.size());
            FUZZ_CHECK(taken == std::min(room, keys.size()), "took %zu of %zu with room %zu", taken,
                       keys.size(), room);
            typed += keys.substr(0, taken);
            break;
        }
        }
        FUZZ_CHECK(requests.shell_granted() == shell, "shell granted is %d",
                   requests.shell_granted());
        const server::VisitorTerminal terminal = requests.terminal();
        FUZZ_CHECK(terminal.columns == columns && terminal.rows == rows, "%dx%d, not %dx%d",
                   terminal.columns, terminal.rows, columns, rows);
        FUZZ_CHECK(terminal.term == term, "the terminal's name is \"%s\"", terminal.term.c_str());
        FUZZ_CHECK(terminal.codeset.size() <= 64 && plain(terminal.codeset, "._+-@"),
                   "codeset \"%s\"", terminal.codeset.c_str());
        FUZZ_CHECK(requests.early_input() == typed, "the keys typed ahead are not as sent");
    }
    return 0;
}

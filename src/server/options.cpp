/*
 * Turns the command-line arguments into a Command: a kind, an error message and the Options the
 * server runs with. parse_command_line walks the arguments once, and small parsers for numbers,
 * user names, networks, startup limits and listen addresses each check one value's whole text.
 * Those parsers report bad input by an empty optional or false, and parse_command_line alone turns
 * that into a message. Nothing here prints or exits; main does both according to the kind.
 * Startups::drop_percent is used later, while serving, and relies on the order between start and
 * full that parse_startups enforces.
 */
#include "server/options.h"

#include <charconv>
#include <limits>

namespace server {

namespace {

// Both limits are inclusive. from_chars skips no leading blanks and takes no plus sign, and the
// comparison of `end` with the end of the text refuses leftovers, so " 5", "+5" and "5x" all fail.
// An empty text or a number too large for long long comes back as an error code, not as an
// exception.
std::optional<long long> parse_number(std::string_view text, long long low, long long high) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// What useradd takes: a letter or _ first, then letters, digits, _ and -
// (a trailing $ too), at most 32 in all.
bool plain_user_name(std::string_view name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        // The dollar sign counts only in the last place, and the test below still wants a letter
        // or _ first: "web$" passes, "$" and "w$b" do not.
        const bool other = (c >= '0' && c <= '9') || c == '-' || (c == '$' && i + 1 == name.size());
        if (!letter && (i == 0 || !other)) {
            return false;
        }
    }
    return true;
}

// "CIDR" or "CIDR,CIDR,...", each appended; false at the first that is none.
bool add_networks(std::string_view text, std::vector<Network>& networks) {
    // Without a comma, `comma` is npos and substr(0, npos) gives the whole rest, so the last
    // network takes the same path as the others. Networks appended before a bad one stay in the
    // vector; the caller must drop the result on false.
    for (;;) {
        const std::size_t comma = text.find(',');
        const auto network = parse_network(text.substr(0, comma));
        if (!network) {
            return false;
        }
        networks.push_back(*network);
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

} // namespace

// The chance, in percent, that a newcomer is turned away with `in_handshake` slots taken: 0 below
// start, exactly `rate` at start, then a straight line up to 100 at full. With 50:30:200 and 125
// in handshake it is 30 + 70 * 75 / 150 = 65. The division rounds down, so 199 gives 99.
int Startups::drop_percent(int in_handshake) const {
    if (in_handshake < start) {
        return 0;
    }
    // This has to come before the division: when start equals full, as for a single N, the two
    // early returns cover every count and the zero divisor is never reached.
    if (in_handshake >= full) {
        return 100;
    }
    return rate + (100 - rate) * (in_handshake - start) / (full - start);
}

// Takes one field or three; two, as in "50:30", are refused. A fourth field would stay inside the
// text for `full`, where parse_number stops at the colon and fails.
std::optional<Startups> parse_startups(std::string_view text) {
    // "N" alone is a hard limit, as sshd takes it.
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) {
        const auto full = parse_number(text, 1, 100'000);
        if (!full) {
            return std::nullopt;
        }
        const int n = static_cast<int>(*full);
        // "20" becomes 20:100:20, so drop_percent gives 0 up to 19 and 100 from 20 on.
        return Startups{n, 100, n};
    }
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = parse_number(text.substr(0, first), 1, 100'000);
    const auto rate = parse_number(text.substr(first + 1, second - first - 1), 1, 100);
    const auto full = parse_number(text.substr(second + 1), 1, 100'000);
    // `full` must be strictly above `start` to keep the divisor in drop_percent positive:
    // "50:30:50" is refused, although "50" alone is accepted.
    if (!start || !rate || !full || *full <= *start) {
        return std::nullopt;
    }
    return Startups{static_cast<int>(*start), static_cast<int>(*rate), static_cast<int>(*full)};
}

// Splits host from port without checking that the host is an address. Brackets keep an IPv6
// address's colons apart from the port's: "[::1]:2222" gives "::1" and 2222.
std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // The length test must stand before text[close + 1], since "[::1]" ends at its bracket.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        // More than one colon without brackets is refused, because in "::1:2222" the port could
        // not be told from the address.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Port 0: one the kernel picks (the log says which).
    const auto number = parse_number(port, 0, 65535);
    if (!number) {
        return std::nullopt;
    }
    // An empty host means loopback, not every interface: ":2222" listens on 127.0.0.1.
    return ListenAddress{host.empty() ? std::string("127.0.0.1") : std::string(host),
                         static_cast<int>(*number)};
}

// The defaults and ranges quoted here are plain text, tied to nothing in the code, so a changed
// default must be changed here too. main writes it with fputs, not as a format string, so the
// percent signs stand as they are.
std::string usage() {
    return R"(Usage: skenzatron-server [OPTION]...
Plays the skenzatron show over SSH to anyone who connects: `ssh -p 2222 anyone@host`.
Visitors need no password (any user name); they get the show in their own
terminal and nothing else (no command, file transfer or forwarding).

  --listen ADDR:PORT        where to listen (default 127.0.0.1:2222; [::1]:2222 for IPv6)
  --host-key PATH           the server's ed25519 host key, made there (mode 0600)
                            on first start if missing (default ./skenzatron-host-key)
  --per-source N            connections at once from one address (default 4)
  --per-prefix N            connections at once from one IPv4 /24 or IPv6 /64
                            (default 32)
  --prefix-startups N       connections still in their handshake from one IPv4
                            /24 or IPv6 /64 (default 10)
  --max-sessions N          sessions at once in all, visitors waiting included
                            (default 2000)
  --max-startups START:RATE:FULL
                            connections still in their handshake: from START on
                            a newcomer is turned away with the chance RATE %,
                            rising to 100 % at FULL (default 50:30:200; a single
                            N is a hard limit)
  --silence-limit SECS      from connecting to the client's first bytes (default 3)
  --handshake-timeout SECS  from connecting to asking for the show (default 10)
  --max-waiting N           visitors waiting for their turn while the shows in
                            progress are late; past that the server is full
                            (default 200)
  --idle-limit SECS         how long the title waits for a key; then the show
                            ends as if Ctrl-C was pressed (default 120)
  --session-limit SECS      longest session, whatever happens in it (default 600)
  --keepalive SECS          a silent client is asked for an answer after SECS; one
                            that sends nothing for twice that is taken to have
                            vanished (default 9; 0: never asked)
  --stop-grace SECS         at SIGTERM, how long shows in progress may run on
                            before each is ended, its terminal given back (default 20)
  --proxy-from CIDR[,CIDR]  the load balancers (HAProxy's send-proxy-v2): every
                            connection comes from one of them and starts with a
                            PROXY protocol v2 header naming the visitor; others
                            are turned away (may be given more than once)
  --proxy-protocol          PROXY headers are read (needs --proxy-from: a
                            header from anyone else is never believed)
  --user NAME               started by root: the user every visitor's process
                            runs as, in an empty root (default skenzatron)
  --help                    show this text

One line per session goes to standard error (the journal, under systemd):
  session source=ADDR start=TIME end=TIME seconds=S ended=HOW status=N in=BYTES out=BYTES
          term="TERM" size=COLUMNSxROWS client="VERSION"
)";
}

// Arguments are read left to right and the first error ends the parse, as does --help, so a
// mistake after --help goes unnoticed. A repeated option overrides its earlier value, except
// --proxy-from, which adds to it.
Command parse_command_line(const std::vector<std::string_view>& arguments) {
    Command command;
    Options& options = command.options;
    bool proxy_protocol = false;
    const auto fail = [&command](std::string message) {
        command.kind = Command::Kind::error;
        command.error = std::move(message);
        return command;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string_view> value;
        // Only the first = splits, so "--host-key=a=b" gives the value "a=b". "--listen=" gives an
        // empty value, which is still a value: the next argument is not taken in its place.
        if (const std::size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "--help" || name == "-h") {
            command.kind = Command::Kind::help;
            return command;
        }
        if (name == "--proxy-protocol") {
            if (value) {
                return fail("--proxy-protocol takes no value");
            }
            proxy_protocol = true;
            continue;
        }
        // Every name listed here needs a branch of its own below, or the final else would store
        // its value as the session limit. Testing the name before the value also lets a misspelt
        // option be reported as unknown, not as lacking a value.
        const bool takes_value =
            name == "--listen" || name == "--host-key" || name == "--per-source" ||
            name == "--per-prefix" || name == "--prefix-startups" || name == "--max-sessions" ||
            name == "--max-startups" || name == "--silence-limit" || name == "--max-waiting" ||
            name == "--proxy-from" || name == "--handshake-timeout" || name == "--idle-limit" ||
            name == "--session-limit" || name == "--keepalive" || name == "--stop-grace" ||
            name == "--user";
        if (!takes_value) {
            return fail("unknown option " + std::string(name));
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                return fail(std::string(name) + " needs a value");
            }
            // The next argument is taken whatever it looks like, and the increment keeps the loop
            // from reading it again as an option. "--user --help" thus fails on the user name
            // "--help" and shows no help.
            value = arguments[++i];
        }
        const auto number = [&](long long low, long long high) {
            return parse_number(*value, low, high);
        };
        const auto bad = [&] {
            return fail("bad value for " + std::string(name) + ": " + std::string(*value));
        };
        if (name == "--listen") {
            const auto address = parse_listen_address(*value);
            if (!address) {
                return bad();
            }
            options.listen_host = address->host;
            options.listen_port = address->port;
        } else if (name == "--host-key") {
            if (value->empty()) {
                return bad();
            }
            options.host_key = std::string(*value);
        } else if (name == "--user") {
            if (!plain_user_name(*value)) {
                return bad();
            }
            options.user = std::string(*value);
        } else if (name == "--per-source") {
            const auto n = number(1, 100'000);
            if (!n) {
                return bad();
            }
            options.per_source = static_cast<int>(*n);
        } else if (name == "--max-sessions") {
            const auto n = number(1, 100'000);
            if (!n) {
                return bad();
            }
            options.max_sessions = static_cast<int>(*n);
        } else if (name == "--per-prefix") {
            const auto n = number(1, 100'000);
            if (!n) {
                return bad();
            }
            options.per_prefix = static_cast<int>(*n);
        } else if (name == "--prefix-startups") {
            const auto n = number(1, 100'000);
            if (!n) {
                return bad();
            }
            options.prefix_startups = static_cast<int>(*n);
        } else if (name == "--max-waiting") {
            // Zero is allowed here, unlike for the other counts.
            const auto n = number(0, 100'000);
            if (!n) {
                return bad();
            }
            options.max_waiting = static_cast<int>(*n);
        } else if (name == "--max-startups") {
            const auto startups = parse_startups(*value);
            if (!startups) {
                return bad();
            }
            options.max_startups = *startups;
        } else if (name == "--proxy-from") {
            if (!add_networks(*value, options.proxy_from)) {
                return bad();
            }
        } else if (name == "--keepalive" || name == "--stop-grace") {
            // Both accept zero, up to an hour. The conditional below picks the field to be
            // assigned.
            const auto n = number(0, 3'600);
            if (!n) {
                return bad();
            }
            (name == "--keepalive" ? options.keepalive_interval : options.stop_grace) =
                std::chrono::seconds{*n};
        } else {
            // The four remaining durations run from one second to a day; zero is refused for them.
            const auto n = number(1, 86'400);
            if (!n) {
                return bad();
            }
            const std::chrono::seconds seconds{*n};
            if (name == "--handshake-timeout") {
                options.handshake_timeout = seconds;
            } else if (name == "--silence-limit") {
                options.silence_limit = seconds;
            } else if (name == "--idle-limit") {
                options.idle_limit = seconds;
            } else {
                options.session_limit = seconds;
            }
        }
    }
    // Checked after the loop so that the two options may come in either order. The flag itself is
    // not stored in the options: it only makes an empty network list an error, and --proxy-from
    // without it is accepted.
    if (proxy_protocol && options.proxy_from.empty()) {
        // Believing a header from anyone would let anyone claim any address.
        return fail("--proxy-protocol needs --proxy-from with the balancers' addresses");
    }
    return command;
}

} // namespace server

#include "server/options.h"

#include <charconv>
#include <limits>

namespace server {

namespace {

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
        const bool other = (c >= '0' && c <= '9') || c == '-' || (c == '$' && i + 1 == name.size());
        if (!letter && (i == 0 || !other)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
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
    return ListenAddress{host.empty() ? std::string("127.0.0.1") : std::string(host),
                         static_cast<int>(*number)};
}

std::string usage() {
    return R"(Usage: skenzatron-server [OPTION]...
Plays the skenzatron show over SSH to anyone who connects: `ssh -p 2222 anyone@host`.
Visitors need no password (any user name); they get the show in their own
terminal and nothing else (no command, file transfer or forwarding).

  --listen ADDR:PORT        where to listen (default 127.0.0.1:2222; [::1]:2222 for IPv6)
  --host-key PATH           the server's ed25519 host key, made there (mode 0600)
                            on first start if missing (default ./skenzatron-host-key)
  --per-source N            connections at once from one address (default 4)
  --max-sessions N          sessions at once in all (default 2000)
  --max-startups N          connections at once still in their handshake (default 200)
  --handshake-timeout SECS  from connecting to asking for the show (default 10)
  --idle-limit SECS         how long the title waits for a key; then the show
                            ends as if Ctrl-C was pressed (default 120)
  --session-limit SECS      longest session, whatever happens in it (default 600)
  --keepalive SECS          a silent client is asked for an answer after SECS; one
                            that sends nothing for twice that is taken to have
                            vanished (default 9; 0: never asked)
  --stop-grace SECS         at SIGTERM, how long shows in progress may run on
                            before each is ended, its terminal given back (default 20)
  --proxy-protocol          every connection starts with a PROXY protocol v2
                            header (HAProxy's send-proxy-v2) naming the visitor;
                            connections without one are closed
  --user NAME               started by root: the user every visitor's process
                            runs as, in an empty root (default skenzatron)
  --help                    show this text

One line per session goes to standard error (the journal, under systemd):
  session source=ADDR start=TIME end=TIME seconds=S ended=HOW status=N in=BYTES out=BYTES
          term="TERM" size=COLUMNSxROWS client="VERSION"
)";
}

Command parse_command_line(const std::vector<std::string_view>& arguments) {
    Command command;
    Options& options = command.options;
    const auto fail = [&command](std::string message) {
        command.kind = Command::Kind::error;
        command.error = std::move(message);
        return command;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string_view> value;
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
            options.proxy_protocol = true;
            continue;
        }
        const bool takes_value =
            name == "--listen" || name == "--host-key" || name == "--per-source" ||
            name == "--max-sessions" || name == "--max-startups" || name == "--handshake-timeout" ||
            name == "--idle-limit" || name == "--session-limit" || name == "--keepalive" ||
            name == "--stop-grace" || name == "--user";
        if (!takes_value) {
            return fail("unknown option " + std::string(name));
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                return fail(std::string(name) + " needs a value");
            }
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
        } else if (name == "--max-startups") {
            const auto n = number(1, 100'000);
            if (!n) {
                return bad();
            }
            options.max_startups = static_cast<int>(*n);
        } else if (name == "--keepalive" || name == "--stop-grace") {
            const auto n = number(0, 3'600);
            if (!n) {
                return bad();
            }
            (name == "--keepalive" ? options.keepalive_interval : options.stop_grace) =
                std::chrono::seconds{*n};
        } else {
            const auto n = number(1, 86'400);
            if (!n) {
                return bad();
            }
            const std::chrono::seconds seconds{*n};
            if (name == "--handshake-timeout") {
                options.handshake_timeout = seconds;
            } else if (name == "--idle-limit") {
                options.idle_limit = seconds;
            } else {
                options.session_limit = seconds;
            }
        }
    }
    return command;
}

} // namespace server

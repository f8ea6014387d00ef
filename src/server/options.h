// The server's settings: every one a flag with a safe default, so a server
// started with none is a small one that only this machine can reach.
#pragma once

#include "server/address.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Random early drop of new connections as the handshake slots fill, as
// sshd's MaxStartups start:rate:full: below `start` connections still in
// their handshake every newcomer is let in; from there each is turned away
// with the chance `rate` per cent, rising in a line to 100 % at `full`.
struct Startups {
    int start = 50;
    int rate = 30;
    int full = 200;
    // The per cent of newcomers turned away with `in_handshake` already there.
    int drop_percent(int in_handshake) const;
};

std::optional<Startups> parse_startups(std::string_view text);

struct Options {
    std::string listen_host = "127.0.0.1";
    int listen_port = 2222;
    std::string host_key = "skenzatron-host-key";
    // Connections open at once from one address (the visitor's, as the
    // PROXY header says when it is on).
    int per_source = 4;
    // The same, from one network (Address::prefix(): a /24, a /64): one
    // machine has a whole IPv6 /64 to send from.
    int per_prefix = 32;
    // Connections from one network still in their handshake (sshd's
    // PerSourceMaxStartups, counted by network): a flood from one network
    // fills no more of the handshake slots than this.
    int prefix_startups = 10;
    // Sessions at once in all, handshakes and visitors waiting included.
    int max_sessions = 2000;
    // Handshakes at once that have not yet asked for the show (the PROXY
    // header, the key exchange, the requests before the shell).
    Startups max_startups;
    // From the connection to the client's first bytes (its version line,
    // which a real client sends at once): a silent connection is cut then.
    std::chrono::seconds silence_limit{3};
    // Visitors whose handshake is done waiting for the show while the shows
    // in progress are late; past that a newcomer is told the server is full.
    int max_waiting = 200;
    // From the connection to the shell request.
    std::chrono::seconds handshake_timeout{10};
    // How long the title waits for a key before the show goes on as if
    // Ctrl-C was pressed.
    std::chrono::seconds idle_limit{120};
    // The whole session, whatever happens in it.
    std::chrono::seconds session_limit{600};
    // A client silent this long is asked for an answer; one that sends
    // nothing for keepalive_count intervals in a row has vanished, and its
    // session ends (0: never asked).
    std::chrono::seconds keepalive_interval{9};
    int keepalive_count = 2;
    // At SIGTERM, how long shows in progress may go on to their own end
    // before each is ended (its terminal given back) at once.
    std::chrono::seconds stop_grace{20};
    // The load balancers: every connection from one of them starts with a
    // PROXY protocol v2 header, and the address in it is the visitor's.
    // When there are any, every connection must come from one of them.
    std::vector<Network> proxy_from;
    bool proxy_protocol() const { return !proxy_from.empty(); }
    // The user the visitors' processes run as when the server is started by
    // root (visitors never run as root).
    std::string user = "skenzatron";
};

// What the command line asked for.
struct Command {
    enum class Kind { run, help, error } kind = Kind::run;
    Options options;
    std::string error; // for Kind::error
};

Command parse_command_line(const std::vector<std::string_view>& arguments);

// The text of --help.
std::string usage();

// "ADDR:PORT", "[v6]:PORT" or ":PORT"; nothing when it is not one.
struct ListenAddress {
    std::string host;
    int port;
};
std::optional<ListenAddress> parse_listen_address(std::string_view text);

} // namespace server

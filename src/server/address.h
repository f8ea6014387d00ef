// A visitor's address: what per-source limits count and the log names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace server {

struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // the first 4 for IPv4, network order
    std::uint16_t port = 0;

    // The address without the port: the key of the per-source count.
    std::string host() const;
    // "127.0.0.1:40022", "[::1]:40022".
    std::string text() const;
    // The network a per-prefix limit counts: the /24 of an IPv4 address, the
    // /64 of an IPv6 one (what one customer of a provider is given as a
    // rule), as "192.0.2.0/24", "2001:db8:1:2::/64".
    std::string prefix() const;
    friend bool operator==(const Address&, const Address&) = default;
};

// A block of addresses, "10.0.0.0/8", "::1/128" (a plain address is the
// block of that one): the balancers whose PROXY headers are believed.
struct Network {
    Address base; // the bits past `bits` cleared; the port unused
    int bits = 0;
    bool contains(const Address& address) const;
};

// "ADDR/BITS" or "ADDR", numeric only; nothing when it is not one.
std::optional<Network> parse_network(std::string_view text);

// A socket address of family AF_INET or AF_INET6 (an IPv4-mapped IPv6
// address is taken as the IPv4 one).
std::optional<Address> address_of(const sockaddr_storage& storage);

} // namespace server

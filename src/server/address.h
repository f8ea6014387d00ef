// A visitor's address: what per-source limits count and the log names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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
    friend bool operator==(const Address&, const Address&) = default;
};

// A socket address of family AF_INET or AF_INET6 (an IPv4-mapped IPv6
// address is taken as the IPv4 one).
std::optional<Address> address_of(const sockaddr_storage& storage);

} // namespace server

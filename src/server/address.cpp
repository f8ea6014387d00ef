/*
 * Turns socket addresses into a plain value of bytes and port, and that value into text. text()
 * builds on host(), which leaves the port out.
 */
#include "server/address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace server {

std::string Address::host() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

std::string Address::text() const {
    // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) about the
    // same built with operator+.
    std::string text;
    // The 8 extra cover two brackets, the colon and a port of up to five digits.
    text.reserve(INET6_ADDRSTRLEN + 8);
    if (v6) {
        text.push_back('[');
    }
    text.append(host());
    if (v6) {
        text.push_back(']');
    }
    text.push_back(':');
    text.append(std::to_string(port));
    return text;
}

std::optional<Address> address_of(const sockaddr_storage& storage) {
    Address address;
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        std::memcpy(address.bytes.data(), &in.sin_addr, 4);
        address.port = ntohs(in.sin_port);
        return address;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        address.port = ntohs(in6.sin6_port);
        // The IPv4 address is the last 4 of the 16 bytes. v6 stays false, so host() gives the same
        // text whichever kind of socket the visitor came through.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            std::memcpy(address.bytes.data(), &in6.sin6_addr.s6_addr[12], 4);
            return address;
        }
        address.v6 = true;
        std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
        return address;
    }
    return std::nullopt;
}

} // namespace server

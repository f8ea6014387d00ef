/*
 * Converts socket addresses and written blocks into one 16-byte form, and that form back into
 * text. address_of and parse_network fill the array from the left and leave zeros behind, so whole
 * arrays can be compared in either family. The masking in keep_bits is shared: a block's base is
 * masked once when parsed, so contains() masks only the address it is asked about.
 */
#include "server/address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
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
    text.reserve(INET6_ADDRSTRLEN + 8);
    if (v6) {
        // The brackets keep the port's colon apart from those inside an IPv6 address.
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

namespace {

// Clears every bit of `bytes` past the first `bits`.
void keep_bits(std::array<std::uint8_t, 16>& bytes, int bits) {
    for (int i = 0; i < 16; ++i) {
        // With 20 bits, bytes 0 and 1 keep 8 (mask 0xFF), byte 2 keeps 4 (0xF0) and the rest keep
        // 0.
        const int kept = std::clamp(bits - i * 8, 0, 8);
        bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xFF00U >> kept);
    }
}

} // namespace

std::string Address::prefix() const {
    Address network = *this;
    const int bits = v6 ? 64 : 24;
    keep_bits(network.bytes, bits);
    return network.host() + "/" + std::to_string(bits);
}

bool Network::contains(const Address& address) const {
    // Without this, ::/0 would contain every IPv4 address too, as no bits are left to differ.
    if (address.v6 != base.v6) {
        return false;
    }
    std::array<std::uint8_t, 16> bytes = address.bytes;
    keep_bits(bytes, bits);
    return bytes == base.bytes;
}

std::optional<Network> parse_network(std::string_view text) {
    const std::size_t slash = text.find('/');
    // With no slash, substr takes the whole text. The copy supplies the terminating null inet_pton
    // needs.
    const std::string host(text.substr(0, slash));
    Network network;
    if (::inet_pton(AF_INET, host.c_str(), network.base.bytes.data()) == 1) {
        network.bits = 32;
    } else if (::inet_pton(AF_INET6, host.c_str(), network.base.bytes.data()) == 1) {
        network.base.v6 = true;
        network.bits = 128;
    } else {
        return std::nullopt;
    }
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int bits = -1;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // The number must fill the rest of the text and fit the family: "/8x", "/" and, for IPv4,
        // "/33" are refused.
        if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
            bits < 0 || bits > network.bits) {
            return std::nullopt;
        }
        network.bits = bits;
    }
    keep_bits(network.base.bytes, network.bits);
    return network;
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
        // A mapped address has its IPv4 part in the last four bytes. With v6 left false, it
        // matches IPv4 blocks and shares their /24 prefix.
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

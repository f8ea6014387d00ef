/*
 * Builds a PROXY v2 header from whatever pieces the socket delivers and ends with the visitor's
 * address or a reason for refusing. The caller reads at most wanted() bytes, passes them to
 * feed(), and repeats while the state is reading. feed() learns the full length from the fixed
 * part and hands the complete header to finish(), which checks the rest. Done and refused are
 * final: later calls to feed() change nothing.
 */
#include "server/proxy_header.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace server {

namespace {

constexpr std::array<std::uint8_t, 12> signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t command_local = 0x20;
constexpr std::uint8_t command_proxy = 0x21;
constexpr std::uint8_t tcp_over_ipv4 = 0x11;
constexpr std::uint8_t tcp_over_ipv6 = 0x21;
// Two addresses and two ports: 4 + 4 + 2 + 2, and below 16 + 16 + 2 + 2.
constexpr std::size_t ipv4_block = 12;
constexpr std::size_t ipv6_block = 36;

} // namespace

std::size_t ProxyHeaderReader::wanted() const {
    // total_ starts at 16 and grows once the length is known, so an IPv4 header without records
    // wants 16, then 12, then 0.
    return state_ == State::reading ? total_ - bytes_.size() : 0;
}

ProxyHeaderReader::State ProxyHeaderReader::refuse(std::string reason) {
    reason_ = std::move(reason);
    state_ = State::refused;
    return state_;
}

ProxyHeaderReader::State ProxyHeaderReader::feed(std::span<const std::uint8_t> bytes) {
    if (state_ != State::reading) {
        return state_;
    }
    if (bytes.size() > wanted()) {
        return refuse("read past the header");
    }
    const std::size_t before = bytes_.size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    // The signature is checked byte by byte as it comes, so a stranger's
    // SSH banner or random bytes are refused at the first wrong one.
    const std::size_t checked_to = std::min(bytes_.size(), signature.size());
    for (std::size_t i = before; i < checked_to; ++i) {
        if (bytes_[i] != signature[i]) {
            return refuse("no PROXY v2 signature");
        }
    }
    // True in one call only, the one that completes the fixed part. wanted() stops there until
    // total_ grows, so no later byte is in yet.
    if (before < fixed_part && bytes_.size() >= fixed_part) {
        const std::uint8_t command = bytes_[12];
        if (command != command_local && command != command_proxy) {
            return refuse("not PROXY v2 LOCAL or PROXY");
        }
        // Big-endian: 0x01 0x02 gives 258. With longest at 512, up to 496 is accepted.
        const std::size_t length = static_cast<std::size_t>(bytes_[14]) << 8 | bytes_[15];
        if (fixed_part + length > longest) {
            return refuse("PROXY header too long");
        }
        total_ = fixed_part + length;
    }
    // A length of zero leaves total_ at 16, so such a header finishes in this same call.
    if (bytes_.size() == total_ && total_ >= fixed_part) {
        return finish();
    }
    return state_;
}

ProxyHeaderReader::State ProxyHeaderReader::finish() {
    const std::uint8_t command = bytes_[12];
    const std::uint8_t family = bytes_[13];
    const std::span<const std::uint8_t> rest(bytes_.data() + fixed_part, total_ - fixed_part);
    std::size_t block = 0;
    if (command == command_proxy) {
        if (family == tcp_over_ipv4) {
            block = ipv4_block;
        } else if (family == tcp_over_ipv6) {
            block = ipv6_block;
        } else {
            return refuse("PROXY header for other than TCP over IPv4 or IPv6");
        }
        if (rest.size() < block) {
            return refuse("PROXY header shorter than its addresses");
        }
    } else if (family != 0x00 && family != tcp_over_ipv4 && family != tcp_over_ipv6) {
        return refuse("PROXY LOCAL header of an unknown family");
    } else if (family == tcp_over_ipv4 || family == tcp_over_ipv6) {
        // A LOCAL header may still carry addresses; they are skipped so that the record walk
        // starts in the right place.
        block = family == tcp_over_ipv4 ? ipv4_block : ipv6_block;
        if (rest.size() < block) {
            return refuse("PROXY header shorter than its addresses");
        }
    } else {
        // UNSPEC: the whole rest is records, or nothing.
    }
    // The records after the addresses must fill the rest exactly.
    std::size_t at = block;
    while (at < rest.size()) {
        if (rest.size() - at < 3) {
            return refuse("PROXY header record cut short");
        }
        const std::size_t length = static_cast<std::size_t>(rest[at + 1]) << 8 | rest[at + 2];
        // Subtracting cannot wrap, as three bytes are known to be there. With 20 bytes after the
        // fixed part and at = 12, a record of length 5 just fits and moves at to 20.
        if (rest.size() - at - 3 < length) {
            return refuse("PROXY header record cut short");
        }
        at += 3 + length;
    }
    // Set only after every check, so a refused header never leaves a source behind.
    if (command == command_proxy) {
        Address address;
        address.v6 = family == tcp_over_ipv6;
        const std::size_t size = address.v6 ? 16 : 4;
        std::memcpy(address.bytes.data(), rest.data(), size);
        // The source port follows both addresses: offset 8 for IPv4, 32 for IPv6, inside the block
        // checked above.
        const std::size_t port_at = 2 * size;
        address.port = static_cast<std::uint16_t>(rest[port_at] << 8 | rest[port_at + 1]);
        source_ = address;
    }
    state_ = State::done;
    return state_;
}

} // namespace server

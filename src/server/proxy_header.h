// The PROXY protocol's version 2 header, as a load balancer (HAProxy's
// send-proxy-v2) puts it before the visitor's bytes: who the visitor is.
//
// Layout (HAProxy's "The PROXY protocol", versions 1 & 2, section 2.2):
//   bytes 0-11   signature  0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A
//   byte  12     version (high nibble, 2) and command (low: 0 LOCAL, 1 PROXY)
//   byte  13     family (high: 0 UNSPEC, 1 INET, 2 INET6, 3 UNIX) and
//                transport (low: 0 UNSPEC, 1 STREAM, 2 DGRAM)
//   bytes 14-15  length of what follows, big-endian
//   then         for INET/STREAM: source, destination (4 bytes each), source
//                port, destination port (2 each); for INET6 the same with 16
//                byte addresses; then type-length-value records to the end.
// LOCAL (the balancer's own health check) carries no visitor: the
// connection's own peer counts. Only TCP over IPv4 or IPv6 is taken, and a
// header longer than `longest` is refused: nothing here is read past the
// header, so the SSH bytes that follow stay in the socket for libssh.
#pragma once

#include "server/address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace server {

class ProxyHeaderReader {
  public:
    static constexpr std::size_t fixed_part = 16;
    // Room for the IPv6 block and a few hundred bytes of records.
    static constexpr std::size_t longest = 512;

    enum class State { reading, done, refused };

    // How many more bytes the header has (read no more than this).
    std::size_t wanted() const;
    // Takes the next bytes of the header; at most wanted() of them.
    State feed(std::span<const std::uint8_t> bytes);
    State state() const { return state_; }
    // When done: the visitor, or nothing for LOCAL.
    const std::optional<Address>& source() const { return source_; }
    // When refused: why, for the log.
    const std::string& reason() const { return reason_; }

  private:
    State refuse(std::string reason);
    State finish();

    std::vector<std::uint8_t> bytes_;
    std::size_t total_ = fixed_part;
    State state_ = State::reading;
    std::optional<Address> source_;
    std::string reason_;
};

} // namespace server

// What the kernel knows of a TCP connection that the listener asks of it.
#pragma once

#include <cstdint>
#include <optional>

namespace server {

// The bytes received on the connection `fd` so far, read or not (Linux's
// tcpi_bytes_received, since 4.1); nothing when `fd` is no TCP socket or the
// kernel does not say.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

} // namespace server

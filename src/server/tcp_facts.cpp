// Linux's own struct tcp_info, which has the byte counts; glibc's copy in
// <netinet/tcp.h> stops before them, and the two headers do not mix.
#include "server/tcp_facts.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace server {

std::optional<std::uint64_t> tcp_bytes_received(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return std::nullopt;
    }
    return info.tcpi_bytes_received;
}

} // namespace server

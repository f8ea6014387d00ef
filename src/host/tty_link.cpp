#include "host/tty_link.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace host {

std::size_t TtyLink::read_some(std::span<std::uint8_t> buffer) {
    if (closed_) {
        return 0;
    }
    pollfd terminal{tty_.fd(), POLLIN, 0};
    if (::poll(&terminal, 1, 0) <= 0) {
        return 0;
    }
    if ((terminal.revents & POLLNVAL) != 0) {
        closed_ = true;
        return 0;
    }
    const ssize_t got = ::read(tty_.fd(), buffer.data(), buffer.size());
    if (got > 0) {
        return static_cast<std::size_t>(got);
    }
    // A terminal in the show's modes reads 0 bytes (or EIO) only once it has
    // hung up.
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closed_ = true;
    }
    return 0;
}

bool TtyLink::write(std::string_view bytes) {
    if (closed_) {
        return false;
    }
    if (!tty_.write_all(bytes)) {
        closed_ = true;
    }
    return !closed_;
}

} // namespace host

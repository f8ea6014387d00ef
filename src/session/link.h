// One terminal's byte stream, as a show session reads and writes it: a
// controlling terminal, an SSH channel, or a test's terminal in the same
// process. Reads never block; a write takes all of its bytes or says that
// the far end has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace session {

class Link {
  public:
    virtual ~Link() = default;

    // A descriptor that polls readable (or hung up) when read_some() has
    // something to say; -1 for a link without one, which is read at every
    // chance instead.
    virtual int fd() const = 0;
    // What has come, without waiting; 0 when nothing has (or the link is
    // closed).
    virtual std::size_t read_some(std::span<std::uint8_t> buffer) = 0;
    // Sends all of `bytes`; false once the far end has gone.
    virtual bool write(std::string_view bytes) = 0;
    // The far end has hung up: nothing will come, and nothing written
    // arrives.
    virtual bool closed() const = 0;
};

} // namespace session

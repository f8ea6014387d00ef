// The controlling terminal as a show session's link: read without waiting,
// written whole, closed once the terminal hangs up (its other side closed).
#pragma once

#include "session/link.h"
#include "terminal_os/tty.h"

namespace host {

class TtyLink final : public session::Link {
  public:
    explicit TtyLink(const terminal::Tty& tty) : tty_(tty) {}

    int fd() const override { return tty_.fd(); }
    std::size_t read_some(std::span<std::uint8_t> buffer) override;
    bool write(std::string_view bytes) override;
    bool closed() const override { return closed_; }

  private:
    const terminal::Tty& tty_;
    bool closed_ = false;
};

} // namespace host

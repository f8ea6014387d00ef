// Channel 0 of the 8254 programmable interval timer, as the BIOS leaves it.
#pragma once

#include "virtual_pc/clock.h"

#include <cstdint>
#include <optional>

namespace vpc {

class Pit {
  public:
    static constexpr std::uint16_t channel0_port = 0x40;
    static constexpr std::uint16_t command_port = 0x43;
    static constexpr long long input_hz = 1'193'182;

    static bool owns(std::uint16_t port) { return port == channel0_port || port == command_port; }
    std::uint8_t read_port(std::uint16_t port, Nanos now);
    void write_port(std::uint16_t port, std::uint8_t value, Nanos now);

    // The live count of channel 0 (0 stands for 65,536).
    std::uint16_t count(Nanos now) const;
    // Output pin of channel 0 (IRQ 0's line).
    bool output(Nanos now) const;
    std::uint8_t mode() const { return mode_; }
    std::uint8_t status(Nanos now) const;

  private:
    long long clocks_since_load(Nanos now) const;
    long long period() const { return reload_ == 0 ? 65536 : reload_; }
    std::uint8_t read_byte(std::uint16_t value);

    // BIOS state: mode 3 (square wave), low-then-high access, reload 65,536.
    std::uint8_t mode_ = 3;
    std::uint8_t access_ = 3;
    std::uint16_t reload_ = 0;
    Nanos loaded_at_{0};
    std::optional<std::uint16_t> latched_count_;
    std::optional<std::uint8_t> latched_status_;
    bool high_byte_next_ = false; // read flip-flop for low-then-high access
    bool write_high_next_ = false;
    std::uint8_t pending_low_ = 0;
};

} // namespace vpc

// Channel 0 of the 8254 programmable interval timer, as the BIOS leaves it.
//
//   port   access  what
//   40h    r/w     channel 0 count: the low byte then the high byte (access
//                  mode 3), or one of them; a latched count or status is
//                  read first
//   43h    w       control word: bits 7-6 channel (11b: read-back),
//                  5-4 access (00b: latch the count), 3-1 mode (6 and 7
//                  alias 2 and 3), 0 BCD
//   43h    w       read-back (bits 7-6 = 11b): bit 5 clear latches the
//                  count, bit 4 clear the status, bits 3-1 pick channels
//                  2, 1, 0; a latch already waiting is kept
//   status byte    7 output pin, 6 null count, 5-4 access, 3-1 mode, 0 BCD
//
// Source: Intel 8254 Programmable Interval Timer data sheet (control word
// format, read-back command, counter latch command, mode 3's count by two).
// The 1,193,182 Hz input clock is the PC's 14.31818 MHz crystal over 12.
// The BIOS leaves channel 0 in mode 3, low-then-high access, reload 0
// (65,536): read back in DOSBox 0.74 by tests/dos/probe.cpp as status 36h
// or B6h, with every latched count even. Channels 1 and 2 are not modelled.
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
    // Until when the output pin stays as it is at `now`: the next reload of
    // the count in mode 3; `now` in the modes whose output is not followed
    // (mode 2's low pulse lasts one clock).
    Nanos output_steady_until(Nanos now) const;
    // The next read of the channel 0 port gives a latched status.
    bool status_latched() const { return latched_status_.has_value(); }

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

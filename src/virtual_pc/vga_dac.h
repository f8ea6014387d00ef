// The VGA's 256-entry colour look-up table (the DAC) and its ports.
//
//   port   access  what
//   3C6h   r/w     PEL mask: ANDed with every pixel's index before look-up
//                  (FFh after a mode set)
//   3C7h   w       read index: the entry the next reads of 3C9h start at
//   3C7h   r       DAC state: bits 1-0 = 11b after a read index was set,
//                  00b after a write index
//   3C8h   r/w     write index: the entry the next writes of 3C9h start at
//   3C9h   r/w     data: red, green, blue in turn, 6 bits each (bits 7-6
//                  are ignored on write); after the third the index moves on
//                  by one, 255 wrapping to 0
// Source: IBM VGA Technical Reference, "Video DAC" registers. A new index
// drops a half-written entry, as the DAC's three-byte latch is reloaded.
// After mode 3 the BIOS leaves entries 0-63 on the EGA rgbRGB rule and
// 64-255 black: read back in DOSBox 0.74 by tests/dos/probe.cpp.
#pragma once

#include <array>
#include <cstdint>

namespace vpc {

struct DacColor {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    friend bool operator==(const DacColor&, const DacColor&) = default;
};

class VgaDac {
  public:
    static constexpr std::uint16_t pel_mask_port = 0x3C6;
    static constexpr std::uint16_t read_index_port = 0x3C7; // write: read index; read: DAC state
    static constexpr std::uint16_t write_index_port = 0x3C8;
    static constexpr std::uint16_t data_port = 0x3C9;
    static constexpr int entries = 256;

    VgaDac();

    static bool owns(std::uint16_t port) { return port >= pel_mask_port && port <= data_port; }
    std::uint8_t read_port(std::uint16_t port);
    void write_port(std::uint16_t port, std::uint8_t value);

    DacColor entry(int index) const { return table_[static_cast<std::size_t>(index & 0xFF)]; }
    void set_entry(int index, DacColor color);
    std::uint8_t pel_mask() const { return pel_mask_; }
    // Bumped on every change of the table or the mask, so a viewer can
    // tell: a write of the value already there changes nothing (a fade's
    // last passes over black).
    std::uint64_t generation() const { return generation_; }

    // The table as the BIOS leaves it after setting text mode 3.
    static std::array<DacColor, entries> mode3_palette();

  private:
    std::array<DacColor, entries> table_;
    // Reads and writes each collect red, green, blue in turn and then move
    // the index on by one, as the hardware does.
    std::uint8_t read_index_ = 0;
    std::uint8_t write_index_ = 0;
    int read_component_ = 0;
    int write_component_ = 0;
    std::array<std::uint8_t, 3> write_latch_{};
    bool reading_ = false;
    std::uint8_t pel_mask_ = 0xFF;
    std::uint64_t generation_ = 0;
};

} // namespace vpc

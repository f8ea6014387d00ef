// The VGA attribute controller: how the 16 text colours reach DAC entries.
//
//   port   access  what
//   3C0h   w       index and data in turn (a flip-flop; reading 3DAh sends
//                  the next write to the index); index bit 5 = palette
//                  address source (1: the screen shows)
//   3C0h   r       the index last written
//   3C1h   r       data of the register the index selects
//
//   index    register          bits
//   00h-0Fh  palette 0-15      5-0: DAC index bits 5-0 for that colour
//   10h      mode control      7: bits 5-4 of the DAC index from colour
//                                 select; 3: blink (attribute bit 7 blinks
//                                 instead of a bright background);
//                                 2: line graphics (9th dot of C0h-DFh)
//   11h      overscan colour
//   12h      colour plane enable
//   13h      horizontal pel panning (08h for 9-dot text)
//   14h      colour select     3-2: DAC index bits 7-6; 1-0: bits 5-4
//                                 when mode control bit 7 is set
// Source: IBM VGA Technical Reference, "Attribute Controller Registers".
// Mode 3's values (palette 00 01 02 03 04 05 14 07 38-3F, mode control 0Ch,
// overscan 00h) read back in DOSBox 0.74 by tests/dos/probe.cpp.
#pragma once

#include <array>
#include <cstdint>

namespace vpc {

class AttributeController {
  public:
    static constexpr std::uint16_t address_data_port = 0x3C0; // index, then data, in turn
    static constexpr std::uint16_t data_read_port = 0x3C1;
    static constexpr std::uint8_t mode_control_index = 0x10;
    static constexpr std::uint8_t overscan_index = 0x11;
    static constexpr std::uint8_t color_select_index = 0x14;

    AttributeController();

    static bool owns(std::uint16_t port) {
        return port == address_data_port || port == data_read_port;
    }
    std::uint8_t read_port(std::uint16_t port) const;
    void write_port(std::uint16_t port, std::uint8_t value);
    // Reading input status #1 sends the next 0x3C0 write to the index.
    void reset_flip_flop() { expecting_data_ = false; }

    std::uint8_t reg(std::uint8_t index) const { return regs_[index % regs_.size()]; }
    // The DAC entry that text colour 0..15 is shown with.
    int dac_index(int color) const;
    // Bit 3 of mode control: attribute bit 7 blinks the character instead of
    // selecting a bright background.
    bool blink_enabled() const { return (regs_[mode_control_index] & 0x08) != 0; }
    // Bit 2 of mode control: the ninth dot of the box-drawing codes C0h-DFh
    // repeats the eighth, so that lines join; every other code gets
    // background there.
    bool line_graphics() const { return (regs_[mode_control_index] & 0x04) != 0; }
    // Bumped on every write that changes a register, so a viewer can tell.
    std::uint64_t generation() const { return generation_; }

  private:
    std::array<std::uint8_t, 21> regs_{};
    std::uint8_t index_ = 0;
    bool expecting_data_ = false;
    std::uint64_t generation_ = 0;
};

} // namespace vpc

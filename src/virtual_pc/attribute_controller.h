// The VGA attribute controller: how the 16 text colours reach DAC entries.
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
    // Bumped on every register write, so a viewer can tell.
    std::uint64_t generation() const { return generation_; }

  private:
    std::array<std::uint8_t, 21> regs_{};
    std::uint8_t index_ = 0;
    bool expecting_data_ = false;
    std::uint64_t generation_ = 0;
};

} // namespace vpc

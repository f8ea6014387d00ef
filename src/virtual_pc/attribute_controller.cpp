#include "virtual_pc/attribute_controller.h"

namespace vpc {

AttributeController::AttributeController() {
    // As the BIOS programs them for 80x25 colour text: colour 6 shows DAC
    // entry 20 (brown, not dark yellow), colours 8-15 entries 56-63.
    constexpr std::array<std::uint8_t, 16> palette = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                      0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B,
                                                      0x3C, 0x3D, 0x3E, 0x3F};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        regs_[i] = palette[i];
    }
    regs_[mode_control_index] = 0x0C; // line graphics on, blink on
    regs_[overscan_index] = 0x00;
    regs_[0x12] = 0x0F; // all colour planes enabled
    regs_[0x13] = 0x08; // 9-dot horizontal pel panning for text
    regs_[color_select_index] = 0x00;
}

std::uint8_t AttributeController::read_port(std::uint16_t port) const {
    if (port == address_data_port) {
        return index_;
    }
    return regs_[(index_ & 0x1F) % regs_.size()];
}

void AttributeController::write_port(std::uint16_t port, std::uint8_t value) {
    if (port != address_data_port) {
        return;
    }
    if (!expecting_data_) {
        index_ = value;
    } else {
        const std::size_t reg_index = index_ & 0x1F;
        if (reg_index < regs_.size() && regs_[reg_index] != value) {
            regs_[reg_index] = value;
            ++generation_;
        }
    }
    expecting_data_ = !expecting_data_;
}

int AttributeController::dac_index(int color) const {
    const std::uint8_t entry = regs_[static_cast<std::size_t>(color & 0x0F)];
    const std::uint8_t select = regs_[color_select_index];
    // Bits 7-6 of the DAC index come from colour select bits 3-2; bits 5-4
    // from the palette register, or from colour select bits 1-0 when mode
    // control bit 7 asks for it.
    const int high = (select & 0x0C) << 4;
    const int middle =
        (regs_[mode_control_index] & 0x80) != 0 ? (select & 0x03) << 4 : entry & 0x30;
    return high | middle | (entry & 0x0F);
}

} // namespace vpc

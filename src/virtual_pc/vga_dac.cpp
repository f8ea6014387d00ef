/*
 * Keeps the 256 colours and serves the four ports over them. Reads and writes of the data port
 * each have their own index and component counter, so one does not disturb the other's place.
 * Written bytes wait in a latch and reach the table through set_entry once the third arrives.
 * Changes to the table or the mask move the generation on.
 */
#include "virtual_pc/vga_dac.h"

namespace vpc {

namespace {

constexpr std::uint8_t six_bits = 0x3F;

std::uint8_t component(const DacColor& color, int which) {
    return which == 0 ? color.red : which == 1 ? color.green : color.blue;
}

} // namespace

std::array<DacColor, VgaDac::entries> VgaDac::mode3_palette() {
    // Entries 0-63 follow the EGA rgbRGB bits: bit 2/1/0 add 42 to red/green/
    // blue, bit 5/4/3 add 21. The BIOS leaves the other entries black.
    std::array<DacColor, entries> table{};
    for (int i = 0; i < 64; ++i) {
        const auto level = [i](int high_bit, int low_bit) {
            return static_cast<std::uint8_t>(42 * ((i >> high_bit) & 1) +
                                             21 * ((i >> low_bit) & 1));
        };
        // Entry 20 (010100b) has bits 4 and 2 set: red 42, green 21, blue 0, which is brown. Entry
        // 63 gives 63 in each component, the most six bits hold.
        table[static_cast<std::size_t>(i)] = {level(2, 5), level(1, 4), level(0, 3)};
    }
    return table;
}

VgaDac::VgaDac() : table_(mode3_palette()) {}

void VgaDac::set_entry(int index, DacColor color) {
    // Masked before the comparison, so writing FFh over a stored 3Fh counts as no change and
    // leaves the generation alone.
    const DacColor stored{static_cast<std::uint8_t>(color.red & six_bits),
                          static_cast<std::uint8_t>(color.green & six_bits),
                          static_cast<std::uint8_t>(color.blue & six_bits)};
    DacColor& entry = table_[static_cast<std::size_t>(index & 0xFF)];
    if (entry != stored) {
        entry = stored;
        ++generation_;
    }
}

std::uint8_t VgaDac::read_port(std::uint16_t port) {
    switch (port) {
    case pel_mask_port: return pel_mask_;
    case read_index_port: return reading_ ? 0x03 : 0x00;
    case write_index_port: return write_index_;
    case data_port: {
        const std::uint8_t value = component(table_[read_index_], read_component_);
        if (++read_component_ == 3) {
            read_component_ = 0;
            // The 8-bit index wraps from 255 to 0 by itself, so it cannot leave the table.
            ++read_index_;
        }
        return value;
    }
    default: return 0xFF;
    }
}

void VgaDac::write_port(std::uint16_t port, std::uint8_t value) {
    switch (port) {
    case pel_mask_port:
        if (pel_mask_ != value) {
            pel_mask_ = value;
            ++generation_;
        }
        break;
    case read_index_port:
        read_index_ = value;
        // Starting again at red drops the rest of a partly read entry.
        read_component_ = 0;
        reading_ = true;
        break;
    case write_index_port:
        write_index_ = value;
        write_component_ = 0;
        reading_ = false;
        break;
    case data_port:
        // Until blue arrives, a read of this entry still gives its old colour.
        write_latch_[static_cast<std::size_t>(write_component_)] = value;
        if (++write_component_ == 3) {
            write_component_ = 0;
            set_entry(write_index_, {write_latch_[0], write_latch_[1], write_latch_[2]});
            ++write_index_;
        }
        break;
    default: break;
    }
}

} // namespace vpc

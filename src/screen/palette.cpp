/*
 * Saves, fades and restores the VGA DAC colours through its I/O ports. The fade overwrites the DAC
 * itself, so save_palette has to run before it: restore_palette can only write back what
 * palette_buffer holds, which is all black until a save fills it.
 */
#include "platform/platform.h"
#include "screen/screen.h"

uint8_t palette_buffer[dac_entries * 3];

namespace {

constexpr uint16_t dac_read_index = 0x3C7;
constexpr uint16_t dac_write_index = 0x3C8;
constexpr uint16_t dac_data = 0x3C9;
constexpr int fade_passes = 64;

// Stops at 0, because 0 - 1 narrowed to uint8_t would be 255.
uint8_t darker(uint8_t value) { return value > 0 ? value - 1 : 0; }

} // namespace

void read_dac_entry(uint8_t index, uint8_t& red, uint8_t& green, uint8_t& blue) {
    // One index write selects the entry, then successive data reads yield red, green and blue in
    // that order.
    port_write(dac_read_index, index);
    red = port_read(dac_data);
    green = port_read(dac_data);
    blue = port_read(dac_data);
}

void write_dac_entry(uint8_t index, uint8_t red, uint8_t green, uint8_t blue) {
    port_write(dac_write_index, index);
    port_write(dac_data, red);
    port_write(dac_data, green);
    port_write(dac_data, blue);
}

int save_palette() {
    for (int index = 0; index < dac_entries; ++index) {
        uint8_t* entry = &palette_buffer[index * 3];
        read_dac_entry(static_cast<uint8_t>(index), entry[0], entry[1], entry[2]);
    }
    return 0;
}

// One step darker per retrace, read back from the DAC each pass: a value v is
// black after v passes, so the brightest colours go out last.
int fade_palette_to_black() {
    // Components go up to 63, so pass 63 blackens the brightest and the last pass changes nothing.
    for (int pass = 0; pass < fade_passes; ++pass) {
        wait_vertical_retrace();
        for (int index = 0; index < dac_entries; ++index) {
            uint8_t red;
            uint8_t green;
            uint8_t blue;
            read_dac_entry(static_cast<uint8_t>(index), red, green, blue);
            write_dac_entry(static_cast<uint8_t>(index), darker(red), darker(green), darker(blue));
        }
    }
    return 0;
}

int restore_palette() {
    for (int index = 0; index < dac_entries; ++index) {
        const uint8_t* entry = &palette_buffer[index * 3];
        write_dac_entry(static_cast<uint8_t>(index), entry[0], entry[1], entry[2]);
    }
    return 0;
}

// The platform interface on the virtual PC: every call goes to the machine
// that is running the program.
#include "platform/platform.h"
#include "virtual_pc/machine.h"

#include <span>

using vpc::bound_machine;

// The bound machine is looked up afresh on each call here and below, so no reference to a machine
// is kept between calls.
uint8_t port_read(uint16_t port) { return bound_machine().port_read(port); }

void port_write(uint16_t port, uint8_t value) { bound_machine().port_write(port, value); }

uint16_t text_memory_read(uint16_t cell) { return bound_machine().text_memory_read(cell); }

void text_memory_write(uint16_t cell, uint16_t value) {
    bound_machine().text_memory_write(cell, value);
}

// The length comes from count alone, so a zero byte is passed on like any other and bytes needs no
// terminator. The span only views the caller's buffer, which must hold count readable bytes until
// the call returns.
uint16_t dos_write(uint16_t handle, const char* bytes, uint16_t count) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes), count);
    return bound_machine().dos_write(handle, data);
}

uint16_t dos_device_info(uint16_t handle) { return bound_machine().dos_device_info(handle); }

uint8_t dos_read_char_no_echo() { return bound_machine().dos_read_char_no_echo(); }

DosDateTime dos_date_time() {
    // The clock is read once into a local, so all six fields belong to the same moment.
    const vpc::LocalDateTime now = bound_machine().dos_date_time();
    // Braces reject implicit narrowing, hence the casts: the year to 16 bits, the others to 8.
    return {static_cast<uint16_t>(now.year),  static_cast<uint8_t>(now.month),
            static_cast<uint8_t>(now.day),    static_cast<uint8_t>(now.hour),
            static_cast<uint8_t>(now.minute), static_cast<uint8_t>(now.second)};
}

void bios_set_cursor_shape(uint16_t start_end) { bound_machine().bios_set_cursor_shape(start_end); }

uint8_t bios_video_mode() { return bound_machine().bios_video_mode(); }

uint8_t bios_last_row() { return bound_machine().bios_last_row(); }

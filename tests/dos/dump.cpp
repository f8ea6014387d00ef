// DUMP.COM: writes a ScreenDump of the machine to standard output (run it
// redirected to a file). Built like the show, for DOS only.
#include "platform/platform.h"
#include "screen_dump.h"

namespace {

// Reads one byte of the BIOS data area, segment 0x40, through FS, so DS and ES keep their values.
// The offset is widened to 32 bits because the address is formed from the whole 32-bit register.
uint8_t bios_data_byte(uint16_t offset) {
    uint8_t value;
    asm volatile("movw $0x40, %%ax\n\t"
                 "movw %%ax, %%fs\n\t"
                 "movb %%fs:(%k1), %0"
                 : "=q"(value)
                 : "r"(static_cast<uint32_t>(offset))
                 : "ax", "memory");
    return value;
}

ScreenDump dump;

} // namespace

int program_main() {
    for (uint16_t cell = 0; cell < 80 * 25; ++cell) {
        dump.cells[cell] = text_memory_read(cell);
    }
    dump.cursor_column = bios_data_byte(0x50);
    dump.cursor_row = bios_data_byte(0x51);
    // The low byte comes first in memory: 0x0E at 0x60 and 0x0D at 0x61 give 0x0D0E.
    dump.cursor_shape = static_cast<uint16_t>(bios_data_byte(0x60) | bios_data_byte(0x61) << 8);
    for (uint16_t index = 0; index < 256; ++index) {
        // Selects the entry to read; the three reads of 0x3C9 that follow step through its
        // components by themselves.
        port_write(0x3C7, static_cast<uint8_t>(index));
        for (uint16_t component = 0; component < 3; ++component) {
            dump.dac[index * 3 + component] = port_read(0x3C9);
        }
    }
    const DosDateTime now = dos_date_time();
    dump.year = now.year;
    dump.month = now.month;
    dump.day = now.day;
    dump.hour = now.hour;
    dump.minute = now.minute;
    dump.second = now.second;
    dump.video_mode = bios_video_mode();
    dump.last_row = bios_last_row();
    const uint16_t size = sizeof dump;
    // A short write, as on a full disk, counts as failure and gives exit code 1.
    return dos_write(dos_stdout, reinterpret_cast<const char*>(&dump), size) == size ? 0 : 1;
}

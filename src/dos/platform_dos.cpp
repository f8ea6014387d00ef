// The platform on a real PC under MS-DOS: ports through IN and OUT, memory
// outside the program's segment through FS, DOS and the BIOS through their
// software interrupts.
//
// gcc -m16 emits 32-bit code with operand and address size prefixes for real
// mode. Every pointer is a 32-bit offset into the one .COM segment, so a
// pointer's low 16 bits are its DOS offset (DS = ES = SS = CS = the PSP).
// ES is left alone because gcc's string instructions rely on ES = DS; FS is
// ours and is loaded before every far access.
#include "platform/platform.h"

namespace {

constexpr uint16_t text_segment = 0xB800;
constexpr uint16_t bios_data_segment = 0x0040;
constexpr uint16_t bios_last_row_offset = 0x0084;

// IOCTL device information bits.
constexpr uint16_t device_console_output = 0x0002;
constexpr uint16_t device_raw_mode = 0x0020;

constexpr char ctrl_z = 0x1A;

uint8_t far_read_byte(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\t"
                 "movb %%fs:(%k2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

uint16_t far_read_word(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %w1, %%fs\n\t"
                 "movw %%fs:(%k2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

void far_write_word(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\t"
                 "movw %w2, %%fs:(%k1)"
                 :
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)), "r"(value)
                 : "memory");
}

// int 21h function 40h as it stands: the count DOS reports, 0 on an error.
uint16_t dos_write_raw(uint16_t handle, const char* bytes, uint16_t count) {
    uint16_t result;
    uint8_t failed;
    asm volatile("int $0x21\n\t"
                 "setc %1"
                 : "=a"(result), "=qm"(failed)
                 : "a"(static_cast<uint16_t>(0x4000)), "b"(handle), "c"(count),
                   "d"(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(bytes)))
                 : "cc", "memory");
    return failed != 0 ? 0 : result;
}

bool is_cooked_console(uint16_t handle) {
    const uint16_t info = dos_device_info(handle);
    return (info & dos_device_is_char) != 0 && (info & device_console_output) != 0 &&
           (info & device_raw_mode) == 0;
}

} // namespace

uint8_t port_read(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void port_write(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

uint16_t text_memory_read(uint16_t cell) {
    return far_read_word(text_segment, static_cast<uint16_t>(cell * 2u));
}

void text_memory_write(uint16_t cell, uint16_t value) {
    far_write_word(text_segment, static_cast<uint16_t>(cell * 2u), value);
}

// The cooked console ends a write at Ctrl-Z and reports only the bytes before
// it. Some consoles (DOSBox's) show the byte as a glyph instead, so the cut is
// made here; a file or a raw device still receives every byte.
uint16_t dos_write(uint16_t handle, const char* bytes, uint16_t count) {
    if (is_cooked_console(handle)) {
        for (uint16_t i = 0; i < count; ++i) {
            if (bytes[i] == ctrl_z) {
                return i == 0 ? 0 : dos_write_raw(handle, bytes, i);
            }
        }
    }
    return dos_write_raw(handle, bytes, count);
}

uint16_t dos_device_info(uint16_t handle) {
    uint16_t info;
    uint8_t failed;
    asm volatile("int $0x21\n\t"
                 "setc %1"
                 : "=d"(info), "=qm"(failed)
                 : "a"(static_cast<uint16_t>(0x4400)), "b"(handle)
                 : "cc", "memory");
    return failed != 0 ? 0 : info;
}

uint8_t dos_read_char_no_echo() {
    uint16_t ax;
    asm volatile("int $0x21" : "=a"(ax) : "a"(static_cast<uint16_t>(0x0700)) : "cc", "memory");
    return static_cast<uint8_t>(ax);
}

namespace {

struct DosDate {
    uint16_t year;
    uint16_t month_day;
};

DosDate read_date() {
    uint16_t year;
    uint16_t month_day;
    asm volatile("int $0x21"
                 : "=c"(year), "=d"(month_day)
                 : "a"(static_cast<uint16_t>(0x2A00))
                 : "cc", "memory");
    return {year, month_day};
}

// CX = hour:minute, DX = second:hundredths.
uint32_t read_time() {
    uint16_t hour_minute;
    uint16_t second_hundredths;
    asm volatile("int $0x21"
                 : "=c"(hour_minute), "=d"(second_hundredths)
                 : "a"(static_cast<uint16_t>(0x2C00))
                 : "cc", "memory");
    return static_cast<uint32_t>(hour_minute) << 16 | second_hundredths;
}

} // namespace

DosDateTime dos_date_time() {
    // Read the date on both sides of the time so that a midnight between the
    // two calls cannot pair one day's date with the next day's time.
    DosDate date = read_date();
    uint32_t time = read_time();
    const DosDate after = read_date();
    if (after.year != date.year || after.month_day != date.month_day) {
        date = after;
        time = read_time();
    }
    DosDateTime when;
    when.year = date.year;
    when.month = static_cast<uint8_t>(date.month_day >> 8);
    when.day = static_cast<uint8_t>(date.month_day);
    when.hour = static_cast<uint8_t>(time >> 24);
    when.minute = static_cast<uint8_t>(time >> 16);
    when.second = static_cast<uint8_t>(time >> 8);
    return when;
}

// Some video BIOSes are careless with BP, SI and DI; keep them out of it.
void bios_set_cursor_shape(uint16_t start_end) {
    uint16_t ax = 0x0100;
    asm volatile("pushl %%ebp\n\t"
                 "int $0x10\n\t"
                 "popl %%ebp"
                 : "+a"(ax)
                 : "c"(start_end)
                 : "esi", "edi", "cc", "memory");
}

uint8_t bios_video_mode() {
    uint16_t ax = 0x0F00;
    uint16_t bx;
    asm volatile("pushl %%ebp\n\t"
                 "int $0x10\n\t"
                 "popl %%ebp"
                 : "+a"(ax), "=b"(bx)
                 :
                 : "esi", "edi", "cc", "memory");
    return static_cast<uint8_t>(ax & 0x7F); // bit 7: the mode was set without clearing
}

uint8_t bios_last_row() { return far_read_byte(bios_data_segment, bios_last_row_offset); }

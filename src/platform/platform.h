// The narrow door between the program and the machine it runs on.
//
// The program reaches ports, display memory, DOS and the BIOS only through
// these plain functions. Exactly one implementation is linked into a build:
// real DOS in the .COM, the virtual PC on the host. Nothing here may pull in
// a host header, so the program builds freestanding for DOS unchanged.
#pragma once

#include <stdint.h>

// 8-bit I/O port access (IN / OUT).
uint8_t port_read(uint16_t port);
void port_write(uint16_t port, uint8_t value);

// The colour text memory at segment 0xB800, addressed in 16-bit cells from
// offset 0: cell i lives at byte offset 2 * i. There are 16,384 cells (32 KiB).
inline constexpr uint16_t text_memory_cells = 16384;
uint16_t text_memory_read(uint16_t cell);
void text_memory_write(uint16_t cell, uint16_t value);

// DOS handles the program uses.
inline constexpr uint16_t dos_stdin = 0;
inline constexpr uint16_t dos_stdout = 1;

// int 21h function 40h: write count bytes to a handle; returns the count
// DOS reports as written (short at a Ctrl-Z on the cooked console).
uint16_t dos_write(uint16_t handle, const char* bytes, uint16_t count);

// int 21h function 4400h: the device information word (DX) of a handle.
// Bit 7 set means the handle is a character device rather than a file.
inline constexpr uint16_t dos_device_is_char = 0x0080;
uint16_t dos_device_info(uint16_t handle);

// int 21h function 07h: one byte of standard input, no echo, no Ctrl-C check.
uint8_t dos_read_char_no_echo();

// int 21h functions 2Ah and 2Ch: the local calendar date and time.
struct DosDateTime {
    uint16_t year;  // 1980..2107
    uint8_t month;  // 1..12
    uint8_t day;    // 1..31
    uint8_t hour;   // 0..23
    uint8_t minute; // 0..59
    uint8_t second; // 0..59
};
DosDateTime dos_date_time();

// int 10h function 01h: set the cursor shape, CH = start line, CL = end line.
// Bit 5 of the start line set hides the cursor.
void bios_set_cursor_shape(uint16_t start_end);

// int 10h function 0Fh: the current video mode (AL).
uint8_t bios_video_mode();

// BIOS data area 0040:0084: the number of the last text row (rows - 1).
uint8_t bios_last_row();

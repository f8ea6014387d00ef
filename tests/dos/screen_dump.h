// What DUMP.COM saves of the machine right after a show: the visible text
// page, the BIOS cursor, the DAC and the DOS clock. The same layout is
// written by the 16-bit tool and read by the host tests.
#pragma once

#include <stdint.h>

struct ScreenDump {
    uint16_t cells[80 * 25]; // page 0 from 0xB800:0000, character low, attribute high
    uint8_t cursor_column;   // 0040:0050
    uint8_t cursor_row;      // 0040:0051
    uint16_t cursor_shape;   // 0040:0060: end line low, start line high
    uint8_t dac[256 * 3];    // red, green, blue of each entry
    uint16_t year;           // int 21h 2Ah / 2Ch when the dump was taken
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t video_mode; // int 10h 0Fh
    uint8_t last_row;   // 0040:0084
    uint8_t reserved;
};
static_assert(sizeof(ScreenDump) == 4782, "the dump layout is shared by both builds");

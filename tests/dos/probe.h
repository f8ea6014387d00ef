// The machine facts the show depends on, as one probe program measures them
// through the platform interface. The same program runs as PROBE.COM in
// DOSBox and on the virtual PC, and both write this record to standard output.
#pragma once

#include <stdint.h>

inline constexpr int probe_frames = 8;

struct ProbeReport {
    uint8_t pit_status;                    // read-back status byte of PIT channel 0
    uint8_t counts_all_even;               // 1 if 512 latched counts in a row were all even
    uint16_t paused_ms;                    // 25 pauses of 20 ms, timed on the count
    uint16_t frame_clocks[probe_frames];   // PIT input clocks from one retrace start to the next
    uint16_t retrace_clocks[probe_frames]; // PIT input clocks with bit 3 of 0x3DA set
    uint8_t dac[256 * 3];
    uint8_t attribute[21]; // attribute controller registers 00h..14h
    uint8_t video_mode;    // int 10h 0Fh
    uint16_t stdin_info;   // int 21h 4400h
    uint16_t stdout_info;
    uint8_t last_row; // 0040:0084
    uint8_t reserved;
};
static_assert(sizeof(ProbeReport) == 832, "the report layout is shared by both builds");

// Measures and writes the report to standard output; returns 0.
int probe_main();

// Time measured on channel 0 of the programmable interval timer.
#pragma once

#include <stdint.h>

// PIT input clock cycles per second.
inline constexpr uint32_t pit_hz = 1193182;

// Counts PIT input clocks from the moment it is started. The BIOS leaves
// channel 0 in mode 3, where the counter falls by two per clock; in the other
// modes it falls by one. Each reading adds the 16-bit drop since the last one,
// so it must be read at least once per counter period (27 ms in mode 3).
struct PitStopwatch {
    uint16_t last_count;
    uint8_t step_shift;
    uint32_t elapsed_units;
};

void pit_stopwatch_start(PitStopwatch& watch);
// Input clocks since the start.
uint32_t pit_stopwatch_clocks(PitStopwatch& watch);

// PIT input clocks in a number of milliseconds, without 64-bit arithmetic.
uint32_t pit_clocks_for_ms(uint16_t ms);

// Returns after ms milliseconds of busy waiting on the PIT.
void pause_ms(uint16_t ms);

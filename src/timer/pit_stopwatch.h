// Time measured on channel 0 of the programmable interval timer: what the
// prank's pause and the retrace wait's give-up count on.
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

// Whether channel 0 runs in mode 3, a square wave on its output pin.
inline bool pit_stopwatch_square_wave(const PitStopwatch& watch) { return watch.step_shift == 1; }
// In mode 3: the input clocks from the last reading to the next reload of
// the count, when the output pin flips.
uint32_t pit_stopwatch_clocks_to_flip(const PitStopwatch& watch);
// In mode 3: waits for the output pin to flip, reading only the status,
// whose answer stays the same until then, so that a host that emulates the
// PC can rest through the wait instead of spinning; the stopwatch is read
// at the flip. Leaves early if the count reloads without a flip.
void pit_stopwatch_wait_for_flip(PitStopwatch& watch);

// Direct work on the VGA: the DAC palette, the retrace and the text buffer.
#pragma once

#include <stdint.h>

// The saved DAC: 256 entries of red, green, blue, each 0..63.
inline constexpr int dac_entries = 256;
extern uint8_t palette_buffer[dac_entries * 3];

void read_dac_entry(uint8_t index, uint8_t& red, uint8_t& green, uint8_t& blue);
void write_dac_entry(uint8_t index, uint8_t red, uint8_t green, uint8_t blue);

// Returns at the start of a vertical retrace, never in the middle of one.
// Gives up after two frame periods on a display whose retrace bit never
// changes, so a missing colour adapter cannot hang the show.
void wait_vertical_retrace();

int save_palette();
int fade_palette_to_black();
int restore_palette();

// Fills the 80x25 page with invisible cells (black on black).
int blank_text_screen();

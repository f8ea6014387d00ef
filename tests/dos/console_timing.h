// What console output costs on the machine: one probe program times writes
// of the show's kinds of text with the PIT, through the same platform calls
// the show makes, and leaves its figures in text memory for DUMP.COM.
#pragma once

#include <stdint.h>

inline constexpr int console_timing_repeats = 4;
inline constexpr int console_timing_title_rows = 23;
// Where the figures are left: one 16-bit word a cell, from this cell on.
inline constexpr uint16_t console_timing_first_cell = 800;

// Every figure is in PIT input clocks (1,193,182 a second).
struct ConsoleTimingReport {
    uint16_t title_rows[console_timing_title_rows];   // console_write("%s", row) for each row
    uint16_t plain[console_timing_repeats];           // dos_write of 80 letters
    uint16_t plain_formatted[console_timing_repeats]; // console_write("%s") of the same
    uint16_t rendition[console_timing_repeats];       // dos_write of 10 x ESC[1;33m (70 bytes)
    uint16_t forward[console_timing_repeats];         // dos_write of 10 x ESC[5C (40 bytes)
    uint16_t blank[console_timing_repeats];           // blank_text_screen()
    uint16_t restore[console_timing_repeats];         // restore_palette()
    uint16_t save[console_timing_repeats];            // save_palette()
    uint16_t clear[console_timing_repeats];           // dos_write of ESC[2J
    uint16_t nothing[console_timing_repeats];         // two stopwatch readings in a row
};

int console_timing_main();

// The show: its fixed order, the prank at the start and the verdict at the end.
#pragma once

#include "platform/platform.h"

#include <stdint.h>

// The whole program: prepares the console, plays the show once and returns
// the exit status for DOS.
int program_main();

// Plays every stage once, in order; returns 0.
int run_show();

// The opening: a fake loader error, then its typed retraction.
int play_loader_prank();

// Fixed texts of the show.
extern const char loader_error_text[];
struct RetractionPiece {
    const char* text;
    uint16_t pause_ms;
};
inline constexpr int retraction_piece_count = 17;
extern const RetractionPiece retraction_pieces[retraction_piece_count];

extern const char doctor_prefix[];
inline constexpr int verdict_count = 11;
extern const char* const verdicts[verdict_count];

// Seeds the generator with the low 16 bits of the calendar time in seconds.
void seed_random();
// Seeds the generator directly; the same seed always gives the same draws.
void seed_generator(uint16_t seed);
// The generator's next value, 0..32767.
uint16_t next_random();
// The next draw scaled to 0..10.
int random_below_11();
// Walks the ring of verdicts and writes the one a draw hits; returns 0.
int draw_verdict();
// The position draw_verdict would write for the given seed, without writing.
int verdict_for_seed(uint16_t seed);

// Seconds since 1970-01-01 00:00 of a DOS local date and time, taken as UTC.
uint32_t calendar_seconds(const DosDateTime& when);

// The prank's millisecond pause, a busy wait on the programmable interval
// timer.
#pragma once

#include <stdint.h>

// Returns after ms milliseconds of busy waiting on the PIT.
void pause_ms(uint16_t ms);

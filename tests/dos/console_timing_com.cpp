// CONTIME.COM's entry.
#include "console_timing.h"

int program_main() { return console_timing_main(); }

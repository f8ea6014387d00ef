// PROBE.COM's entry.
#include "probe.h"

int program_main() { return probe_main(); }

#include "virtual_pc/clock.h"

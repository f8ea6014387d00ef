// What the process is told of its terminal before the terminal says
// anything: the names it was given and what the terminfo database says of
// them, read once here and handed to the monitor.
#pragma once

#include "terminal/capabilities.h"

#include <string_view>

namespace terminal {

// The environment of `term` with its terminfo entry's colours and
// line-drawing set; the rest (COLORFGBG, the codeset, the console's
// palette) is the caller's to fill in.
TerminalEnvironment read_environment(std::string_view term, std::string_view colorterm, bool tmux,
                                     bool screen);

} // namespace terminal

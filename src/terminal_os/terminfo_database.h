// The terminfo database, read with the terminfo library (ncurses' setupterm
// and tigetflag/tigetnum/tigetstr). Each read sets up the library's current
// terminal and frees it again; no output is sent, and an unknown or empty
// name reads as not found.
#pragma once

#include "terminal/charset.h"
#include "terminal/terminfo.h"

#include <string>
#include <string_view>

namespace terminal {

// What the entry of `term` (and of its -direct sibling) says of colours.
TerminfoColours read_terminfo(std::string_view term);

// "xterm-256color" -> "xterm-direct": the entry the database keeps for the
// same terminal in direct colour. Empty when `term` has none to derive.
std::string direct_entry_name(std::string_view term);

// The line-drawing set of `term`; empty where the entry has none (or no
// smacs and rmacs) or the name is unknown.
LineDrawing read_line_drawing(std::string_view term);

} // namespace terminal

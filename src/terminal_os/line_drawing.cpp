// The terminal's line-drawing set from the terminfo database. The terminfo
// library's header defines macros for every capability name, so it is kept
// to this file (and to terminfo_database.cpp).
#include "terminal_os/terminfo_database.h"

#include <curses.h>
#include <string>
#include <term.h>

namespace terminal {

namespace {

std::string string_capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) {
        return {};
    }
    return value;
}

} // namespace

LineDrawing read_line_drawing(std::string_view term) {
    LineDrawing set;
    int error = 0;
    const std::string name(term);
    // No file descriptor: nothing is asked of or sent to the terminal.
    if (name.empty() || setupterm(name.c_str(), -1, &error) != OK) {
        return set;
    }
    set.pairs = string_capability("acsc");
    set.enter = string_capability("smacs");
    set.leave = string_capability("rmacs");
    set.setup = string_capability("enacs");
    del_curterm(cur_term);
    if (set.enter.empty() || set.leave.empty()) {
        return {};
    }
    return set;
}

} // namespace terminal

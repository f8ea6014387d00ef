/*
 * Copies the given names and flags into a TerminalEnvironment and looks the terminal name up twice
 * in terminfo, for colours and for line drawing.
 */
#include "terminal_os/environment.h"

#include "terminal_os/terminfo_database.h"

#include <string>

namespace terminal {

TerminalEnvironment read_environment(std::string_view term, std::string_view colorterm, bool tmux,
                                     bool screen) {
    TerminalEnvironment environment{std::string(term), std::string(colorterm), tmux, screen,
                                    read_terminfo(term)};
    environment.line_drawing = read_line_drawing(term);
    return environment;
}

} // namespace terminal

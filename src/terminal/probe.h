// What the show asks the terminal at start, and what it learns from the
// answers. The questions end with DA1, which every terminal answers, so a
// question left unanswered costs no timeout.
#pragma once

#include "terminal/palette.h"
#include "terminal/replies.h"

#include <optional>
#include <string>

namespace terminal {

struct TerminalFacts {
    std::optional<CursorPositionReply> cursor;
    UserColours colours;
    std::optional<int> cursor_style; // DECSCUSR as the terminal reports it
    std::optional<bool> cursor_visible;
    bool synchronized_output = false;
    bool answered = false; // DA1 came back: no more replies to wait for

    void take(const Reply& reply);
};

inline constexpr int cursor_visible_mode = 25;
inline constexpr int synchronized_output_mode = 2026;

// Colours, cursor style and modes, then DA1.
std::string probe_queries(PaletteProtocol protocol);

} // namespace terminal

/*
 * Builds the questions sent to the terminal and files each reply under the fact it settles,
 * whatever order the replies come in. A fact without a reply keeps its default.
 */
#include "terminal/probe.h"

namespace terminal {

void TerminalFacts::take(const Reply& reply) {
    if (const auto* position = std::get_if<CursorPositionReply>(&reply)) {
        cursor = *position;
    } else if (std::holds_alternative<PrimaryAttributesReply>(reply)) {
        answered = true;
    } else if (const auto* colour = std::get_if<ColourReply>(&reply)) {
        colours.take(*colour);
    } else if (const auto* style = std::get_if<CursorStyleReply>(&reply)) {
        cursor_style = style->style;
    } else if (const auto* mode = std::get_if<ModeReply>(&reply)) {
        // DECRPM reports 1 for set, 2 for reset, and 3 and 4 for the same states fixed for good.
        // State 0, an unknown mode, leaves cursor_visible empty.
        const bool set = mode->state == 1 || mode->state == 3;
        const bool reset = mode->state == 2 || mode->state == 4;
        if (mode->mode == cursor_visible_mode && (set || reset)) {
            cursor_visible = set;
        } else if (mode->mode == synchronized_output_mode) {
            // Only 1 and 2 count, because a mode fixed in one state cannot be switched around a
            // frame.
            synchronized_output = mode->state == 1 || mode->state == 2;
        }
    }
}

std::string probe_queries(PaletteProtocol protocol) {
    std::string out;
    if (protocol == PaletteProtocol::osc) {
        out += "\x1b]10;?\x1b\\\x1b]11;?\x1b\\";
        for (int i = 0; i < 16; ++i) {
            out += "\x1b]4;" + std::to_string(i) + ";?\x1b\\";
        }
        out += "\x1bP$q q\x1b\\"; // DECRQSS: cursor style
        out += "\x1b[?25$p\x1b[?2026$p";
    }
    out += "\x1b[c";
    return out;
}

} // namespace terminal

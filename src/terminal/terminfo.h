// What the terminfo database says of a terminal's colours (read by
// terminal_os/terminfo_database.h).
#pragma once

namespace terminal {

struct TerminfoColours {
    bool found = false;          // the database describes this TERM
    bool rgb = false;            // RGB: SGR 38;2 / 48;2 take exact colours
    bool tc = false;             // Tc: tmux's older name for the same
    int colors = 0;              // colors#, 0 when absent
    bool direct_variant = false; // the same family has a -direct entry
    // initc sets a palette entry with the Linux console's OSC P, not OSC 4.
    bool linux_palette = false;
    bool cursor_addressing = false; // cup: text can be placed at all
    // bce: erasing fills with the current background (else with the
    // terminal's own default, as GNU screen does).
    bool back_colour_erase = false;
    friend bool operator==(const TerminfoColours&, const TerminfoColours&) = default;
};

} // namespace terminal

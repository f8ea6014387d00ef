// What a libvterm terminal shows, read back, and how it answers and applies
// the colour sequences: one piece for the terminal on a pseudo-terminal and
// the one in the test's own process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <vterm.h>

namespace skenzatron_test {

struct CellView {
    std::string text; // UTF-8
    VTermColor foreground;
    VTermColor background;
    bool blink = false;
    bool bold = false;
};

struct ColourState {
    VTermColor foreground;
    VTermColor background;
    std::vector<VTermColor> palette; // 16
};

bool same_rgb(const VTermColor& a, const VTermColor& b);
bool rgb_is(const VTermColor& c, int r, int g, int b);
// An X11 colour text as OSC 4/10/11 carry it ("rgb:RRRR/GGGG/BBBB", one to
// four hex digits a component), in 8 bits a component.
std::optional<VTermColor> colour_of_text(std::string_view text);

// The colours the terminal is given before the show: not the VGA's.
ColourState user_colours();
// Gives the terminal the user's colours.
void set_user_colours(VTermState* state);

// libvterm answers DA2 as itself (0;100;0); the terminals here answer as
// xterm does (patch 379 as a VT420), so that they are known to read strings.
std::string_view as_xterm(std::string_view reply);

// The text of one row of `screen`, `columns` wide, without trailing spaces.
std::string screen_row_text(VTermScreen* screen, int columns, int row);
bool screen_contains(VTermScreen* screen, int columns, int rows, std::string_view text);
CellView screen_cell(VTermScreen* screen, int row, int column);
VTermPos screen_cursor(VTermState* state);
ColourState screen_colours(VTermState* state);

// Answers the colour questions of an OSC (4, 10, 11: as xterm answers, by
// `reply` with the OSC's text) and applies its sets and resets (4, 10, 11,
// 104, 110, 111; resets to the user's colours); sets change nothing where
// they are `ignored` (as in konsole).
void handle_colour_osc(VTermState* state, std::string_view command, bool sets_ignored,
                       const std::function<void(const std::string&)>& reply);

} // namespace skenzatron_test

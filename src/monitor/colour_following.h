// How the terminal's colours follow the virtual DAC. In the inline part the
// show is drawn in the terminal's colours: the 16 indexed colours and the
// default foreground and background. Each of these slots shows one VGA text
// colour, and follows that colour's DAC entry on its own: lowered as the
// entry is lowered, put back when the entry is.
#pragma once

#include "terminal/capabilities.h"
#include "terminal/palette.h"
#include "terminal/replies.h"
#include "virtual_pc/text_palette.h"
#include "virtual_pc/vga_dac.h"

#include <array>
#include <optional>

namespace monitor {

using terminal::Rgb16;
using terminal::SlotColours;
using terminal::UserColours;

// The PC text colour (0-15) a slot shows: an indexed slot the PC colour of
// its ANSI index, the defaults the console's default attribute 07 (light
// grey on black).
int text_colour_of_slot(std::size_t slot);

// A colour lowered by `steps` as a DAC entry would be: each component in
// 6-bit steps, the brightest going out last.
Rgb16 lower(Rgb16 colour, int steps);

// The colour a slot shows when its DAC entry went from `start` to `now`: the
// user's colour lowered by as large a share of its brightness as the entry
// has lost of its own, or, once the entry is brighter than it was, the
// entry's own colour. A black entry that stays black keeps the user's colour.
Rgb16 follow_entry(Rgb16 user, vpc::DacColor start, vpc::DacColor now);

// Where `now` is `start` faded as a whole (every component the same number
// of steps lower, or out), the entry with the brightest component: the last
// to go out. nullopt for any other change, and for no change.
std::optional<std::size_t> whole_fade_reference(const std::array<vpc::DacColor, 16>& start,
                                                const std::array<vpc::DacColor, 16>& now);

// Each slot's colour for this frame where it differs from the user's;
// nullopt where it is the user's own, or where the user's colour is unknown
// (a colour never reported is never changed from a guess). A slot whose
// entry is black follows the brightest entry under a fade of the whole
// palette (a light background goes out with the screen), and keeps the
// user's colour under any other change (always, with BlackSlots::keep).
enum class BlackSlots { follow_whole_fade, keep };
SlotColours followed_slots(const UserColours& user, const std::array<vpc::DacColor, 16>& start,
                           const std::array<vpc::DacColor, 16>& now,
                           BlackSlots black = BlackSlots::follow_whole_fade);

// The colour a cell drawn in `shown` is repainted in where the terminal's
// palette cannot follow the DAC, when its entry went from `start` to `now`:
// as far from `background` as the entry has kept of its brightness, so
// that it steps down with the entry, reaches the background when the entry
// is out and never passes it. Once the entry is brighter than it was, the
// entry's own colour.
Rgb16 towards_background(Rgb16 shown, Rgb16 background, vpc::DacColor start, vpc::DacColor now);

// Each slot's repainted colour for this frame: nullopt where its entry is
// as it was (the cell keeps the terminal's own colour) and for the default
// background, which shows the PC's black and is the user's.
SlotColours repainted_slots(const UserColours& shown, Rgb16 background,
                            const std::array<vpc::DacColor, 16>& start,
                            const std::array<vpc::DacColor, 16>& now);

// The colours the window shows, as far as can be told: every reported one,
// and for the rest the best guess. The indexed colours are the VGA's; the
// default background is the reported one, else COLORFGBG's, else black;
// the default foreground the reported one, else COLORFGBG's, else black on
// a light background and VGA light grey on a dark one (what DOS showed).
UserColours shown_colours(const terminal::Capabilities& caps);

} // namespace monitor

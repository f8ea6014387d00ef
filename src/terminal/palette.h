// The terminal's own colours as a monitor of the virtual DAC. In the inline
// part the show is drawn in the terminal's colours: the 16 indexed colours
// and the default foreground and background. Each of these slots shows one
// VGA text colour, and follows that colour's DAC entry on its own: lowered
// as the entry is lowered, put back when the entry is. The colours are set
// with OSC 4 for the indexed colours and OSC 10/11 for the defaults (xterm's
// ctlseqs, "Operating System Commands"); the Linux console has its own
// OSC P / OSC R (console_codes(4)).
#pragma once

#include "terminal/replies.h"
#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/vga_dac.h"

#include <array>
#include <optional>
#include <string>

namespace terminal {

// The terminal colours the inline part draws with: the 16 indexed colours
// in the terminal's (ANSI) order, then the default foreground and background.
inline constexpr std::size_t colour_slots = 18;
inline constexpr std::size_t foreground_slot = 16;
inline constexpr std::size_t background_slot = 17;

// The PC text colour (0-15) a slot shows: an indexed slot the PC colour of
// its ANSI index, the defaults the console's default attribute 07 (light
// grey on black).
int text_colour_of_slot(std::size_t slot);

// What the terminal said its colours are; what it did not say is unknown.
struct UserColours {
    std::array<std::optional<Rgb16>, 16> palette{};
    std::optional<Rgb16> foreground;
    std::optional<Rgb16> background;
    void take(const ColourReply& reply);
    friend bool operator==(const UserColours&, const UserColours&) = default;
    std::optional<Rgb16> slot(std::size_t slot) const;
};

// The DAC entries of the 16 text colours, 6 bits a component.
std::array<vpc::DacColor, 16> text_dac(const vpc::AttributeController& attributes,
                                       const vpc::VgaDac& dac);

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
using SlotColours = std::array<std::optional<Rgb16>, colour_slots>;
enum class BlackSlots { follow_whole_fade, keep };
SlotColours followed_slots(const UserColours& user, const std::array<vpc::DacColor, 16>& start,
                           const std::array<vpc::DacColor, 16>& now,
                           BlackSlots black = BlackSlots::follow_whole_fade);

enum class PaletteProtocol { osc, linux_console, none };

// The terminal's palette slots set to what the frame wants, and put back.
// Only a slot whose colour was reported is ever changed, so that every
// change can be put back by an explicit set of the reported value.
class TerminalPalette {
  public:
    explicit TerminalPalette(PaletteProtocol protocol) : protocol_(protocol) {}

    PaletteProtocol protocol() const { return protocol_; }
    // Colours reported after the start (a slow terminal's answers) become
    // usable from the next frame on.
    void learn(const UserColours& user) { user_ = user; }
    const UserColours& user() const { return user_; }

    // Sends the slots whose wanted colour differs from what the terminal
    // shows; a slot without a wanted colour is put back.
    void show(const SlotColours& wanted, std::string& out);
    // What puts every changed slot back ("" when nothing is changed).
    std::string restore_bytes() const;
    // The colours are put back (the bytes of restore_bytes() were sent).
    void mark_restored();
    bool changed() const;

  private:
    void send_slot(std::size_t slot, Rgb16 colour, std::string& out) const;

    PaletteProtocol protocol_;
    UserColours user_;
    std::array<std::optional<Rgb16>, colour_slots> sent_{};
};

} // namespace terminal

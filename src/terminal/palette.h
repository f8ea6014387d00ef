// The terminal's own colours, set and put back: the 16 indexed colours and
// the default foreground and background, each a slot that the show may
// change (monitor/colour_following.h says to what). The colours are set
// with OSC 4 for the indexed colours and OSC 10/11 for the defaults (xterm's
// ctlseqs, "Operating System Commands"); the Linux console has its own
// OSC P / OSC R (console_codes(4)).
#pragma once

#include "terminal/replies.h"

#include <array>
#include <optional>
#include <string>

namespace terminal {

// The terminal colours the inline part draws with: the 16 indexed colours
// in the terminal's (ANSI) order, then the default foreground and background.
inline constexpr std::size_t colour_slots = 18;
inline constexpr std::size_t foreground_slot = 16;
inline constexpr std::size_t background_slot = 17;

// What the terminal said its colours are; what it did not say is unknown.
struct UserColours {
    std::array<std::optional<Rgb16>, 16> palette{};
    std::optional<Rgb16> foreground;
    std::optional<Rgb16> background;
    void take(const ColourReply& reply);
    friend bool operator==(const UserColours&, const UserColours&) = default;
    std::optional<Rgb16> slot(std::size_t slot) const;
};

// A colour for each slot where it is to differ from the user's.
using SlotColours = std::array<std::optional<Rgb16>, colour_slots>;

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

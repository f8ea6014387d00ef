// The terminal's own colours, faded with the virtual DAC and put back
// exactly: OSC 4 for the 16 indexed colours, OSC 10/11 for the default
// foreground and background (the Linux console has its own OSC P / OSC R).
#pragma once

#include "terminal/replies.h"
#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/vga_dac.h"

#include <array>
#include <optional>
#include <string>

namespace terminal {

// What the terminal said its colours are; what it did not say is unknown.
struct UserColours {
    std::array<std::optional<Rgb16>, 16> palette{};
    std::optional<Rgb16> foreground;
    std::optional<Rgb16> background;
    void take(const ColourReply& reply);
    friend bool operator==(const UserColours&, const UserColours&) = default;
};

// The DAC entries of the 16 text colours, 6 bits a component.
std::array<vpc::DacColor, 16> text_dac(const vpc::AttributeController& attributes,
                                       const vpc::VgaDac& dac);

// How many steps the DAC has been lowered since `start`: the fade's passes.
int lowered_by(const std::array<vpc::DacColor, 16>& start,
               const std::array<vpc::DacColor, 16>& now);

// A colour lowered by `steps` as a DAC entry would be: each component in
// 6-bit steps, the brightest going out last.
Rgb16 lower(Rgb16 colour, int steps);

enum class PaletteProtocol { osc, linux_console, none };

class PaletteFade {
  public:
    PaletteFade(UserColours user, PaletteProtocol protocol);

    // Shows the user's colours lowered by `steps`; only what changed is
    // sent. At 0 the colours are put back exactly.
    void show(int steps, std::string& out);
    // What puts every changed colour back ("" when nothing is changed).
    std::string restore_bytes() const;
    // The colours are put back (the bytes of restore_bytes() were sent).
    void mark_restored();
    bool changed() const { return changed_; }

  private:
    static constexpr std::size_t entries = 18; // 16, foreground, background
    Rgb16 start_colour(std::size_t entry) const;

    UserColours user_;
    PaletteProtocol protocol_;
    std::array<std::optional<Rgb16>, entries> sent_{};
    bool changed_ = false;
};

} // namespace terminal

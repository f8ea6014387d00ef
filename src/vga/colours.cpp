/*
 * Turns the virtual PC's power-on palette into 8-bit colours in ANSI order, built on the first
 * call and kept, so the returned reference stays valid.
 */
#include "vga/colours.h"

#include "virtual_pc/text_palette.h"

namespace vga {

const std::array<Rgb8, 16>& text_colours_ansi_order() {
    static const std::array<Rgb8, 16> colours = [] {
        const vpc::TextPalette vga = vpc::power_on_text_palette();
        std::array<Rgb8, 16> ansi{};
        for (int pc = 0; pc < 16; ++pc) {
            const vpc::DacColor c = vga[static_cast<std::size_t>(pc)];
            ansi[ansi_of_pc(pc)] = {widen_dac(c.red), widen_dac(c.green), widen_dac(c.blue)};
        }
        return ansi;
    }();
    return colours;
}

} // namespace vga

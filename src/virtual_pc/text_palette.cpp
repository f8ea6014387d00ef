/*
 * Finds the colour each of the 16 text attributes shows, ANDing the DAC index with the PEL mask
 * before the look-up; the result is a snapshot, which later register writes leave unchanged.
 */
#include "virtual_pc/text_palette.h"

namespace vpc {

TextPalette text_palette(const AttributeController& attributes, const VgaDac& dac) {
    TextPalette palette{};
    for (int colour = 0; colour < 16; ++colour) {
        palette[static_cast<std::size_t>(colour)] =
            dac.entry(attributes.dac_index(colour) & dac.pel_mask());
    }
    return palette;
}

TextPalette power_on_text_palette() { return text_palette(AttributeController{}, VgaDac{}); }

} // namespace vpc

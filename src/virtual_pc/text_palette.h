// The 16 text colours as the screen shows them: an attribute's colour goes
// through the attribute controller's palette register to a DAC entry (masked
// by the PEL mask), whose 6-bit red, green and blue the DAC turns to light.
#pragma once

#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/vga_dac.h"

#include <array>

namespace vpc {

using TextPalette = std::array<DacColor, 16>;

TextPalette text_palette(const AttributeController& attributes, const VgaDac& dac);

// As the BIOS leaves them after setting mode 3: the VGA's text colours, the
// levels 0, 21, 42 and 63 (brown's green at 21). Every other copy of these
// colours (the terminal's idea of a VGA colour, the title's picture tool) is
// derived from this one.
TextPalette power_on_text_palette();

} // namespace vpc

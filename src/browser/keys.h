// Keys of the page's keyboard events as the PC's keyboard would deliver them.
#pragma once

#include "virtual_pc/keyboard.h"

#include <optional>
#include <string_view>

namespace browser {

struct Modifiers {
    bool ctrl = false;
    bool alt = false;
};

// The keystroke a key press gives, from the event's `key` value (UTF-8); no
// keystroke for a modifier pressed alone, or for a key the PC has no code for.
std::optional<vpc::Keystroke> keystroke_for(std::string_view key, Modifiers modifiers);

} // namespace browser

#include "terminal/palette.h"

#include "terminal/colour.h"
#include "virtual_pc/text_palette.h"

#include <algorithm>
#include <cstdio>

namespace terminal {

namespace {

unsigned six_bits(std::uint16_t value) { return (value * 63u + 32767u) / 65535u; }

std::uint16_t lower_component(std::uint16_t value, int steps) {
    const unsigned six = six_bits(value);
    if (steps <= 0) {
        return value;
    }
    if (static_cast<unsigned>(steps) >= six) {
        return 0;
    }
    return static_cast<std::uint16_t>(value * (six - static_cast<unsigned>(steps)) / six);
}

int brightest(vpc::DacColor c) { return std::max({int{c.red}, int{c.green}, int{c.blue}}); }

bool brighter_anywhere(vpc::DacColor now, vpc::DacColor start) {
    return now.red > start.red || now.green > start.green || now.blue > start.blue;
}

Rgb16 widen(vpc::DacColor c) {
    const auto wide = [](std::uint8_t v) {
        return static_cast<std::uint16_t>(widen_dac(v) * 0x101u);
    };
    return {wide(c.red), wide(c.green), wide(c.blue)};
}

void osc_colour(std::string& out, std::size_t slot, Rgb16 c) {
    std::array<char, 40> text{};
    const unsigned r = c.red >> 8;
    const unsigned g = c.green >> 8;
    const unsigned b = c.blue >> 8;
    if (slot == foreground_slot) {
        std::snprintf(text.data(), text.size(), "\x1b]10;rgb:%02x/%02x/%02x\x1b\\", r, g, b);
    } else if (slot == background_slot) {
        std::snprintf(text.data(), text.size(), "\x1b]11;rgb:%02x/%02x/%02x\x1b\\", r, g, b);
    } else {
        std::snprintf(text.data(), text.size(), "\x1b]4;%u;rgb:%02x/%02x/%02x\x1b\\",
                      static_cast<unsigned>(slot), r, g, b);
    }
    out += text.data();
}

void osc_exact(std::string& out, std::size_t slot, Rgb16 c) {
    if (slot == foreground_slot) {
        out += "\x1b]10;" + colour_text(c) + "\x1b\\";
    } else if (slot == background_slot) {
        out += "\x1b]11;" + colour_text(c) + "\x1b\\";
    } else {
        out += "\x1b]4;" + std::to_string(slot) + ";" + colour_text(c) + "\x1b\\";
    }
}

void linux_colour(std::string& out, std::size_t slot, Rgb16 c) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "\x1b]P%x%02x%02x%02x", static_cast<unsigned>(slot),
                  unsigned{c.red} >> 8, unsigned{c.green} >> 8, unsigned{c.blue} >> 8);
    out += text.data();
}

} // namespace

int text_colour_of_slot(std::size_t slot) {
    if (slot == foreground_slot) {
        return 7;
    }
    if (slot == background_slot) {
        return 0;
    }
    // Red and blue trade places between the two orders, both ways.
    return ansi_of_pc(static_cast<int>(slot));
}

void UserColours::take(const ColourReply& reply) {
    if (reply.which == ColourReply::foreground) {
        foreground = reply.colour;
    } else if (reply.which == ColourReply::background) {
        background = reply.colour;
    } else if (reply.which >= 0 && reply.which < 16) {
        palette[static_cast<std::size_t>(reply.which)] = reply.colour;
    }
}

std::optional<Rgb16> UserColours::slot(std::size_t slot) const {
    if (slot == foreground_slot) {
        return foreground;
    }
    if (slot == background_slot) {
        return background;
    }
    return slot < palette.size() ? palette[slot] : std::nullopt;
}

std::array<vpc::DacColor, 16> text_dac(const vpc::AttributeController& attributes,
                                       const vpc::VgaDac& dac) {
    return vpc::text_palette(attributes, dac);
}

Rgb16 lower(Rgb16 colour, int steps) {
    return {lower_component(colour.red, steps), lower_component(colour.green, steps),
            lower_component(colour.blue, steps)};
}

Rgb16 follow_entry(Rgb16 user, vpc::DacColor start, vpc::DacColor now) {
    if (brighter_anywhere(now, start)) {
        return widen(now);
    }
    const int was = brightest(start);
    if (was == 0) {
        return user;
    }
    // The entry lost (was - now) of its `was` steps; the user's colour, of
    // `own` steps, loses the same share, rounded up so that it is out when
    // the entry is.
    const int lost = was - brightest(now);
    const auto own =
        static_cast<int>(std::max({six_bits(user.red), six_bits(user.green), six_bits(user.blue)}));
    const int steps = (lost * own + was - 1) / was;
    // A component below one DAC step goes out with the entry's first step.
    return lower(user, lost > 0 ? std::max(steps, 1) : 0);
}

std::optional<std::size_t> whole_fade_reference(const std::array<vpc::DacColor, 16>& start,
                                                const std::array<vpc::DacColor, 16>& now) {
    const auto components = [](vpc::DacColor c) {
        return std::array<int, 3>{c.red, c.green, c.blue};
    };
    int passes = 0;
    for (std::size_t i = 0; i < start.size(); ++i) {
        const auto was = components(start[i]);
        const auto is = components(now[i]);
        for (std::size_t c = 0; c < 3; ++c) {
            passes = std::max(passes, was[c] - is[c]);
        }
    }
    if (passes == 0) {
        return std::nullopt;
    }
    std::size_t reference = 0;
    for (std::size_t i = 0; i < start.size(); ++i) {
        const auto was = components(start[i]);
        const auto is = components(now[i]);
        for (std::size_t c = 0; c < 3; ++c) {
            if (is[c] != std::max(0, was[c] - passes)) {
                return std::nullopt;
            }
        }
        if (brightest(start[i]) > brightest(start[reference])) {
            reference = i;
        }
    }
    if (brightest(start[reference]) == 0) {
        return std::nullopt;
    }
    return reference;
}

SlotColours followed_slots(const UserColours& user, const std::array<vpc::DacColor, 16>& start,
                           const std::array<vpc::DacColor, 16>& now, BlackSlots black) {
    SlotColours wanted{};
    const std::optional<std::size_t> fade =
        black == BlackSlots::follow_whole_fade ? whole_fade_reference(start, now) : std::nullopt;
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        const std::optional<Rgb16> own = user.slot(slot);
        if (!own) {
            continue;
        }
        auto pc = static_cast<std::size_t>(text_colour_of_slot(slot));
        if (fade && brightest(start[pc]) == 0 && brightest(now[pc]) == 0) {
            // The terminal may show the PC's black as a light background:
            // under a fade of the whole screen it goes out with the screen,
            // not at once when the window is blacked at the end.
            pc = *fade;
        }
        const Rgb16 shown = follow_entry(*own, start[pc], now[pc]);
        if (shown != *own) {
            wanted[slot] = shown;
        }
    }
    return wanted;
}

void TerminalPalette::send_slot(std::size_t slot, Rgb16 colour, std::string& out) const {
    if (protocol_ == PaletteProtocol::osc) {
        osc_colour(out, slot, colour);
    } else if (protocol_ == PaletteProtocol::linux_console && slot < 16) {
        linux_colour(out, slot, colour);
    }
}

void TerminalPalette::show(const SlotColours& wanted, std::string& out) {
    if (protocol_ == PaletteProtocol::none) {
        return;
    }
    const std::size_t before = out.size();
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        const std::optional<Rgb16> own = user_.slot(slot);
        if (!own) {
            continue;
        }
        // The console's defaults are its colours 7 and 0.
        if (protocol_ == PaletteProtocol::linux_console && slot >= 16) {
            continue;
        }
        if (wanted[slot] == sent_[slot]) {
            continue;
        }
        if (wanted[slot]) {
            send_slot(slot, *wanted[slot], out);
        } else if (protocol_ == PaletteProtocol::osc) {
            osc_exact(out, slot, *own);
        } else {
            send_slot(slot, *own, out);
        }
        sent_[slot] = wanted[slot];
    }
    if (out.size() != before) {
        // xterm repaints cells drawn in indexed colours once something other
        // than a palette change follows.
        out += "\x1b[0m";
    }
}

bool TerminalPalette::changed() const {
    return std::any_of(sent_.begin(), sent_.end(), [](const auto& c) { return c.has_value(); });
}

std::string TerminalPalette::restore_bytes() const {
    std::string out;
    if (!changed()) {
        return out;
    }
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        if (!sent_[slot]) {
            continue;
        }
        // Only reported colours are ever changed: the reported value puts
        // each back exactly, with no reset the terminal might ignore.
        const std::optional<Rgb16> own = user_.slot(slot);
        if (!own) {
            continue;
        }
        if (protocol_ == PaletteProtocol::osc) {
            osc_exact(out, slot, *own);
        } else {
            send_slot(slot, *own, out);
        }
    }
    out += "\x1b[0m";
    return out;
}

void TerminalPalette::mark_restored() { sent_.fill(std::nullopt); }

} // namespace terminal

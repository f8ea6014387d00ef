#include "terminal/palette.h"

#include "terminal/colour.h"

#include <algorithm>
#include <cstdio>

namespace terminal {

namespace {

constexpr std::size_t foreground_entry = 16;
constexpr std::size_t background_entry = 17;

// The VGA text colour `entry` in 16 bits a component: what a terminal that
// keeps its colours to itself is taken to show.
Rgb16 vga_colour16(std::size_t entry) {
    const Rgb c = vga_colour_ansi_order(entry);
    const auto wide = [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 0x101u); };
    return {wide(c.red), wide(c.green), wide(c.blue)};
}

std::uint16_t lower_component(std::uint16_t value, int steps) {
    const unsigned six = (value * 63u + 32767u) / 65535u;
    if (steps <= 0) {
        return value;
    }
    if (static_cast<unsigned>(steps) >= six) {
        return 0;
    }
    return static_cast<std::uint16_t>(value * (six - static_cast<unsigned>(steps)) / six);
}

void osc_colour(std::string& out, std::size_t entry, Rgb16 c) {
    std::array<char, 40> text{};
    const unsigned r = c.red >> 8;
    const unsigned g = c.green >> 8;
    const unsigned b = c.blue >> 8;
    if (entry == foreground_entry) {
        std::snprintf(text.data(), text.size(), "\x1b]10;rgb:%02x/%02x/%02x\x1b\\", r, g, b);
    } else if (entry == background_entry) {
        std::snprintf(text.data(), text.size(), "\x1b]11;rgb:%02x/%02x/%02x\x1b\\", r, g, b);
    } else {
        std::snprintf(text.data(), text.size(), "\x1b]4;%u;rgb:%02x/%02x/%02x\x1b\\",
                      static_cast<unsigned>(entry), r, g, b);
    }
    out += text.data();
}

void linux_colour(std::string& out, std::size_t entry, Rgb16 c) {
    if (entry >= 16) {
        return; // the console's defaults are its colours 7 and 0
    }
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "\x1b]P%x%02x%02x%02x", static_cast<unsigned>(entry),
                  unsigned{c.red} >> 8, unsigned{c.green} >> 8, unsigned{c.blue} >> 8);
    out += text.data();
}

} // namespace

void UserColours::take(const ColourReply& reply) {
    if (reply.which == ColourReply::foreground) {
        foreground = reply.colour;
    } else if (reply.which == ColourReply::background) {
        background = reply.colour;
    } else if (reply.which >= 0 && reply.which < 16) {
        palette[static_cast<std::size_t>(reply.which)] = reply.colour;
    }
}

std::array<vpc::DacColor, 16> text_dac(const vpc::AttributeController& attributes,
                                       const vpc::VgaDac& dac) {
    std::array<vpc::DacColor, 16> result{};
    for (int colour = 0; colour < 16; ++colour) {
        result[static_cast<std::size_t>(colour)] =
            dac.entry(attributes.dac_index(colour) & dac.pel_mask());
    }
    return result;
}

int lowered_by(const std::array<vpc::DacColor, 16>& start,
               const std::array<vpc::DacColor, 16>& now) {
    int steps = 0;
    for (std::size_t i = 0; i < start.size(); ++i) {
        steps = std::max({steps, start[i].red - now[i].red, start[i].green - now[i].green,
                          start[i].blue - now[i].blue});
    }
    return steps;
}

Rgb16 lower(Rgb16 colour, int steps) {
    return {lower_component(colour.red, steps), lower_component(colour.green, steps),
            lower_component(colour.blue, steps)};
}

PaletteFade::PaletteFade(UserColours user, PaletteProtocol protocol)
    : user_(user), protocol_(protocol) {}

Rgb16 PaletteFade::start_colour(std::size_t entry) const {
    if (entry == foreground_entry) {
        return user_.foreground.value_or(vga_colour16(7));
    }
    if (entry == background_entry) {
        return user_.background.value_or(vga_colour16(0));
    }
    return user_.palette[entry].value_or(vga_colour16(entry));
}

void PaletteFade::show(int steps, std::string& out) {
    if (protocol_ == PaletteProtocol::none) {
        return;
    }
    if (steps <= 0) {
        if (changed_) {
            out += restore_bytes();
            mark_restored();
        }
        return;
    }
    const std::size_t before = out.size();
    for (std::size_t entry = 0; entry < entries; ++entry) {
        const Rgb16 colour = lower(start_colour(entry), steps);
        if (sent_[entry] == colour) {
            continue;
        }
        sent_[entry] = colour;
        if (protocol_ == PaletteProtocol::osc) {
            osc_colour(out, entry, colour);
        } else {
            linux_colour(out, entry, colour);
        }
    }
    if (out.size() != before) {
        changed_ = true;
        // xterm repaints cells drawn in indexed colours once something other
        // than a palette change follows.
        out += "\x1b[0m";
    }
}

std::string PaletteFade::restore_bytes() const {
    std::string out;
    if (!changed_) {
        return out;
    }
    if (protocol_ == PaletteProtocol::linux_console) {
        return "\x1b]R";
    }
    for (std::size_t entry = 0; entry < 16; ++entry) {
        if (user_.palette[entry]) {
            out += "\x1b]4;" + std::to_string(entry) + ";" + colour_text(*user_.palette[entry]) +
                   "\x1b\\";
        } else {
            out += "\x1b]104;" + std::to_string(entry) + "\x1b\\";
        }
    }
    out += user_.foreground ? "\x1b]10;" + colour_text(*user_.foreground) + "\x1b\\"
                            : std::string("\x1b]110\x1b\\");
    out += user_.background ? "\x1b]11;" + colour_text(*user_.background) + "\x1b\\"
                            : std::string("\x1b]111\x1b\\");
    out += "\x1b[0m";
    return out;
}

void PaletteFade::mark_restored() {
    changed_ = false;
    sent_.fill(std::nullopt);
}

} // namespace terminal

#include "monitor/colour_following.h"

#include "vga/colours.h"

#include <algorithm>
#include <string_view>

namespace monitor {

using terminal::background_slot;
using terminal::colour_slots;
using terminal::foreground_slot;

namespace {

// Rounds to the nearest of the DAC's 64 levels: 65535 gives 63, 32768 gives 32, and 520 or less
// gives 0. The product stays within 32 bits.
unsigned six_bits(std::uint16_t value) { return (value * 63u + 32767u) / 65535u; }

std::uint16_t lower_component(std::uint16_t value, int steps) {
    const unsigned six = six_bits(value);
    if (steps <= 0) {
        return value;
    }
    // This also catches a component that rounds to level 0, so the division below never has a zero
    // divisor.
    if (static_cast<unsigned>(steps) >= six) {
        return 0;
    }
    // Scales the full 16-bit value, not its rounded level, so that the user's exact shade is kept
    // in proportion: 65535 lowered by 21 steps is 65535 * 42 / 63 = 43690.
    return static_cast<std::uint16_t>(value * (six - static_cast<unsigned>(steps)) / six);
}

int brightest(vpc::DacColor c) { return std::max({int{c.red}, int{c.green}, int{c.blue}}); }

bool brighter_anywhere(vpc::DacColor now, vpc::DacColor start) {
    return now.red > start.red || now.green > start.green || now.blue > start.blue;
}

Rgb16 widen(vpc::DacColor c) {
    const auto wide = [](std::uint8_t v) {
        // Multiplying by 0x101 repeats a byte in both halves, so 0xFF becomes 0xFFFF and full
        // brightness stays full.
        return static_cast<std::uint16_t>(vga::widen_dac(v) * 0x101u);
    };
    return {wide(c.red), wide(c.green), wide(c.blue)};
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
    return vga::ansi_of_pc(static_cast<int>(slot));
}

Rgb16 lower(Rgb16 colour, int steps) {
    return {lower_component(colour.red, steps), lower_component(colour.green, steps),
            lower_component(colour.blue, steps)};
}

Rgb16 follow_entry(Rgb16 user, vpc::DacColor start, vpc::DacColor now) {
    if (brighter_anywhere(now, start)) {
        return widen(now);
    }
    // Past the check above no component has risen, so the loss computed below cannot be negative.
    // A black entry has no brightness to take a share of, and would divide by zero.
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
    // Adding was - 1 rounds up. An entry going from 42 to 21 takes (21 * 63 + 41) / 42 = 32 steps
    // from a white of 63; when all 42 are lost, the result is exactly `own` and every component is
    // out.
    const int steps = (lost * own + was - 1) / was;
    // A component below one DAC step goes out with the entry's first step.
    return lower(user, lost > 0 ? std::max(steps, 1) : 0);
}

std::optional<std::size_t> whole_fade_reference(const std::array<vpc::DacColor, 16>& start,
                                                const std::array<vpc::DacColor, 16>& now) {
    const auto components = [](vpc::DacColor c) {
        return std::array<int, 3>{c.red, c.green, c.blue};
    };
    // The largest drop of a single component is the candidate length of the fade. Components that
    // reached 0 early show a smaller drop, so the maximum is needed.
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
            // Each component must have fallen by exactly `passes`, or stopped at 0: with 10
            // passes, 42 must now be 32 and 5 must be 0. A component that rose fails here too, as
            // the expected value never exceeds the start.
            if (is[c] != std::max(0, was[c] - passes)) {
                return std::nullopt;
            }
        }
        // Strictly greater, so that the lowest index wins among equally bright entries.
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
        // An unknown colour stays nullopt in the result, the same value as for a slot that needs
        // no change.
        if (!own) {
            continue;
        }
        // Several slots can share an entry: the default foreground and one indexed slot both
        // follow entry 7, yet each starts from its own user colour.
        auto pc = static_cast<std::size_t>(text_colour_of_slot(slot));
        if (fade && brightest(start[pc]) == 0 && brightest(now[pc]) == 0) {
            // The terminal may show the PC's black as a light background:
            // under a fade of the whole screen it goes out with the screen,
            // not at once when the window is blacked at the end.
            pc = *fade;
        }
        const Rgb16 shown = follow_entry(*own, start[pc], now[pc]);
        // Compared with the user's colour, not the last frame's, so a slot whose entry is back at
        // its start returns to nullopt.
        if (shown != *own) {
            wanted[slot] = shown;
        }
    }
    return wanted;
}

Rgb16 towards_background(Rgb16 shown, Rgb16 background, vpc::DacColor start, vpc::DacColor now) {
    if (brighter_anywhere(now, start)) {
        return widen(now);
    }
    // `was` is the divisor below, so a black entry must leave before it and keeps the colour
    // shown.
    const int was = brightest(start);
    if (was == 0) {
        return shown;
    }
    const int kept = brightest(now);
    // Truncated towards the background: it is reached with the entry's last
    // step and never passed.
    const auto between = [&](std::uint16_t from, std::uint16_t to) {
        // Signed, because dark text on a light background has a negative distance; division
        // truncates towards zero, so it too stops short of the background. With 21 of 42 steps
        // kept, 65535 over 0 becomes 32767; with none kept, the result is the background exactly.
        const long long distance = static_cast<long long>(from) - static_cast<long long>(to);
        return static_cast<std::uint16_t>(to + distance * kept / was);
    };
    return {between(shown.red, background.red), between(shown.green, background.green),
            between(shown.blue, background.blue)};
}

SlotColours repainted_slots(const UserColours& shown, Rgb16 background,
                            const std::array<vpc::DacColor, 16>& start,
                            const std::array<vpc::DacColor, 16>& now) {
    SlotColours wanted{};
    for (std::size_t slot = 0; slot < colour_slots; ++slot) {
        const std::optional<Rgb16> own = shown.slot(slot);
        const auto pc = static_cast<std::size_t>(text_colour_of_slot(slot));
        // The test is on the entry, not on the resulting colour: a changed entry gives a value
        // even where the blend equals the colour already shown.
        if (slot == background_slot || !own || start[pc] == now[pc]) {
            continue;
        }
        wanted[slot] = towards_background(*own, background, start[pc], now[pc]);
    }
    return wanted;
}

namespace {

Rgb16 wide(vga::Rgb8 c) {
    return {static_cast<std::uint16_t>(c.red * 0x101u),
            static_cast<std::uint16_t>(c.green * 0x101u),
            static_cast<std::uint16_t>(c.blue * 0x101u)};
}

// A colour index of COLORFGBG's fields (0-15), or nullopt ("default", or
// anything else).
std::optional<std::size_t> colour_index(std::string_view field) {
    // Two digits at most keep the value below 100, so it cannot overflow; "07" gives 7, while "16"
    // is turned down by the range check at the end.
    if (field.empty() || field.size() > 2) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value < 16 ? std::optional<std::size_t>(value) : std::nullopt;
}

// Light: more than half of full brightness, as its luma.
bool light(Rgb16 c) { return 299u * c.red + 587u * c.green + 114u * c.blue > 1000u * 0x7FFFu; }

} // namespace

UserColours shown_colours(const terminal::Capabilities& caps) {
    UserColours colours = caps.reported_colours();
    if (caps.identity().kind == terminal::TerminalKind::libvterm) {
        // vim tells white or black for its window's text by its
        // 'background' (white in a dark xterm whose text is grey 204),
        // not the colour the terminal around it draws: above what is
        // shown, the fade would start with a step up.
        colours.foreground.reset();
    }
    for (std::size_t i = 0; i < colours.palette.size(); ++i) {
        if (!colours.palette[i]) {
            colours.palette[i] = wide(vga::text_colours_ansi_order()[i]);
        }
    }
    // "fg;bg", or "fg;xpm;bg" as rxvt has it.
    const std::string_view fgbg = caps.environment.colorfgbg;
    const std::size_t first = fgbg.find(';');
    const std::size_t last = fgbg.rfind(';');
    std::optional<std::size_t> fg_index;
    std::optional<std::size_t> bg_index;
    if (first != std::string_view::npos) {
        fg_index = colour_index(fgbg.substr(0, first));
        bg_index = colour_index(fgbg.substr(last + 1));
    }
    const std::optional<terminal::DefaultColours> own = terminal::default_colours(caps.identity());
    const auto eight_bit = [](terminal::Rgb c) { return wide(vga::Rgb8{c.red, c.green, c.blue}); };
    if (!colours.background) {
        colours.background = bg_index ? colours.palette[*bg_index]
                             : own    ? eight_bit(own->background)
                                      : Rgb16{};
    }
    // A terminal's own default text where its background is the dark one
    // it comes with: above what it shows, the fade would start with a step
    // up.
    const bool dark_default = own && !light(*colours.background);
    if (!colours.foreground) {
        colours.foreground = dark_default                 ? eight_bit(own->foreground)
                             : fg_index                   ? colours.palette[*fg_index]
                             : light(*colours.background) ? Rgb16{}
                                                          : wide(vga::text_colours_ansi_order()[7]);
    }
    return colours;
}

} // namespace monitor

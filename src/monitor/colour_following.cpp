#include "monitor/colour_following.h"

#include "vga/colours.h"

#include <algorithm>

namespace monitor {

using terminal::background_slot;
using terminal::colour_slots;
using terminal::foreground_slot;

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

} // namespace monitor

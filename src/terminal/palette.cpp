/*
 * Keeps a terminal's colour slots in line with what each frame wants and writes the bytes that put
 * them back. UserColours collects the reported colours, and TerminalPalette changes a slot only if
 * it has one there. sent_ is the record that show(), changed() and restore_bytes() share: an empty
 * entry means that the slot shows the user's own colour. The methods only append or return bytes,
 * so sent_ is right only if the caller sends them, and mark_restored() belongs after the restore
 * bytes have gone out.
 */
#include "terminal/palette.h"

#include "terminal/colour.h"

#include <algorithm>
#include <cstdio>

namespace terminal {

namespace {

void osc_colour(std::string& out, std::size_t slot, Rgb16 c) {
    std::array<char, 40> text{};
    // The high byte of each 16-bit component is sent: 0x1234 goes out as 12.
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

// For the user's own colours: osc_colour() would lose the low byte of each component, so the value
// goes through colour_text() instead.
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
    // The console reads exactly one hex digit for the slot and six for the colour, with no
    // terminator. A slot of 16 or more would print two digits and shift the colour, so send_slot()
    // keeps those out.
    std::snprintf(text.data(), text.size(), "\x1b]P%x%02x%02x%02x", static_cast<unsigned>(slot),
                  unsigned{c.red} >> 8, unsigned{c.green} >> 8, unsigned{c.blue} >> 8);
    out += text.data();
}

} // namespace

void UserColours::take(const ColourReply& reply) {
    if (reply.which == ColourReply::foreground) {
        foreground = reply.colour;
    } else if (reply.which == ColourReply::background) {
        // A reply for an index beyond the 16 slots is ignored, as it has no place in the array.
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
    // out may already hold other bytes, so the test at the end compares its size rather than
    // asking whether it is empty.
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
        // Also true when both are empty: a slot that is neither wanted nor changed sends nothing.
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
        // Recording an empty entry marks the slot as put back, so restore_bytes() will skip it.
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

// Leaves sent_ as it is. Without mark_restored() after sending, a later show() that wants the same
// colours would take them as still set and send nothing.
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

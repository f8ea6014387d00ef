/*
 * Reads a libvterm screen back as text, cells and colours, and plays the terminal's side of the
 * colour OSC commands. Nothing is kept between calls: what changes lives in the VTermState or
 * VTermScreen passed in. user_colours() is the one fixed palette behind both set_user_colours()
 * and the resets in handle_colour_osc(), so a reset lands exactly on the colours a test compares
 * with.
 */
#include "support/vterm_screen.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace skenzatron_test {

namespace {

// The characters of a cell, in UTF-8.
void append_utf8(const VTermScreenCell& c, std::string& out) {
    // A cell holds a base character and its combining ones, ended by a zero unless the array is
    // full. U+2588 takes the last branch and becomes E2 96 88.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
        const std::uint32_t u = c.chars[i];
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
}

VTermColor rgb(int r, int g, int b) {
    VTermColor c;
    vterm_color_rgb(&c, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                    static_cast<std::uint8_t>(b));
    return c;
}

// Each byte is written twice to make four digits, so D0 goes out as d0d0 and colour_of_text()
// reads back exactly D0.
std::string colour_text_of(const VTermColor& c) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "rgb:%02x%02x/%02x%02x/%02x%02x", c.rgb.red, c.rgb.red,
                  c.rgb.green, c.rgb.green, c.rgb.blue, c.rgb.blue);
    return text.data();
}

} // namespace

// A colour held as a palette index never matches here, not even itself, since its rgb fields mean
// nothing.
bool same_rgb(const VTermColor& a, const VTermColor& b) {
    return VTERM_COLOR_IS_RGB(&a) && VTERM_COLOR_IS_RGB(&b) && a.rgb.red == b.rgb.red &&
           a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool rgb_is(const VTermColor& c, int r, int g, int b) { return same_rgb(c, rgb(r, g, b)); }

std::optional<VTermColor> colour_of_text(std::string_view value) {
    unsigned r = 0;
    unsigned g = 0;
    unsigned b = 0;
    const std::string text(value);
    int used = 0;
    // %n adds nothing to sscanf's count, hence 3; comparing `used` with the length refuses text
    // after the last component.
    if (std::sscanf(text.c_str(), "rgb:%x/%x/%x%n", &r, &g, &b, &used) == 3 &&
        static_cast<std::size_t>(used) == text.size()) {
        const auto slash = text.find('/');
        // "rgb:" is four characters, so the slash's position less 4 is the width of the first
        // component, which sets the scale for all three.
        const std::size_t digits = slash - 4;
        if (digits < 1 || digits > 4) {
            return std::nullopt;
        }
        // Two digits give 255 and four give 65535, so 80 and 8080 both come out as 128.
        const unsigned max = (1u << (4 * digits)) - 1;
        return rgb(static_cast<int>(r * 255 / max), static_cast<int>(g * 255 / max),
                   static_cast<int>(b * 255 / max));
    }
    return std::nullopt;
}

ColourState user_colours() {
    ColourState s;
    s.foreground = rgb(0xD0, 0xD0, 0xC0);
    s.background = rgb(0x10, 0x20, 0x30);
    for (int i = 0; i < 16; ++i) {
        // Every entry differs from the others and stays within a byte: entry 15 is 220, 50, 135.
        // None is black, so a faded colour can't pass for a restored one.
        s.palette.push_back(rgb(40 + i * 12, 200 - i * 10, 30 + i * 7));
    }
    return s;
}

void set_user_colours(VTermState* state) {
    const ColourState user = user_colours();
    vterm_state_set_default_colors(state, &user.foreground, &user.background);
    for (int i = 0; i < 16; ++i) {
        vterm_state_set_palette_color(state, i, &user.palette[static_cast<std::size_t>(i)]);
    }
}

std::string_view as_xterm(std::string_view reply) {
    // Only a reply equal to the whole string is swapped. Any other comes back as a view of the
    // caller's own bytes, which must outlive the result.
    return reply == "\x1b[>0;100;0c" ? std::string_view("\x1b[>41;379;0c") : reply;
}

// Read straight from the cells, without a CellView each: the tests read
// whole windows of up to 500x200 cells on every pass, and a slow pass keeps
// the terminal from answering the show's questions in time.
std::string screen_row_text(VTermScreen* screen, int columns, int row) {
    std::string text;
    text.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column) {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen, {row, column}, &c);
        // An empty cell must still add a space, or the text after it would move left of its
        // column.
        if (c.chars[0] == 0) {
            text += ' ';
        } else {
            append_utf8(c, text);
        }
    }
    // Padding is dropped, so rows compare equal to plain strings and a blank row is "".
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

bool screen_contains(VTermScreen* screen, int columns, int rows, std::string_view text) {
    // Rows are searched one at a time, so text that wraps onto the next row is not found.
    for (int row = 0; row < rows; ++row) {
        if (screen_row_text(screen, columns, row).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

CellView screen_cell(VTermScreen* screen, int row, int column) {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen, {row, column}, &c);
    CellView view;
    append_utf8(c, view.text);
    if (view.text.empty()) {
        view.text = " ";
    }
    view.foreground = c.fg;
    view.background = c.bg;
    view.blink = c.attrs.blink != 0;
    view.bold = c.attrs.bold != 0;
    return view;
}

VTermPos screen_cursor(VTermState* state) {
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    return pos;
}

ColourState screen_colours(VTermState* state) {
    ColourState s;
    vterm_state_get_default_colors(state, &s.foreground, &s.background);
    for (int i = 0; i < 16; ++i) {
        VTermColor c;
        vterm_state_get_palette_color(state, i, &c);
        s.palette.push_back(c);
    }
    return s;
}

// `sets_ignored` plays a terminal that answers queries but refuses new colours; the resets 110,
// 111 and 104 still work.
void handle_colour_osc(VTermState* state, std::string_view command, bool sets_ignored,
                       const std::function<void(const std::string&)>& reply) {
    const ColourState user = user_colours();
    const auto split = command.find(';');
    const std::string code(command.substr(0, split));
    const std::string_view rest = split == std::string_view::npos ? "" : command.substr(split + 1);
    VTermColor fg;
    VTermColor bg;
    // libvterm sets both defaults in one call, so the pair is read first and the one not named is
    // written back unchanged.
    vterm_state_get_default_colors(state, &fg, &bg);
    if (code == "10" || code == "11") {
        if (rest == "?") {
            reply(code + ";" + colour_text_of(code == "10" ? fg : bg));
        } else if (const auto c = colour_of_text(rest); c && !sets_ignored) {
            (code == "10" ? fg : bg) = *c;
            vterm_state_set_default_colors(state, &fg, &bg);
        }
    } else if (code == "110") {
        vterm_state_set_default_colors(state, &user.foreground, &bg);
    } else if (code == "111") {
        vterm_state_set_default_colors(state, &fg, &user.background);
    } else if (code == "4") {
        // For "4;1;rgb:00/00/00", `rest` is "1;rgb:00/00/00", which gives index 1 and the colour
        // after the second semicolon.
        const auto second = rest.find(';');
        const int index = std::atoi(std::string(rest.substr(0, second)).c_str());
        const std::string_view value = rest.substr(second + 1);
        if (value == "?") {
            VTermColor c;
            vterm_state_get_palette_color(state, index, &c);
            reply("4;" + std::to_string(index) + ";" + colour_text_of(c));
        } else if (const auto c = colour_of_text(value); c && !sets_ignored) {
            vterm_state_set_palette_color(state, index, &*c);
        }
    } else if (code == "104") {
        const int index = std::atoi(std::string(rest).c_str());
        // `user.palette` has 16 entries, so a higher index must not reach it.
        if (index >= 0 && index < 16) {
            vterm_state_set_palette_color(state, index,
                                          &user.palette[static_cast<std::size_t>(index)]);
        }
    }
}

} // namespace skenzatron_test

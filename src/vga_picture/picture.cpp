#include "vga_picture/picture.h"

#include "vga_colour/vga_colour.h"
#include "vga_picture/font.h"

#include <algorithm>

namespace vga_picture {

namespace {

constexpr std::size_t dot_bytes = 4;
// With line graphics on (attribute mode control bit 2), the box drawing
// range's ninth dot repeats the eighth so lines join up; every other code
// gets background there (VGA reference, attribute mode control register).
constexpr std::uint8_t first_line_graphic = 0xC0;
constexpr std::uint8_t last_line_graphic = 0xDF;

std::array<Rgba, 16> palette_of(const vpc::Frame& frame) {
    std::array<Rgba, 16> palette{};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const vpc::DacColor entry = frame.colours[i];
        palette[i] = {vga::widen_dac(entry.red), vga::widen_dac(entry.green),
                      vga::widen_dac(entry.blue), 0xFF};
    }
    return palette;
}

bool cursor_on_screen(const vpc::Frame& frame) {
    const CursorLines lines = cursor_lines(frame.cursor_shape);
    return lines.start <= lines.end;
}

} // namespace

CursorLines cursor_lines(std::uint16_t bios_shape) {
    // The VGA BIOS's cursor emulation maps lines given for the 8-line cell
    // of a CGA to the 16-line cell (the rule of the IBM VGA BIOS as DOSBox
    // 0.74's int 10h function 01h carries it out): the underline 0607h
    // becomes lines 13-14, the CRT controller's cursor start and end after a
    // mode 3 set (IBM VGA register tables: CRTC 0Ah = 0Dh, 0Bh = 0Eh). Bits
    // 5-6 of the start line equal to 01 turn the cursor off.
    constexpr int last_line = cell_height - 1;
    int start = (bios_shape >> 8) & 0xFF;
    int end = bios_shape & 0xFF;
    if ((start & 0x60) == 0x20) {
        return {1, 0};
    }
    if ((start & 0xE0) != 0 || (end & 0xE0) != 0) {
        return {start & 0x1F, end & 0x1F};
    }
    if (end < start) {
        if (end == 0) {
            return {start, end};
        }
        return {end, last_line};
    }
    if ((start | end) >= last_line || end != last_line - 1 || start != last_line) {
        if (end <= 3) {
            return {start, end};
        }
        if (start + 2 < end) {
            return {start > 2 ? (last_line + 1) / 2 : start, last_line};
        }
        // A cursor in the bottom lines of a CGA cell stays in the bottom
        // lines, one line above the last.
        return {start - end + last_line - 1, last_line - 1};
    }
    return {start, end};
}

bool cursor_shown_in(long long frame) { return (frame / 8) % 2 == 0; }

bool blinking_characters_shown_in(long long frame) { return (frame / 16) % 2 == 0; }

std::optional<long long> Picture::next_change_after(long long frame) const {
    // The cursor's phase turns every 8 frames, the characters' every 16.
    const long long period = uses_cursor_ ? 8 : uses_blink_ ? 16 : 0;
    if (period == 0) {
        return std::nullopt;
    }
    return (frame / period + 1) * period;
}

Picture::Picture()
    : rgba_(static_cast<std::size_t>(width * height) * dot_bytes, 0),
      colours_(static_cast<std::size_t>(width * height), 0) {}

Box Picture::changed() const {
    if (right_ < 0) {
        return {};
    }
    return {left_, top_, right_ - left_ + 1, bottom_ - top_ + 1};
}

Rgba Picture::dot(int x, int y) const {
    const std::size_t at =
        (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * dot_bytes;
    return {rgba_[at], rgba_[at + 1], rgba_[at + 2], rgba_[at + 3]};
}

Picture::Inputs Picture::inputs_of(const vpc::Frame& frame) const {
    Inputs inputs;
    inputs.page = frame.page;
    inputs.cursor_row = frame.cursor_row;
    inputs.cursor_column = frame.cursor_column;
    inputs.cursor_shape = frame.cursor_shape;
    inputs.colours = frame.colours;
    if (drawn_) {
        // A colour with no dot on the screen changes nothing: as long as
        // the text stays, neither do the colours its dots have.
        for (std::size_t i = 0; i < inputs.colours.size(); ++i) {
            if (lines_of_colour_[i].first > lines_of_colour_[i].last) {
                inputs.colours[i] = {};
            }
        }
    }
    inputs.blink_enabled = frame.blink_enabled;
    inputs.line_graphics = frame.line_graphics;
    inputs.cursor_phase = uses_cursor_ && cursor_shown_in(frame.number);
    inputs.blink_phase = uses_blink_ && blinking_characters_shown_in(frame.number);
    return inputs;
}

Picture::Cursor Picture::cursor_of(const vpc::Frame& frame) {
    const CursorLines lines = cursor_lines(frame.cursor_shape);
    const bool shown = cursor_shown_in(frame.number) && lines.start <= lines.end;
    return {frame.cursor_row, frame.cursor_column, shown ? lines : CursorLines{1, 0}};
}

bool Picture::draw(const vpc::Frame& frame) {
    const Inputs inputs = inputs_of(frame);
    left_ = width;
    top_ = height;
    right_ = -1;
    bottom_ = -1;
    if (drawn_ && inputs == last_) {
        return false;
    }
    const std::array<Rgba, 16> palette = palette_of(frame);
    const Cursor cursor = cursor_of(frame);
    const bool blink_shown = blinking_characters_shown_in(frame.number);
    const std::span<const std::uint16_t> page = frame.page;
    // Each dot keeps its text colour but in the cells drawn again: those
    // whose colour changed (a fade) are coloured again, and only the cells
    // that may look different are drawn again: new text, the cursor's cells
    // when it moved or blinked, the blinking characters when their phase
    // turned; all of them when the attribute controller's mode changed.
    const bool anew = !drawn_ || inputs.blink_enabled != last_.blink_enabled ||
                      inputs.line_graphics != last_.line_graphics;
    if (anew) {
        palette_ = palette;
        lines_of_colour_.fill({height, -1});
    } else if (palette != palette_) {
        recolour(palette);
    }
    const bool blink_enabled = frame.blink_enabled;
    const bool blinks_turned = blink_enabled && blink_shown != blink_shown_;
    const bool cursor_changed = cursor != cursor_;
    uses_blink_ = false;
    for (std::size_t at = 0; at < vpc::page_cells; ++at) {
        const std::uint16_t word = page[at];
        const bool blinks = blink_enabled && (word & 0x8000) != 0;
        const int row = static_cast<int>(at) / vpc::screen_columns;
        const int column = static_cast<int>(at) % vpc::screen_columns;
        const bool cursor_cell =
            cursor_changed && ((row == cursor_.row && column == cursor_.column) ||
                               (row == cursor.row && column == cursor.column));
        if (anew || word != cells_[at] || (blinks && blinks_turned) || cursor_cell) {
            draw_cell(frame, row, column);
        }
        uses_blink_ = uses_blink_ || blinks;
    }
    std::copy(page.begin(), page.end(), cells_.begin());
    cursor_ = cursor;
    blink_shown_ = blink_shown;
    uses_cursor_ = cursor_on_screen(frame);
    drawn_ = true;
    // Taken again now that the picture says which phases it depends on.
    last_ = inputs_of(frame);
    return !changed().empty();
}

void Picture::recolour(const std::array<Rgba, 16>& palette) {
    std::array<bool, 16> differs{};
    int first = height;
    int last = -1;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        differs[i] = palette[i] != palette_[i];
        if (differs[i]) {
            first = std::min(first, lines_of_colour_[i].first);
            last = std::max(last, lines_of_colour_[i].last);
        }
    }
    palette_ = palette;
    // Only the lines that hold a colour that changed are looked at.
    for (int y = first; y <= last; ++y) {
        std::size_t at = static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x, ++at) {
            if (differs[colours_[at]]) {
                put(at, x, y, colours_[at]);
            }
        }
    }
}

void Picture::put(std::size_t at, int x, int y, std::uint8_t colour) {
    colours_[at] = colour;
    Lines& lines = lines_of_colour_[colour];
    lines.first = std::min(lines.first, y);
    lines.last = std::max(lines.last, y);
    const Rgba& c = palette_[colour];
    std::uint8_t* dot = &rgba_[at * dot_bytes];
    if (dot[0] == c.red && dot[1] == c.green && dot[2] == c.blue && dot[3] == c.alpha) {
        return;
    }
    dot[0] = c.red;
    dot[1] = c.green;
    dot[2] = c.blue;
    dot[3] = c.alpha;
    left_ = std::min(left_, x);
    right_ = std::max(right_, x);
    top_ = std::min(top_, y);
    bottom_ = std::max(bottom_, y);
}

void Picture::draw_cell(const vpc::Frame& frame, int row, int column) {
    const std::uint16_t word =
        frame.page[static_cast<std::size_t>(row * vpc::screen_columns + column)];
    const auto character = static_cast<std::uint8_t>(word & 0xFF);
    const auto attribute = static_cast<std::uint8_t>(word >> 8);
    int background = attribute >> 4;
    bool hidden = false;
    if (frame.blink_enabled) {
        // Attribute bit 7 blinks the character; the background keeps three
        // bits.
        const bool blinks = (background & 0x08) != 0;
        background &= 0x07;
        hidden = blinks && !blinking_characters_shown_in(frame.number);
    }
    const auto fore = static_cast<std::uint8_t>(attribute & 0x0F);
    const auto back = static_cast<std::uint8_t>(background);
    const Glyph& glyph = vga_font[character];
    const bool ninth_repeats =
        frame.line_graphics && character >= first_line_graphic && character <= last_line_graphic;

    const bool cursor_here =
        frame.cursor_row == row && frame.cursor_column == column && cursor_shown_in(frame.number);
    const CursorLines cursor = cursor_lines(frame.cursor_shape);

    for (int line = 0; line < cell_height; ++line) {
        unsigned bits = hidden ? 0u : glyph[static_cast<std::size_t>(line)];
        bits = (bits << 1) | (ninth_repeats ? (bits & 1u) : 0u);
        if (cursor_here && line >= cursor.start && line <= cursor.end) {
            bits = 0x1FF;
        }
        const int y = row * cell_height + line;
        int x = column * cell_width;
        std::size_t at = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
        for (int dot = cell_width - 1; dot >= 0; --dot, ++x, ++at) {
            put(at, x, y, ((bits >> dot) & 1u) != 0 ? fore : back);
        }
    }
}

} // namespace vga_picture

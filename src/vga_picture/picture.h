// What a VGA monitor shows of 80x25 colour text mode: the text page run
// through the font, the attribute controller and the DAC, 720x400 dots.
#pragma once

#include "virtual_pc/frame.h"
#include "virtual_pc/text_memory.h"
#include "virtual_pc/text_palette.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vga_picture {

inline constexpr int cell_width = 9;
inline constexpr int cell_height = 16;
inline constexpr int width = vpc::screen_columns * cell_width;
inline constexpr int height = vpc::screen_rows * cell_height;

struct Rgba {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    std::uint8_t alpha;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The scan lines of a cell the cursor covers (none when start > end), as
// the VGA BIOS programs the CRT controller's cursor start and end registers
// for a shape set through int 10h function 01h.
struct CursorLines {
    int start;
    int end;
    friend bool operator==(const CursorLines&, const CursorLines&) = default;
};
CursorLines cursor_lines(std::uint16_t bios_shape);

// The blink counters of the VGA: the cursor is on for 8 frames and off for
// 8, blinking characters show for 16 frames and hide for 16.
bool cursor_shown_in(long long frame);
bool blinking_characters_shown_in(long long frame);

// Dots (x, y) to (x + width, y + height); none when width is 0.
struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0; }
    friend bool operator==(const Box&, const Box&) = default;
};

class Picture {
  public:
    Picture();

    // Draws the screen as the monitor shows it during `frame`; says whether
    // any dot changed since the last draw. Only what may have
    // changed is drawn again: the dots alone when only the colours changed
    // (a fade), the cursor's cell when only its blink turned.
    bool draw(const vpc::Frame& frame);

    // The box of the dots that the last draw changed.
    Box changed() const;

    // Whether the last picture is what the monitor shows during `frame`.
    bool shows(const vpc::Frame& frame) const { return drawn_ && inputs_of(frame) == last_; }

    // The first frame after `frame` at which the last picture would change
    // by itself (a blink), if it ever would.
    std::optional<long long> next_change_after(long long frame) const;

    // Row by row from the top left, four bytes a dot: red, green, blue, 255.
    std::span<const std::uint8_t> rgba() const { return rgba_; }
    Rgba dot(int x, int y) const;

  private:
    // Everything the dots depend on, to tell when nothing has changed: of
    // the DAC, only the text colours that the screen's dots have (a fade
    // goes on darkening the bright colours after the grey text is black).
    struct Inputs {
        std::array<std::uint16_t, vpc::page_cells> page{};
        int cursor_row = 0;
        int cursor_column = 0;
        std::uint16_t cursor_shape = 0;
        vpc::TextPalette colours{};
        bool blink_enabled = false;
        bool line_graphics = false;
        bool cursor_phase = false;
        bool blink_phase = false;
        friend bool operator==(const Inputs&, const Inputs&) = default;
    };
    Inputs inputs_of(const vpc::Frame& frame) const;
    // Where the cursor is drawn during `frame`, and on which lines (none
    // when it is hidden or in the off phase of its blink).
    struct Cursor {
        int row;
        int column;
        CursorLines lines;
        friend bool operator==(const Cursor&, const Cursor&) = default;
    };
    static Cursor cursor_of(const vpc::Frame& frame);
    void draw_cell(const vpc::Frame& frame, int row, int column);
    void recolour(const std::array<Rgba, 16>& palette);
    // Sets dot `at` (its index) at (x, y) to text colour `colour`.
    void put(std::size_t at, int x, int y, std::uint8_t colour);

    std::vector<std::uint8_t> rgba_;
    // Each dot's text colour (0 to 15), and the 16 colours as last drawn.
    std::vector<std::uint8_t> colours_;
    std::array<Rgba, 16> palette_{};
    // The lines on which each text colour may have dots (or first > last).
    struct Lines {
        int first;
        int last;
    };
    std::array<Lines, 16> lines_of_colour_{};
    // The box of the dots changed by the last draw, as its edges.
    int left_ = width;
    int top_ = height;
    int right_ = -1;
    int bottom_ = -1;
    bool drawn_ = false;
    Inputs last_{};
    // The text page, the cursor and the blinking characters' phase as the
    // last picture shows them: only cells that differ are drawn again.
    std::array<std::uint16_t, vpc::page_cells> cells_{};
    Cursor cursor_{0, 0, {1, 0}};
    bool blink_shown_ = true;
    // Whether the last picture had a blinking character or a cursor, so
    // that a change of their phase alone needs a new picture.
    bool uses_blink_ = false;
    bool uses_cursor_ = false;
};

} // namespace vga_picture

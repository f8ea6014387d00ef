/*
 * Turns a page of PC text cells into a Picture and brings the terminal to it by sending only what
 * differs. render() keeps no state; TerminalScreen holds a model of the terminal in shown_, pen_,
 * cursor_ and offset_, and draw() compares against it cell by cell, going through move_to() and
 * set_pen() before each glyph. An empty pen_ or cursor_ means unknown and forces the next sequence
 * out. Each method that writes bytes must update the model to match, or later frames will skip
 * cells that are wrong on the screen.
 */
#include "terminal/renderer.h"

#include "terminal/cp437.h"

#include <algorithm>

namespace terminal {

namespace {

constexpr Rgb black{0, 0, 0};

// The foreground is set to the background so that two blanks on the same background compare equal,
// whatever foreground the page gave them.
RenderedCell blank(Colour background) { return {U' ', background, background, false}; }

bool blank_glyph(std::uint8_t code) { return code == 0x00 || code == 0x20 || code == 0xFF; }

// PC black behind text and PC light grey as text become the terminal's own defaults. The rest are
// renumbered, since the PC and ANSI orders differ: blue is 1 on the PC and 4 in ANSI.
Colour terminal_colour(int pc_colour, bool background) {
    if (background && pc_colour == 0) {
        return Colour::standard();
    }
    if (!background && pc_colour == 7) {
        return Colour::standard();
    }
    return Colour::indexed(ansi_of_pc(pc_colour));
}

} // namespace

TextColours text_colours(const vpc::TextPalette& palette, bool blink_enabled) {
    TextColours result;
    for (std::size_t colour = 0; colour < palette.size(); ++colour) {
        const vpc::DacColor entry = palette[colour];
        result.colours[colour] = {widen_dac(entry.red), widen_dac(entry.green),
                                  widen_dac(entry.blue)};
    }
    result.blink_enabled = blink_enabled;
    return result;
}

TextColours text_colours(const vpc::AttributeController& attributes, const vpc::VgaDac& dac) {
    return text_colours(vpc::text_palette(attributes, dac), attributes.blink_enabled());
}

namespace {

std::size_t slot_of(const Colour& c, bool background) {
    if (c.kind == Colour::Kind::standard) {
        return background ? background_slot : foreground_slot;
    }
    return c.index;
}

// Replaces a palette colour by the exact colour wanted for its slot, for terminals whose palette
// is not to be changed. Exact colours and slots without an entry pass through.
Colour shown_as(Colour c, bool background, const SlotColours& instead) {
    if (c.kind == Colour::Kind::exact) {
        return c;
    }
    const std::size_t slot = slot_of(c, background);
    if (slot >= instead.size() || !instead[slot]) {
        return c;
    }
    const Rgb16 wide = *instead[slot];
    return Colour::exact({static_cast<std::uint8_t>(wide.red >> 8),
                          static_cast<std::uint8_t>(wide.green >> 8),
                          static_cast<std::uint8_t>(wide.blue >> 8)});
}

} // namespace

Picture render(std::span<const std::uint16_t> page, const TextColours& colours, Look look,
               const SlotColours& instead) {
    Picture picture{};
    // A short page leaves the remaining cells at their defaults, and a long one is cut.
    const std::size_t count = std::min(page.size(), picture.size());
    for (std::size_t i = 0; i < count; ++i) {
        const vpc::Cell cell = vpc::word_cell(page[i]);
        const int fg = cell.attribute & 0x0F;
        int bg = cell.attribute >> 4;
        bool blink = false;
        // With blinking on, the top attribute bit is blink rather than a bright background: 0x9F
        // is foreground 15 on background 1, blinking. With it off, the same byte is 15 on
        // background 9.
        if (colours.blink_enabled) {
            blink = (bg & 0x08) != 0;
            bg &= 0x07;
        }
        RenderedCell out;
        if (look == Look::terminal_colours) {
            out.foreground = shown_as(terminal_colour(fg, false), false, instead);
            out.background = shown_as(terminal_colour(bg, true), true, instead);
        } else {
            out.foreground = Colour::exact(colours.colours[static_cast<std::size_t>(fg)]);
            out.background = Colour::exact(colours.colours[static_cast<std::size_t>(bg)]);
        }
        // The terminal's default foreground and background are two colours.
        const bool invisible =
            out.foreground == out.background && out.foreground.kind != Colour::Kind::standard;
        if (blank_glyph(cell.character) || invisible) {
            out = blank(out.background);
        } else {
            out.glyph = cp437_glyph(cell.character);
            out.blink = blink;
        }
        picture[i] = out;
    }
    return picture;
}

TerminalScreen::TerminalScreen(int columns, int rows, ColourDepth depth)
    : columns_(std::max(1, columns)), rows_(std::max(1, rows)), depth_(depth) {
    // Takes the area to be blank in the default background at the start, so blank cells of the
    // first frame cost no bytes.
    shown_.fill(blank(Colour::standard()));
}

void TerminalScreen::set_depth(ColourDepth depth) {
    if (depth == depth_) {
        return;
    }
    depth_ = depth;
    // The same colour is written differently at another depth, so an equal pen no longer means
    // that the terminal has it.
    pen_.reset();
    for (RenderedCell& cell : shown_) {
        if (cell.foreground.kind == Colour::Kind::exact ||
            cell.background.kind == Colour::Kind::exact) {
            cell.glyph = U'\0'; // no frame draws it: the next one differs here
        }
    }
}

void TerminalScreen::resize(int columns, int rows) {
    columns_ = std::max(1, columns);
    rows_ = std::max(1, rows);
    if (relative_ && cursor_) {
        // The terminal keeps its cursor's line; only the column may move.
        pending_wrap_row_ = std::min(cursor_->first, rows_ - 1);
    }
    cursor_.reset();
}

void TerminalScreen::scroll_virtual(int lines) {
    if (lines <= 0) {
        return;
    }
    const int kept = std::max(0, vpc::screen_rows - lines);
    const auto width = static_cast<std::size_t>(vpc::screen_columns);
    const auto shift = static_cast<std::size_t>(vpc::screen_rows - kept) * width;
    std::move(shown_.begin() + static_cast<std::ptrdiff_t>(shift), shown_.end(), shown_.begin());
    std::fill(shown_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(kept) * width),
              shown_.end(), blank(Colour::standard()));
    offset_ += lines;
}

// Rounds up: a wrapped row of 80 columns in a window of 30 takes (80 + 29) / 30 = 3 lines.
int TerminalScreen::lines_of(int row) const {
    return wrapped_row_ && *wrapped_row_ == row ? (vpc::screen_columns + columns_ - 1) / columns_
                                                : 1;
}

// Rows below the wrapped one are pushed down by its extra lines. The result may lie outside the
// window, so callers check it against rows_.
int TerminalScreen::terminal_row(int row) const {
    const int extra = wrapped_row_ && row > *wrapped_row_ ? lines_of(*wrapped_row_) - 1 : 0;
    return row + offset_ + extra;
}

std::pair<int, int> TerminalScreen::terminal_cell(int row, int column) const {
    if (lines_of(row) > 1) {
        return {terminal_row(row) + column / columns_, column % columns_};
    }
    return {terminal_row(row), column};
}

void TerminalScreen::wrap_row(std::optional<int> row) {
    if (row == wrapped_row_) {
        return;
    }
    // Whatever moved is drawn again where it now goes.
    const int from =
        std::min(row.value_or(vpc::screen_rows), wrapped_row_.value_or(vpc::screen_rows));
    // Rows above both the old and the new wrapped row keep their lines and stay valid; an empty
    // value counts as past the last row.
    std::fill(shown_.begin() + static_cast<std::ptrdiff_t>(from * vpc::screen_columns),
              shown_.end(), RenderedCell{U'\0', {}, {}, false});
    wrapped_row_ = row;
}

void TerminalScreen::keep_row_visible(int row, std::string& out) {
    const int below = terminal_row(row) + lines_of(row) - 1 - (rows_ - 1);
    if (below <= 0) {
        return;
    }
    move_to(rows_ - 1, 0, out);
    // Lines scrolled in may be filled with the current background, and they are recorded below as
    // default blanks. An unknown pen also differs from Pen{}, so it is reset too.
    if (pen_ != Pen{}) {
        out += "\x1b[0m";
        pen_ = Pen{};
    }
    out.append(static_cast<std::size_t>(below), '\n');
    if (relative_) {
        // Column -1 stands for unknown, as a line feed may or may not return the carriage; it
        // makes move_relative() send a CR.
        cursor_ = {rows_ - 1, -1};
        move_relative(rows_ - 1, 0, out);
    } else {
        cursor_.reset();
    }
    offset_ -= below;
    // Rows that came up from below the window were never drawn there.
    for (int v = 0; v < vpc::screen_rows; ++v) {
        const int t = terminal_row(v);
        // Tests the new positions, after offset_ has changed: a row counts if it starts inside the
        // window and its last line is among the bottom lines that scrolled in.
        if (t + lines_of(v) - 1 >= rows_ - below && t < rows_) {
            const auto start = static_cast<std::size_t>(v * vpc::screen_columns);
            std::fill_n(shown_.begin() + static_cast<std::ptrdiff_t>(start), vpc::screen_columns,
                        blank(Colour::standard()));
        }
    }
}

void TerminalScreen::clear_to_black(std::string& out) {
    out += "\x1b[0;";
    // The background must be set before ED 2, which fills the screen with the current one where
    // the terminal erases in colour.
    append_sgr_colour(out, Colour::exact(black), true, depth_);
    out += "m\x1b[2J";
    pen_ = Pen{Colour::standard(), Colour::exact(black), false};
    shown_.fill(blank(Colour::exact(black)));
    offset_ = 0;
    wrapped_row_.reset();
    relative_ = false;
    cursor_ = {0, 0}; // ED 2 leaves the cursor where it was on some terminals
    out += "\x1b[H";
}

// Sends nothing: the caller states which row and column the cursor is at, and later moves go by
// the difference from there.
void TerminalScreen::anchor_relative(int row, int column) {
    relative_ = true;
    cursor_ = {row, column};
}

// Moves without absolute rows. From row 3, column 10 to row 5, column 0 it sends two line feeds,
// which leave the column unknown, and then a CR.
void TerminalScreen::move_relative(int row, int column, std::string& out) {
    // At the right margin with a wrap pending, or after output the screen
    // cannot follow, the column is unknown but the row is not: CR settles it.
    int at_row = cursor_ ? cursor_->first : pending_wrap_row_;
    int at_column = cursor_ ? cursor_->second : -1;
    if (row > at_row) {
        // Line feeds, not CUD: at the window's bottom they scroll, as the
        // terminal's own output would (ECMA-48 LF; CUD stops at the margin).
        out.append(static_cast<std::size_t>(row - at_row), '\n');
        at_column = -1; // LF may or may not return the carriage (ONLCR)
    } else if (row < at_row) {
        out += "\x1b[" + std::to_string(at_row - row) + 'A';
    }
    if (column != at_column) {
        if (column == 0) {
            out += '\r';
        } else if (at_column >= 0 && column > at_column && column - at_column == 1) {
            out += "\x1b[C";
        } else {
            out += "\x1b[" + std::to_string(column + 1) + 'G';
        }
    }
    cursor_ = {row, column};
}

void TerminalScreen::move_to(int row, int column, std::string& out) {
    if (cursor_ && cursor_->first == row && cursor_->second == column) {
        return;
    }
    if (relative_) {
        move_relative(row, column, out);
        return;
    }
    out += "\x1b[";
    // CUP counts from 1 and leaves out trailing ones: 0,0 is CSI H, row 4 is CSI 5H, and row 0,
    // column 9 is CSI 1;10H.
    if (row != 0 || column != 0) {
        out += std::to_string(row + 1);
        if (column != 0) {
            out += ';';
            out += std::to_string(column + 1);
        }
    }
    out += 'H';
    cursor_ = {row, column};
}

// Sends only the attributes that differ from pen_, or all of them when it is unknown.
void TerminalScreen::set_pen(const RenderedCell& cell, std::string& out) {
    const bool is_blank = cell.glyph == U' ';
    Pen wanted{cell.foreground, cell.background, cell.blink};
    // Keeping the pen's foreground and blink lets a run of text with spaces in it go out without a
    // colour change at each space.
    if (is_blank && pen_) {
        // A space shows only its background.
        wanted.foreground = pen_->foreground;
        wanted.blink = pen_->blink;
    }
    if (pen_ && *pen_ == wanted) {
        return;
    }
    std::string params;
    const auto add = [&params] {
        if (!params.empty()) {
            params += ';';
        }
    };
    if (!pen_ || pen_->foreground != wanted.foreground) {
        add();
        append_sgr_colour(params, wanted.foreground, false, depth_);
    }
    if (!pen_ || pen_->background != wanted.background) {
        add();
        append_sgr_colour(params, wanted.background, true, depth_);
    }
    if (!pen_ || pen_->blink != wanted.blink) {
        add();
        params += wanted.blink ? "5" : "25";
    }
    out += "\x1b[";
    out += params;
    out += 'm';
    pen_ = wanted;
}

void TerminalScreen::draw(const Picture& next, std::string& out) {
    for (int v = 0; v < vpc::screen_rows; ++v) {
        // A wrapped row goes on over the next lines; any other is cut at the
        // window's last column.
        const int visible_columns =
            lines_of(v) > 1 ? vpc::screen_columns : std::min(columns_, vpc::screen_columns);
        for (int column = 0; column < visible_columns; ++column) {
            const auto i = static_cast<std::size_t>(v * vpc::screen_columns + column);
            const auto [t, c] = terminal_cell(v, column);
            // A cell outside the window keeps its old entry in shown_, so a difference there is
            // still found and drawn once the row comes into view.
            if (t < 0 || t >= rows_ || shown_[i] == next[i]) {
                continue;
            }
            move_to(t, c, out);
            set_pen(next[i], out);
            append_utf8(out, next[i].glyph);
            shown_[i] = next[i];
            // After the last column terminals differ in where the cursor is, so the next cell gets
            // an explicit move even when it continues a wrapped row.
            if (c + 1 < columns_) {
                cursor_ = {t, c + 1};
            } else {
                cursor_.reset(); // at the margin, waiting to wrap
                pending_wrap_row_ = t;
            }
        }
    }
}

// A cursor outside the window is hidden and not moved. cursor_visible_ is compared as an optional,
// so an unknown state sends the sequence either way.
void TerminalScreen::place_cursor(int row, int column, bool visible, std::string& out) {
    const auto [t, c] = terminal_cell(row, std::clamp(column, 0, vpc::screen_columns - 1));
    column = c;
    const bool inside = t >= 0 && t < rows_ && column >= 0 && column < columns_;
    const bool show = visible && inside;
    if (inside) {
        move_to(t, column, out);
    }
    if (cursor_visible_ != show) {
        out += show ? "\x1b[?25h" : "\x1b[?25l";
        cursor_visible_ = show;
    }
}

// For use after output that this class did not write. shown_ is kept, so the cells themselves
// still count as being on the screen.
void TerminalScreen::forget_state() {
    pen_.reset();
    cursor_.reset();
    cursor_visible_.reset();
}

void TerminalScreen::reset_pen(std::string& out) {
    // An unknown pen differs from Pen{} too, so the reset is sent then as well.
    if (pen_ != Pen{}) {
        out += "\x1b[0m";
        pen_ = Pen{};
    }
}

} // namespace terminal

#include "monitor/renderer.h"

#include "vga/colours.h"
#include "vga/cp437.h"

#include <algorithm>
#include <vector>

namespace monitor {

using namespace terminal;

namespace {

constexpr Rgb black{0, 0, 0};

RenderedCell blank(Colour background) { return {U' ', background, background, false}; }

bool blank_glyph(std::uint8_t code) { return code == 0x00 || code == 0x20 || code == 0xFF; }

// A cell whose content on the terminal is not known: no frame has it, so
// the next one draws it.
constexpr RenderedCell unknown_cell{U'\0', {}, {}, false};

// CUU, CUD, CUF or CUB by `n` (1 is the default; ECMA-48).
std::string csi_count(int n, char final) {
    std::string s = "\x1b[";
    if (n != 1) {
        s += std::to_string(n);
    }
    s += final;
    return s;
}

void keep_shorter(std::string& best, std::string candidate) {
    if (candidate.size() < best.size()) {
        best = std::move(candidate);
    }
}

// From column `from` (-1: not known) to column `to` on the same line: CR,
// CUF, CUB or CHA, whichever is shortest.
std::string across(int from, int to) {
    if (from == to) {
        return {};
    }
    std::string best = to == 0 ? "\r" : "\x1b[" + std::to_string(to + 1) + 'G';
    if (to > 0) {
        keep_shorter(best, '\r' + csi_count(to, 'C'));
    }
    if (from >= 0 && to > from) {
        keep_shorter(best, csi_count(to - from, 'C'));
    }
    if (from >= 0 && to < from && to > 0) {
        keep_shorter(best, csi_count(from - to, 'D'));
    }
    return best;
}

Colour terminal_colour(int pc_colour, bool background) {
    if (background && pc_colour == 0) {
        return Colour::standard();
    }
    if (!background && pc_colour == 7) {
        return Colour::standard();
    }
    return Colour::indexed(vga::ansi_of_pc(pc_colour));
}

} // namespace

TextColours text_colours(const vpc::TextPalette& palette, bool blink_enabled) {
    TextColours result;
    for (std::size_t colour = 0; colour < palette.size(); ++colour) {
        const vpc::DacColor entry = palette[colour];
        result.colours[colour] = {vga::widen_dac(entry.red), vga::widen_dac(entry.green),
                                  vga::widen_dac(entry.blue)};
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
    const std::size_t count = std::min(page.size(), picture.size());
    for (std::size_t i = 0; i < count; ++i) {
        const vpc::Cell cell = vpc::word_cell(page[i]);
        const int fg = cell.attribute & 0x0F;
        int bg = cell.attribute >> 4;
        bool blink = false;
        if (colours.blink_enabled) {
            blink = (bg & 0x08) != 0;
            bg &= 0x07;
        }
        RenderedCell out;
        if (look == Look::terminal_colours) {
            out.foreground = shown_as(terminal_colour(fg, false), false, instead);
            out.background = shown_as(terminal_colour(bg, true), true, instead);
        } else if (look == Look::palette_colours) {
            out.foreground = Colour::indexed(static_cast<std::uint8_t>(vga::ansi_of_pc(fg)));
            out.background = Colour::indexed(static_cast<std::uint8_t>(vga::ansi_of_pc(bg)));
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
            out.glyph = vga::cp437_glyph(cell.character);
            out.blink = blink;
        }
        picture[i] = out;
    }
    return picture;
}

TerminalScreen::TerminalScreen(int columns, int rows, ColourDepth depth)
    : columns_(std::max(1, columns)), rows_(std::max(1, rows)), depth_(depth) {
    shown_.fill(blank(Colour::standard()));
}

void TerminalScreen::set_depth(ColourDepth depth) {
    if (depth == depth_) {
        return;
    }
    depth_ = depth;
    pen_.reset();
    for (RenderedCell& cell : shown_) {
        if (cell.foreground.kind == Colour::Kind::exact ||
            cell.background.kind == Colour::Kind::exact) {
            cell.glyph = U'\0'; // no frame draws it: the next one differs here
        }
    }
}

void TerminalScreen::set_bright_by_bold(bool by_bold) {
    if (by_bold != bright_by_bold_) {
        bright_by_bold_ = by_bold;
        pen_.reset();
        redraw_drawn();
    }
}

void TerminalScreen::redraw_drawn() {
    const RenderedCell never_drawn = blank(Colour::standard());
    for (RenderedCell& cell : shown_) {
        if (!(cell == never_drawn)) {
            cell.glyph = U'\0'; // no frame draws it: the next one differs here
        }
    }
}

void TerminalScreen::resize(int columns, int rows) {
    if (std::max(1, columns) != columns_ || std::max(1, rows) != rows_) {
        // What the program drew may have moved or gone; the rest is the
        // shell's, and stays as the terminal shows it.
        for (RenderedCell& cell : shown_) {
            if (cell != blank(Colour::standard())) {
                cell = unknown_cell;
            }
        }
    }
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

int TerminalScreen::lines_of(int row) const {
    return wrapped_row_ && *wrapped_row_ == row ? (vpc::screen_columns + columns_ - 1) / columns_
                                                : 1;
}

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
    std::fill(shown_.begin() + static_cast<std::ptrdiff_t>(from * vpc::screen_columns),
              shown_.end(), unknown_cell);
    wrapped_row_ = row;
}

void TerminalScreen::keep_row_visible(int row, std::string& out) {
    const int below = terminal_row(row) + lines_of(row) - 1 - (rows_ - 1);
    if (below <= 0) {
        return;
    }
    move_to(rows_ - 1, 0, out);
    if (pen_ != Pen{}) {
        out += "\x1b[0m";
        pen_ = Pen{};
    }
    out.append(static_cast<std::size_t>(below), '\n');
    if (relative_) {
        cursor_ = {rows_ - 1, -1};
        move_relative(rows_ - 1, 0, out);
    } else {
        cursor_.reset();
    }
    offset_ -= below;
    // Rows that came up from below the window were never drawn there.
    for (int v = 0; v < vpc::screen_rows; ++v) {
        const int t = terminal_row(v);
        if (t + lines_of(v) - 1 >= rows_ - below && t < rows_) {
            const auto start = static_cast<std::size_t>(v * vpc::screen_columns);
            std::fill_n(shown_.begin() + static_cast<std::ptrdiff_t>(start), vpc::screen_columns,
                        blank(Colour::standard()));
        }
    }
}

void TerminalScreen::clear_to_black(std::string& out) {
    out += "\x1b[0;";
    append_sgr_colour(out, Colour::exact(black), true, depth_);
    out += "m\x1b[2J";
    if (!back_colour_erase_) {
        // The erase left the terminal's own background: black each line.
        for (int row = 0; row < rows_; ++row) {
            out += "\x1b[" + std::to_string(row + 1) + "H";
            out.append(static_cast<std::size_t>(columns_), ' ');
        }
    }
    pen_ = Pen{Colour::standard(), Colour::exact(black), false};
    shown_.fill(blank(Colour::exact(black)));
    offset_ = 0;
    wrapped_row_.reset();
    relative_ = false;
    cursor_ = {0, 0}; // ED 2 leaves the cursor where it was on some terminals
    out += "\x1b[H";
}

void TerminalScreen::anchor_relative(int row, int column) {
    relative_ = true;
    cursor_ = {row, column};
}

void TerminalScreen::move_relative(int row, int column, std::string& out) {
    out += moves_relative(row, column);
    cursor_ = {row, column};
}

std::string TerminalScreen::moves_relative(int row, int column) const {
    // At the right margin with a wrap pending, or after output the screen
    // cannot follow, the column is unknown but the row is not: CR settles it.
    const int at_row = cursor_ ? cursor_->first : pending_wrap_row_;
    int at_column = cursor_ ? cursor_->second : -1;
    std::string out;
    if (row > at_row) {
        // Line feeds, not CUD: at the window's bottom they scroll, as the
        // terminal's own output would (ECMA-48 LF; CUD stops at the margin).
        out.append(static_cast<std::size_t>(row - at_row), '\n');
        at_column = -1; // LF may or may not return the carriage (ONLCR)
    } else if (row < at_row) {
        out += csi_count(at_row - row, 'A');
    }
    return out + across(at_column, column);
}

void TerminalScreen::move_to(int row, int column, std::string& out) {
    out += moves_to(row, column);
    cursor_ = {row, column};
}

std::string TerminalScreen::moves_to(int row, int column) const {
    if (cursor_ && cursor_->first == row && cursor_->second == column) {
        return {};
    }
    if (relative_) {
        return moves_relative(row, column);
    }
    // CUP reaches any cell from anywhere; from a known cell a shorter
    // relative move often does (ECMA-48 CUP, CUU, CUD, CUF, CUB, CHA).
    std::string best = "\x1b[";
    if (row != 0 || column != 0) {
        best += std::to_string(row + 1);
        if (column != 0) {
            best += ';';
            best += std::to_string(column + 1);
        }
    }
    best += 'H';
    if (!cursor_ || cursor_->second < 0) {
        return best;
    }
    const auto [at_row, at_column] = *cursor_;
    if (row == at_row) {
        keep_shorter(best, across(at_column, column));
    } else if (row > at_row) {
        // Line feeds above the last line do not scroll; whether they return
        // the carriage depends on ONLCR, so the column is set after them.
        keep_shorter(best, std::string(static_cast<std::size_t>(row - at_row), '\n') +
                               across(-1, column));
        keep_shorter(best, csi_count(row - at_row, 'B') + across(at_column, column));
    } else {
        keep_shorter(best, csi_count(at_row - row, 'A') + across(at_column, column));
    }
    return best;
}

bool TerminalScreen::pen_draws(const RenderedCell& cell) const {
    if (!pen_ || cell.glyph == U'\0' || pen_->background != cell.background) {
        return false;
    }
    // A space shows only its background.
    return cell.glyph == U' ' || (pen_->foreground == cell.foreground && pen_->blink == cell.blink);
}

std::optional<std::string> TerminalScreen::rewritten(int row, int from, int to,
                                                     const std::vector<bool>* pending) const {
    std::string text;
    for (int column = from; column < to; ++column) {
        const auto i = static_cast<std::size_t>(row * vpc::screen_columns + column);
        if (pending && (*pending)[i]) {
            text += ' '; // drawn later in this frame: anything will do
            continue;
        }
        if (!pen_draws(shown_[i])) {
            return std::nullopt;
        }
        if (charset_) {
            const Glyph glyph = charset_->glyph_of(shown_[i].glyph);
            if (glyph.form != GlyphForm::charset && glyph.form != GlyphForm::ascii) {
                return std::nullopt;
            }
            text += glyph.bytes;
            continue;
        }
        vga::append_utf8(text, shown_[i].glyph);
    }
    return text;
}

void TerminalScreen::set_pen(const RenderedCell& cell, std::string& out) {
    const bool is_blank = cell.glyph == U' ';
    Pen wanted{cell.foreground, cell.background, cell.blink};
    if (is_blank && pen_) {
        // A space shows only its background.
        wanted.foreground = pen_->foreground;
        wanted.blink = pen_->blink;
    }
    if (pen_ && *pen_ == wanted) {
        return;
    }
    const auto add = [](std::string& params, const std::string& part) {
        if (!params.empty()) {
            params += ';';
        }
        params += part;
    };
    const auto colour = [this](Colour c, bool background) {
        std::string text;
        append_sgr_colour(text, c, background, depth_);
        if (bright_by_bold_ && !background && text.size() == 2) {
            // 90-97 as 1;30-37, and 30-37 (or 39) with the bold taken away.
            text = text[0] == '9' ? "1;3" + text.substr(1) : "22;" + text;
        }
        return text;
    };
    // Only what differs; or everything that is not the default after an SGR
    // 0, whichever is shorter.
    std::string changed;
    if (!pen_ || pen_->foreground != wanted.foreground) {
        add(changed, colour(wanted.foreground, false));
    }
    if (!pen_ || pen_->background != wanted.background) {
        add(changed, colour(wanted.background, true));
    }
    if (!pen_ || pen_->blink != wanted.blink) {
        add(changed, wanted.blink ? "5" : "25");
    }
    std::string from_reset;
    if (wanted.foreground != Colour::standard()) {
        add(from_reset, colour(wanted.foreground, false));
    }
    if (wanted.background != Colour::standard()) {
        add(from_reset, colour(wanted.background, true));
    }
    if (wanted.blink) {
        add(from_reset, "5");
    }
    // CSI m is CSI 0 m.
    from_reset = from_reset.empty() ? "" : "0;" + from_reset;
    out += "\x1b[";
    out += from_reset.size() < changed.size() ? from_reset : changed;
    out += 'm';
    pen_ = wanted;
}

void TerminalScreen::draw(const Picture& next, std::string& out) {
    // Drawn pen by pen, a picture of many colours needs far fewer SGRs (each
    // up to 38 bytes in 24-bit colour) for a few more moves; whichever order
    // costs less is sent. Relative moves and a wrapped row keep to the order
    // of the cells.
    if (relative_ || wrapped_row_) {
        draw_in_order(next, out);
        leave_line_drawing(out);
        return;
    }
    TerminalScreen by_pen = *this;
    std::string by_pen_out;
    by_pen.draw_by_pen(next, by_pen_out);
    std::string in_order_out;
    draw_in_order(next, in_order_out);
    if (by_pen_out.size() < in_order_out.size()) {
        *this = std::move(by_pen);
        out += by_pen_out;
    } else {
        out += in_order_out;
    }
    leave_line_drawing(out);
}

void TerminalScreen::draw_in_order(const Picture& next, std::string& out) {
    for (int v = 0; v < vpc::screen_rows; ++v) {
        // A wrapped row goes on over the next lines; any other is cut at the
        // window's last column.
        const int visible_columns =
            lines_of(v) > 1 ? vpc::screen_columns : std::min(columns_, vpc::screen_columns);
        for (int column = 0; column < visible_columns; ++column) {
            const auto i = static_cast<std::size_t>(v * vpc::screen_columns + column);
            const auto [t, c] = terminal_cell(v, column);
            if (t < 0 || t >= rows_ || shown_[i] == next[i]) {
                continue;
            }
            draw_cell(next[i], v, column, nullptr, out);
        }
    }
}

void TerminalScreen::draw_by_pen(const Picture& next, std::string& out) {
    std::vector<bool> pending(next.size(), false);
    std::vector<std::size_t> cells;
    const int visible_columns = std::min(columns_, vpc::screen_columns);
    for (int v = 0; v < vpc::screen_rows; ++v) {
        const int t = terminal_row(v);
        for (int column = 0; t >= 0 && t < rows_ && column < visible_columns; ++column) {
            const auto i = static_cast<std::size_t>(v * vpc::screen_columns + column);
            if (shown_[i] != next[i]) {
                pending[i] = true;
                cells.push_back(i);
            }
        }
    }
    // The pens the cells need, the one the terminal has first; a space needs
    // only its background, and goes with the first pen that has it.
    std::vector<Pen> pens;
    for (const std::size_t i : cells) {
        const RenderedCell& cell = next[i];
        const Pen pen{cell.foreground, cell.background, cell.blink};
        if (cell.glyph != U' ' && std::find(pens.begin(), pens.end(), pen) == pens.end()) {
            pens.push_back(pen);
        }
    }
    if (pen_) {
        const auto current = std::find(pens.begin(), pens.end(), *pen_);
        if (current != pens.end()) {
            std::rotate(pens.begin(), current, current + 1);
        }
    }
    const std::size_t with_glyphs = pens.size();
    for (const std::size_t i : cells) {
        const RenderedCell& cell = next[i];
        const auto same_background = [&cell](const Pen& p) {
            return p.background == cell.background;
        };
        if (cell.glyph == U' ' && std::none_of(pens.begin(), pens.end(), same_background)) {
            pens.push_back({Colour::standard(), cell.background, false});
        }
    }
    for (std::size_t p = 0; p < pens.size(); ++p) {
        const Pen& pen = pens[p];
        bool pen_set = false;
        for (const std::size_t i : cells) {
            const RenderedCell& cell = next[i];
            const bool takes_pen = cell.glyph == U' '
                                       ? cell.background == pen.background
                                       : Pen{cell.foreground, cell.background, cell.blink} == pen;
            if (!pending[i] || !takes_pen) {
                continue;
            }
            if (!pen_set) {
                // Spaces alone need only the background.
                set_pen(p < with_glyphs
                            ? RenderedCell{U'x', pen.foreground, pen.background, pen.blink}
                            : cell,
                        out);
                pen_set = true;
            }
            pending[i] = false;
            draw_cell(cell, static_cast<int>(i) / vpc::screen_columns,
                      static_cast<int>(i) % vpc::screen_columns, &pending, out);
        }
    }
}

void TerminalScreen::draw_cell(const RenderedCell& cell, int v, int column,
                               const std::vector<bool>* pending, std::string& out) {
    const auto [t, c] = terminal_cell(v, column);
    // Across a gap of cells the terminal shows as they should be, writing
    // them again may cost less than a move.
    if (cursor_ && cursor_->first == t && cursor_->second >= 0 && cursor_->second < c) {
        const int gap = c - cursor_->second;
        const std::string move = moves_to(t, c);
        if (static_cast<std::size_t>(gap) <= move.size()) {
            const std::optional<std::string> text = rewritten(v, column - gap, column, pending);
            if (text && text->size() <= move.size()) {
                out += *text;
                cursor_ = {t, c};
            }
        }
    }
    move_to(t, c, out);
    write_glyph(cell, out);
    shown_[static_cast<std::size_t>(v * vpc::screen_columns + column)] = cell;
    if (c + 1 < columns_) {
        cursor_ = {t, c + 1};
    } else {
        cursor_.reset(); // at the margin, waiting to wrap
        pending_wrap_row_ = t;
    }
}

void TerminalScreen::write_glyph(const RenderedCell& cell, std::string& out) {
    if (!charset_) {
        set_pen(cell, out);
        vga::append_utf8(out, cell.glyph);
        return;
    }
    const Glyph glyph = charset_->glyph_of(cell.glyph);
    switch (glyph.form) {
    case GlyphForm::line_drawing: {
        set_pen(cell, out);
        const LineDrawing& set = charset_->line_drawing();
        if (!line_drawing_set_up_) {
            out += set.setup;
            line_drawing_set_up_ = true;
        }
        if (!line_drawing_) {
            out += set.enter;
            line_drawing_ = true;
        }
        out += glyph.bytes;
        return;
    }
    case GlyphForm::reverse_space: {
        // A block of the foreground colour is a space in it.
        leave_line_drawing(out);
        RenderedCell space = cell;
        space.glyph = U' ';
        space.background = cell.foreground;
        set_pen(space, out);
        out += ' ';
        return;
    }
    case GlyphForm::charset:
    case GlyphForm::ascii:
        leave_line_drawing(out);
        set_pen(cell, out);
        out += glyph.bytes;
        return;
    }
}

void TerminalScreen::leave_line_drawing(std::string& out) {
    if (line_drawing_) {
        out += charset_->line_drawing().leave;
        line_drawing_ = false;
    }
}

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

void TerminalScreen::forget_state() {
    pen_.reset();
    cursor_.reset();
    cursor_visible_.reset();
}

void TerminalScreen::reset_pen(std::string& out) {
    if (pen_ != Pen{}) {
        out += "\x1b[0m";
        pen_ = Pen{};
    }
}

} // namespace monitor

// The virtual screen as terminal cells, and the bytes that bring a terminal
// from what it shows to the next picture: only the cells that changed.
#pragma once

#include "terminal/charset.h"
#include "terminal/colour.h"
#include "terminal/palette.h"
#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/text_memory.h"
#include "virtual_pc/text_palette.h"
#include "virtual_pc/vga_dac.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace monitor {

using terminal::Charset;
using terminal::Colour;
using terminal::ColourDepth;
using terminal::Glyph;
using terminal::GlyphForm;
using terminal::LineDrawing;
using terminal::Rgb;
using terminal::SlotColours;

struct RenderedCell {
    char32_t glyph = U' ';
    Colour foreground;
    Colour background;
    bool blink = false;
    friend bool operator==(const RenderedCell&, const RenderedCell&) = default;
};

using Picture = std::array<RenderedCell, vpc::page_cells>;

// The 16 text colours as the attribute controller and the DAC show them.
struct TextColours {
    std::array<Rgb, 16> colours{};
    bool blink_enabled = true;
    friend bool operator==(const TextColours&, const TextColours&) = default;
};
TextColours text_colours(const vpc::AttributeController& attributes, const vpc::VgaDac& dac);
TextColours text_colours(const vpc::TextPalette& palette, bool blink_enabled);

// How colours are drawn: before the blank, in the terminal's own colours (the
// default attribute as its default colours) so that the console looks like
// the terminal; afterwards in the exact colours of the DAC, or, where the
// terminal does not draw exact colours as they are sent, in its 16 indexed
// colours (never its defaults), which are then set to the DAC's.
enum class Look { terminal_colours, exact_colours, palette_colours };

// In the terminal's colours, a slot given a colour in `instead` is drawn in
// that exact colour: how a terminal whose palette cannot be changed still
// shows its colours following the DAC.
Picture render(std::span<const std::uint16_t> page, const TextColours& colours, Look look,
               const SlotColours& instead = {});

// What a terminal shows of the virtual screen, and the writing that keeps it
// so. Virtual row v is on terminal row v + offset; what falls outside the
// window is not drawn, and nothing is ever drawn past its last column.
class TerminalScreen {
  public:
    TerminalScreen(int columns, int rows, ColourDepth depth);

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int offset() const { return offset_; }
    void set_offset(int offset) { offset_ = offset; }
    // Where the terminal's cursor is not known as a row of the window (the
    // inline part: the terminal alone knows where the prompt left it), the
    // cursor is taken to be at (row, column) and every move is made relative
    // to it: down by line feeds, which scroll as the terminal's own output
    // would, up by CUU, across by CR and CHA. A column of -1 is not known.
    void anchor_relative(int row, int column);
    ColourDepth depth() const { return depth_; }
    // The terminal turned out to show another number of colours: cells in
    // exact colours are drawn again.
    void set_depth(ColourDepth depth);
    const Picture& shown() const { return shown_; }

    // The window changed size: what the terminal shows of the picture is no
    // longer known (a terminal may reflow or clear its lines).
    void resize(int columns, int rows);
    // The virtual screen moved up `lines`: so does what the terminal shows
    // of it.
    void scroll_virtual(int lines);
    // In a window narrower than the screen, `row` is shown whole, going on
    // over as many lines as it needs; the rows under it move down.
    void wrap_row(std::optional<int> row);
    // Scrolls the terminal, as its own output would, until virtual `row` is
    // inside the window.
    void keep_row_visible(int row, std::string& out);
    // Blacks out the whole window and takes the top-left for the picture.
    void clear_to_black(std::string& out);
    // Whether an erase fills with the current background (terminfo's bce);
    // where it does not, the window is blacked by writing black spaces.
    void set_back_colour_erase(bool erases_in_colour) { back_colour_erase_ = erases_in_colour; }
    // The character set glyphs are written in (none: UTF-8).
    void set_charset(std::shared_ptr<const Charset> charset) { charset_ = std::move(charset); }
    // The Linux console: a bright foreground by bold (SGR 1 with 30-37),
    // a dark one with bold off (SGR 22), since there SGR 90-97 also turn
    // bold on, and it stays on through the 30-37 that follow.
    // A change draws every cell again.
    void set_bright_by_bold(bool by_bold);
    bool bright_by_bold() const { return bright_by_bold_; }
    // Every cell drawn is drawn again by the next draw (a console that does
    // not repaint on a palette change shows the change on what is drawn
    // after it).
    void redraw_drawn();
    // Draws the cells of `next` that differ from what is shown.
    void draw(const Picture& next, std::string& out);
    // The cursor at virtual (row, column), or hidden.
    void place_cursor(int row, int column, bool visible, std::string& out);
    // Forgets what is known of the terminal's pen and cursor (after another
    // program may have written to it).
    void forget_state();
    // The terminal's own rendition back.
    void reset_pen(std::string& out);
    // Something else sent an SGR 0.
    void pen_was_reset() { pen_ = Pen{}; }
    std::optional<bool> cursor_visible() const { return cursor_visible_; }

  private:
    struct Pen {
        Colour foreground;
        Colour background;
        bool blink = false;
        friend bool operator==(const Pen&, const Pen&) = default;
    };

    void move_to(int row, int column, std::string& out);
    void move_relative(int row, int column, std::string& out);
    // The cheapest bytes that take the cursor to (row, column) of the
    // window, as moves.
    std::string moves_to(int row, int column) const;
    std::string moves_relative(int row, int column) const;
    // The cells of virtual row `row` from `from` to before `to`, written
    // again as they are shown, where that shows them unchanged in the pen the
    // terminal has (cells `pending` in this frame as anything); nullopt where
    // it would not.
    std::optional<std::string> rewritten(int row, int from, int to,
                                         const std::vector<bool>* pending) const;
    // The changed cells of `next` in the order of the cells, or pen by pen.
    void draw_in_order(const Picture& next, std::string& out);
    void draw_by_pen(const Picture& next, std::string& out);
    // Virtual cell (v, column) as `cell`, from wherever the cursor is.
    void draw_cell(const RenderedCell& cell, int v, int column, const std::vector<bool>* pending,
                   std::string& out);
    // The window lines virtual `row` takes, the first of them, and where a
    // virtual cell is in the window.
    int lines_of(int row) const;
    int terminal_row(int row) const;
    std::pair<int, int> terminal_cell(int row, int column) const;
    void set_pen(const RenderedCell& cell, std::string& out);
    // The cell's glyph in the character set, in its pen; the line-drawing
    // set entered or left as the glyph needs.
    void write_glyph(const RenderedCell& cell, std::string& out);
    void leave_line_drawing(std::string& out);
    // Whether `cell` shows as itself when written in the pen the terminal has.
    bool pen_draws(const RenderedCell& cell) const;

    int columns_;
    int rows_;
    int offset_ = 0;
    ColourDepth depth_;
    Picture shown_{};
    std::optional<Pen> pen_;
    std::optional<std::pair<int, int>> cursor_; // terminal row, column
    std::optional<bool> cursor_visible_;
    bool relative_ = false;
    bool back_colour_erase_ = true;
    std::optional<int> wrapped_row_;
    std::shared_ptr<const Charset> charset_;
    bool bright_by_bold_ = false;
    bool line_drawing_ = false;        // the line-drawing set is entered
    bool line_drawing_set_up_ = false; // its enacs was sent
    int pending_wrap_row_ = 0;
};

} // namespace monitor

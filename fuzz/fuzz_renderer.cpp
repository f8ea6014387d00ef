// The renderer, checked against a terminal emulator: any virtual screen in
// any colours, drawn over any previous frame in a window of any size, reads
// back from libvterm as exactly the cells and colours of that screen, and
// nothing outside the part of the window the screen covers is touched.
//
// Input: flags, window columns, rows and offset, two sets of 16 colours,
// the previous page as runs of cells, the next page as edits of it, and
// where the cursor goes at the end.
#include "fuzz_support.h"
#include "monitor/renderer.h"

#include <algorithm>
#include <string>
#include <vterm.h>

namespace {

using monitor::Picture;
using monitor::RenderedCell;
using terminal::Colour;
using terminal::ColourDepth;

// The braces fix the order of the three reads as red, green, blue, so the same input gives the
// same colours with any compiler.
monitor::TextColours colours_from(fuzz::Bytes& in) {
    monitor::TextColours colours;
    for (terminal::Rgb& c : colours.colours) {
        c = {in.byte(), in.byte(), in.byte()};
    }
    colours.blink_enabled = (in.byte() & 1) != 0;
    return colours;
}

// Runs of one cell word, each one to 256 cells long.
std::array<std::uint16_t, vpc::page_cells> page_from(fuzz::Bytes& in) {
    // Cells no run reaches stay 0x0720, a space with attribute 07, so short or exhausted input
    // still gives a whole page.
    std::array<std::uint16_t, vpc::page_cells> page{};
    page.fill(0x0720);
    const int runs = in.byte();
    std::size_t at = 0;
    for (int i = 0; i < runs && at < page.size(); ++i) {
        // A byte of 0 means one cell and 255 means 256, so each run moves forward.
        const std::size_t length = std::size_t{in.byte()} + 1;
        const std::uint16_t word = in.word();
        // The last run is cut at the page's end: on a page of 2000 cells, an eighth run of 256
        // starts at 1792 and fills 208.
        const std::size_t end = std::min(page.size(), at + length);
        std::fill(page.begin() + static_cast<std::ptrdiff_t>(at),
                  page.begin() + static_cast<std::ptrdiff_t>(end), word);
        at = end;
    }
    return page;
}

// Edits may overlap, and then the later one wins. With none the page stays as it was, which tests
// drawing a frame over one with the same cells.
void edit(std::array<std::uint16_t, vpc::page_cells>& page, fuzz::Bytes& in) {
    const int edits = in.byte();
    for (int i = 0; i < edits; ++i) {
        // The remainder keeps the start on the page, and the length is cut below, so an edit near
        // the end does not wrap round to the top.
        const std::size_t at = in.word() % page.size();
        const std::size_t length = std::size_t{in.byte()} + 1;
        const std::uint16_t word = in.word();
        std::fill_n(page.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min(length, page.size() - at), word);
    }
}

// Whether the emulator's colour is what the renderer meant at this depth.
bool same_colour(const VTermColor& shown, Colour meant, bool background, ColourDepth depth) {
    const bool is_default =
        background ? VTERM_COLOR_IS_DEFAULT_BG(&shown) : VTERM_COLOR_IS_DEFAULT_FG(&shown);
    // A standard colour has to be the terminal's own default. A palette entry or RGB value that
    // happens to look the same does not pass.
    if (meant.kind == Colour::Kind::standard) {
        return is_default;
    }
    if (is_default) {
        return false;
    }
    if (meant.kind == Colour::Kind::exact && depth == ColourDepth::direct) {
        return VTERM_COLOR_IS_RGB(&shown) && shown.rgb.red == meant.rgb.red &&
               shown.rgb.green == meant.rgb.green && shown.rgb.blue == meant.rgb.blue;
    }
    // What is left is compared by palette index. An exact colour is first reduced to the nearest
    // entry for the depth, while other kinds carry their index already.
    std::uint8_t index = meant.index;
    if (meant.kind == Colour::Kind::exact) {
        index = depth == ColourDepth::indexed256 ? terminal::nearest_256(meant.rgb)
                                                 : terminal::nearest_16(meant.rgb);
    }
    return VTERM_COLOR_IS_INDEXED(&shown) && shown.indexed.idx == index;
}

// libvterm keeps pointers to the callbacks member and to this object, so it must stay where it was
// built, and copying is ruled out.
struct Emulator {
    VTerm* vt;
    VTermScreen* screen;
    VTermScreenCallbacks callbacks{};
    bool cursor_visible = true;

    Emulator(int rows, int columns)
        : vt(vterm_new(rows, columns)), screen(vterm_obtain_screen(vt)) {
        vterm_set_utf8(vt, 1);
        // The cursor's visibility is reported only through this callback, so the last report is
        // kept for the check at the end.
        callbacks.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
            if (prop == VTERM_PROP_CURSORVISIBLE) {
                static_cast<Emulator*>(user)->cursor_visible = value->boolean != 0;
            }
            return 1;
        };
        vterm_screen_set_callbacks(screen, &callbacks, this);
        // The reset comes after the callbacks are set, so the properties it sets are reported too.
        vterm_screen_reset(screen, 1);
    }
    ~Emulator() { vterm_free(vt); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void write(const std::string& bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }
    VTermScreenCell cell(int row, int column) const {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen, {row, column}, &cell);
        return cell;
    }
    VTermPos cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        return pos;
    }
};

void check_cell(const Emulator& terminal, int row, int column, const RenderedCell& meant,
                ColourDepth depth) {
    const VTermScreenCell shown = terminal.cell(row, column);
    // libvterm gives 0 for a cell that was erased or never written, which looks the same as a
    // written space.
    const auto glyph = shown.chars[0] == 0 ? U' ' : static_cast<char32_t>(shown.chars[0]);
    FUZZ_CHECK(glyph == meant.glyph, "at %d,%d U+%04X shown for U+%04X", row, column,
               unsigned{glyph}, unsigned{meant.glyph});
    // A glyph two columns wide would push the rest of its row out of place.
    FUZZ_CHECK(shown.width == 1, "at %d,%d U+%04X takes %d columns", row, column,
               unsigned{meant.glyph}, shown.width);
    FUZZ_CHECK(same_colour(shown.bg, meant.background, true, depth),
               "at %d,%d the background differs", row, column);
    if (meant.glyph == U' ') {
        return; // a space shows only its background
    }
    FUZZ_CHECK(same_colour(shown.fg, meant.foreground, false, depth),
               "at %d,%d the foreground of U+%04X differs", row, column, unsigned{meant.glyph});
    FUZZ_CHECK((shown.attrs.blink != 0) == meant.blink, "at %d,%d blink differs", row, column);
    FUZZ_CHECK(shown.attrs.bold == 0 && shown.attrs.reverse == 0 && shown.attrs.underline == 0 &&
                   shown.attrs.italic == 0,
               "at %d,%d a rendition the screen has not", row, column);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in({data, size});
    const std::uint8_t flags = in.byte();
    // The remainder depends on the upper bits too: flags 0x04 gives depth 1. The two low bits
    // still reach all three depths with any setting of the other six.
    const auto depth = static_cast<ColourDepth>(flags % 3);
    const auto look_of = [](bool exact) {
        return exact ? monitor::Look::exact_colours : monitor::Look::terminal_colours;
    };
    const monitor::Look previous_look = look_of((flags & 0x04) != 0);
    const monitor::Look next_look = look_of((flags & 0x08) != 0);
    const bool cleared = (flags & 0x10) != 0;
    const bool forgotten = (flags & 0x20) != 0;
    const bool pen_reset = (flags & 0x40) != 0;
    const bool cursor_wanted = (flags & 0x80) != 0;

    // Windows run from 1x1 to 120 columns by 40 rows, so they can be smaller or larger than the
    // screen in either direction.
    const int columns = 1 + in.byte() % 120;
    const int rows = 1 + in.byte() % 40;
    // The signed byte gives -32 to 31, rounded towards zero: 0xF0 is -16, so the offset is -4 and
    // the screen's top four rows fall above the window.
    const int offset = static_cast<std::int8_t>(in.byte()) / 4;
    const monitor::TextColours previous_colours = colours_from(in);
    const monitor::TextColours next_colours = colours_from(in);
    auto page = page_from(in);
    // The previous picture has to be made before edit() changes the page in place.
    const Picture previous = monitor::render(page, previous_colours, previous_look);
    edit(page, in);
    const Picture next = monitor::render(page, next_colours, next_look);
    const int cursor_row = in.byte() % vpc::screen_rows;
    const int cursor_column = in.byte() % vpc::screen_columns;

    monitor::TerminalScreen screen(columns, rows, depth);
    std::string out;
    if (cleared) {
        screen.clear_to_black(out);
    }
    screen.set_offset(offset);
    screen.draw(previous, out);
    // Neither of these steps between the draws may alter the final picture: the checks below
    // expect the same cells whether or not they were taken.
    if (forgotten) {
        screen.forget_state();
    }
    if (pen_reset) {
        screen.reset_pen(out);
    }
    screen.draw(next, out);
    // The cursor is placed last, because drawing moves the terminal's cursor about.
    screen.place_cursor(cursor_row, cursor_column, cursor_wanted, out);

    Emulator terminal(rows, columns);
    // The emulator gets all the output at once, so only the final state is checked. A fault in the
    // first frame shows only if the second leaves it standing.
    terminal.write(out);
    // What the screen does not cover keeps the colours it started with.
    const RenderedCell untouched{U' ', Colour::standard(),
                                 cleared ? Colour::exact({0, 0, 0}) : Colour::standard(), false};
    for (int row = 0; row < rows; ++row) {
        // Turns a window row into a screen row. With offset -4, window row 0 shows screen row 4;
        // with offset 3, window rows 0 to 2 give negative numbers and must be untouched.
        const int v = row - offset;
        for (int column = 0; column < columns; ++column) {
            const bool covered = v >= 0 && v < vpc::screen_rows && column < vpc::screen_columns;
            check_cell(terminal, row, column,
                       covered ? next[static_cast<std::size_t>(v * vpc::screen_columns + column)]
                               : untouched,
                       depth);
        }
    }

    // A cursor that falls outside the window must be hidden even when it was wanted. The column
    // needs no lower bound, as it comes from a remainder and is at least 0.
    const int cursor_terminal_row = cursor_row + offset;
    const bool inside =
        cursor_terminal_row >= 0 && cursor_terminal_row < rows && cursor_column < columns;
    FUZZ_CHECK(terminal.cursor_visible == (cursor_wanted && inside),
               "cursor visible %d, wanted %d, inside %d", terminal.cursor_visible, cursor_wanted,
               inside);
    // The position is checked for a hidden cursor as well, as long as it lies in the window.
    if (inside) {
        const VTermPos at = terminal.cursor();
        FUZZ_CHECK(at.row == cursor_terminal_row && at.col == cursor_column,
                   "cursor at %d,%d, not %d,%d", at.row, at.col, cursor_terminal_row,
                   cursor_column);
    }
    return 0;
}

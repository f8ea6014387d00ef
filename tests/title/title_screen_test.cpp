// The stored title screen: its form, read byte by byte, and its layout, drawn
// through the virtual PC's ANSI console.
#include "title/title_screen.h"
#include "virtual_pc/ansi_console.h"
#include "virtual_pc/bios.h"
#include "virtual_pc/text_memory.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Checks one stored ANSI screen string in two ways. The form tests split its raw bytes into rows
// and tokens and judge how it is written. The layout and picture tests play the bytes before the
// 0x1A through a virtual console into text memory and judge the resulting cells. They share one
// drawing, made at first use and then just read, while the last test builds a second one from
// 80-byte pieces and compares the two. Rows and columns count from 1, as in ANSI, and are turned
// into 0-based cells in one accessor.
constexpr std::string_view screen_start = "\x1b[2J\x1b[0m";
// read_screen cuts the last two characters off this to get the closing reset, so CR LF must stay
// at its end.
constexpr std::string_view row_end = "\x1b[0m\r\n";
constexpr std::string_view screen_end = "\x1b[0m\x1a";
// The picture is smaller than the screen; the cells right of it and below it are checked to be
// clear.
constexpr int picture_rows = 23;
constexpr int row_width = 78;

// The length runs to the first NUL, so a NUL in the middle would cut the text short and the check
// of its tail would fail.
std::string_view screen_text() { return {title_screen, std::strlen(title_screen)}; }

// Plain char may be signed, in which case 0xDB would be negative: it would compare wrongly with
// the codes here and be out of range for std::isdigit and std::isalnum.
std::uint8_t byte_of(char c) { return static_cast<std::uint8_t>(c); }

// ---------------------------------------------------------------------------
// Reading the bytes

struct Token {
    // A glyph is one byte other than ESC; bad_escape is whatever starts with ESC and is not a
    // complete, explicit m or C sequence.
    enum class Kind { glyph, rendition, forward, bad_escape };
    Kind kind;
    std::uint8_t byte = 0;   // glyph
    // ESC[1;33m gives {1, 33}; a parameter left empty is stored as -1.
    std::vector<int> params; // rendition and forward
    std::string text;        // the sequence as written, for messages
};

// When closed is false, the tokens hold the line whole, with whatever stood where the reset should
// be.
struct Row {
    std::vector<Token> tokens; // without the closing ESC[0m CR LF
    bool closed = false;       // ended in ESC[0m CR LF
};

// Splits one row's bytes (up to but not including CR LF) into tokens.
std::vector<Token> tokenize(std::string_view row) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < row.size()) {
        if (row[i] != '\x1b') {
            // Stray control bytes also become glyphs here; the test of drawable characters is what
            // rejects them.
            tokens.push_back({Token::Kind::glyph, byte_of(row[i]), {}, std::string(1, row[i])});
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        // The token starts out bad, so a sequence that breaks off or has the wrong form needs no
        // further handling to be reported.
        Token token{Token::Kind::bad_escape, 0, {}, {}};
        if (j < row.size() && row[j] == '[') {
            ++j;
            std::string number;
            bool empty_parameter = false;
            // In "1;33m" the semicolon stores 1 and clears the digits, then the loop stops at 'm'
            // with "33" still in hand.
            while (j < row.size() && (std::isdigit(byte_of(row[j])) || row[j] == ';')) {
                if (row[j] == ';') {
                    empty_parameter |= number.empty();
                    token.params.push_back(number.empty() ? -1 : std::stoi(number));
                    number.clear();
                } else {
                    number += row[j];
                }
                ++j;
            }
            // The last parameter has no semicolon after it, so it is stored here. ESC[m therefore
            // yields a single -1 and counts as having an empty parameter.
            empty_parameter |= number.empty();
            token.params.push_back(number.empty() ? -1 : std::stoi(number));
            // A row that ends before the final letter, or an omitted parameter, leaves the token a
            // bad_escape even where a terminal would accept the short form.
            if (j < row.size() && !empty_parameter) {
                if (row[j] == 'm')
                    token.kind = Token::Kind::rendition;
                if (row[j] == 'C')
                    token.kind = Token::Kind::forward;
            }
        }
        // Steps over the final byte, or over the byte after ESC when that is not '['. The limit
        // keeps j inside the row when the sequence is cut off, so the substr below and the next
        // round stay in range.
        j = std::min(j + 1, row.size());
        // The ESC byte itself is replaced by the letters "ESC", so that failure messages stay
        // printable.
        token.text = "ESC" + std::string(row.substr(i + 1, j - i - 1));
        tokens.push_back(token);
        i = j;
    }
    return tokens;
}

struct Screen {
    bool starts_right = false;
    std::vector<Row> rows;
    // A view into title_screen itself, so it stays valid after read_screen returns.
    std::string_view tail; // what follows the last CR LF
};

Screen read_screen() {
    Screen screen;
    std::string_view text = screen_text();
    screen.starts_right = text.starts_with(screen_start);
    // A wrong beginning is left in place and falls into the first row, where ESC[2J would show up
    // as a bad escape.
    if (screen.starts_right)
        text.remove_prefix(screen_start.size());
    for (std::size_t end = text.find("\r\n"); end != std::string_view::npos;
         end = text.find("\r\n")) {
        std::string_view line = text.substr(0, end);
        Row row;
        // The line no longer has its CR LF, so it is compared with the first four characters of
        // row_end, ESC[0m.
        row.closed = line.ends_with(row_end.substr(0, row_end.size() - 2));
        if (row.closed)
            line.remove_suffix(row_end.size() - 2);
        row.tokens = tokenize(line);
        screen.rows.push_back(std::move(row));
        // Skips the row and its CR LF, so the next search starts at the following row.
        text.remove_prefix(end + 2);
    }
    screen.tail = text;
    return screen;
}

// Counts columns rather than bytes: a glyph is one, ESC[10C is ten, and colour sequences add
// nothing. The tokenizer gives a forward token at least one parameter, so at(0) finds one.
int display_width(const Row& row) {
    int width = 0;
    for (const Token& token : row.tokens) {
        if (token.kind == Token::Kind::glyph)
            ++width;
        if (token.kind == Token::Kind::forward)
            width += token.params.at(0);
    }
    return width;
}

// Digits are left out, as are the comma and other punctuation; the labels need just the dot and
// the two characters of the arrow "-->".
bool is_label_character(std::uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '-' || b == '>' || b == '.';
}

// The shades, full and half blocks and small square of the PC's code page 437.
bool is_block_glyph(std::uint8_t b) {
    static const std::set<std::uint8_t> glyphs{0xB0, 0xB1, 0xB2, 0xDB, 0xDC,
                                               0xDD, 0xDE, 0xDF, 0xFE};
    return glyphs.contains(b);
}

// ---------------------------------------------------------------------------
// The form

TEST(TitleScreenForm, BeginsWithClearThenResetAndEndsWithResetAndEndOfFile) {
    const Screen screen = read_screen();
    EXPECT_TRUE(screen.starts_right) << "the text must begin with ESC[2J ESC[0m";
    EXPECT_EQ(screen.tail, screen_end) << "after the last row: ESC[0m, 0x1A, then the NUL";
    // The 0x1A is the only one: the console stops at it, so nothing may hide behind it.
    EXPECT_EQ(screen_text().find('\x1a'), screen_text().size() - 1);
}

TEST(TitleScreenForm, HasTwentyThreeClosedRowsOfSeventyEightColumns) {
    const Screen screen = read_screen();
    // Stops here on a wrong count, since widths of misplaced rows would say little.
    ASSERT_EQ(screen.rows.size(), static_cast<std::size_t>(picture_rows));
    for (std::size_t r = 0; r < screen.rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r + 1));
        EXPECT_TRUE(screen.rows[r].closed) << "a row ends in ESC[0m CR LF";
        EXPECT_EQ(display_width(screen.rows[r]), row_width);
    }
}

TEST(TitleScreenForm, UsesOnlyRenditionAndCursorForwardWithAllowedParameters) {
    // Reset, bold, the eight foregrounds and five backgrounds. Blink (5) and the backgrounds 42,
    // 44 and 45 are not among them.
    static const std::set<int> allowed{0, 1, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 43, 46, 47};
    int renditions = 0;
    int forwards = 0;
    const Screen screen = read_screen();
    for (std::size_t r = 0; r < screen.rows.size(); ++r) {
        for (const Token& token : screen.rows[r].tokens) {
            SCOPED_TRACE("row " + std::to_string(r + 1) + ", " + token.text);
            switch (token.kind) {
            case Token::Kind::glyph: break;
            case Token::Kind::bad_escape: ADD_FAILURE() << "not an allowed sequence"; break;
            case Token::Kind::rendition:
                ++renditions;
                EXPECT_GE(token.params.size(), 1u);
                EXPECT_LE(token.params.size(), 3u);
                for (int p : token.params)
                    EXPECT_TRUE(allowed.contains(p)) << p;
                break;
            case Token::Kind::forward:
                ++forwards;
                // An assertion, so that the test ends before params[0] is judged as a lone
                // distance.
                ASSERT_EQ(token.params.size(), 1u);
                // Shorter gaps are to be written as plain spaces; the upper end is the same 41
                // that CompressesBlankRuns uses for joining forwards.
                EXPECT_GE(token.params[0], 3);
                EXPECT_LE(token.params[0], 41);
                break;
            }
        }
    }
    // Each row's closing reset counts too, as do the ones before and after the rows.
    renditions += static_cast<int>(screen.rows.size()) + 2;
    // These figures go into the test report and the output below for information; nothing is
    // compared with them.
    RecordProperty("bytes", static_cast<int>(screen_text().size()));
    RecordProperty("rendition_sequences", renditions);
    RecordProperty("cursor_forward_sequences", forwards);
    std::cout << "title screen: " << screen_text().size() << " bytes before the NUL, " << renditions
              << " rendition and " << forwards << " cursor-forward sequences\n";
}

TEST(TitleScreenForm, DrawsOnlyBlockGlyphsSpacesAndLabelCharacters) {
    const Screen screen = read_screen();
    for (std::size_t r = 0; r < screen.rows.size(); ++r) {
        for (const Token& token : screen.rows[r].tokens) {
            if (token.kind != Token::Kind::glyph)
                continue;
            EXPECT_TRUE(is_block_glyph(token.byte) || is_label_character(token.byte) ||
                        token.byte == ' ')
                << "row " << r + 1 << ": byte 0x" << std::hex << int{token.byte};
        }
    }
}

// Blank runs of three or more cells go as cursor-forward, and two forwards
// stand side by side only where one would exceed 41.
TEST(TitleScreenForm, CompressesBlankRuns) {
    const Screen screen = read_screen();
    for (std::size_t r = 0; r < screen.rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r + 1));
        // Starts at black in each row, because the row before it closed with a reset.
        int background = 0;
        int blank_spaces = 0;
        int previous_forward = 0;
        for (const Token& token : screen.rows[r].tokens) {
            if (token.kind == Token::Kind::rendition) {
                // Parameters take effect from left to right, so 0;41 ends with background 1 and
                // 41;0 with background 0.
                for (int p : token.params) {
                    if (p == 0)
                        background = 0;
                    if (p >= 40)
                        background = p - 40;
                }
                // A colour change does not end a run: spaces on black on both sides of it still
                // count together.
                continue;
            }
            // The foreground is ignored because a space shows none of it; a space on a coloured
            // background is visible and must be written out.
            const bool blank =
                token.kind == Token::Kind::glyph && token.byte == ' ' && background == 0;
            blank_spaces = blank ? blank_spaces + 1 : 0;
            // Two spaces in a row pass, the third fails.
            EXPECT_LT(blank_spaces, 3) << "spaces on black where cursor-forward would do";
            if (token.kind == Token::Kind::forward) {
                if (previous_forward > 0) {
                    // 41 followed by 3 makes 44 and passes; 20 followed by 10 makes 30, which one
                    // sequence could cover, and fails.
                    EXPECT_GT(previous_forward + token.params[0], 41)
                        << "two forwards would do as one";
                }
                previous_forward = token.params[0];
            } else {
                previous_forward = 0;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The layout, as the console draws it

constexpr std::uint8_t cleared = 0x07;
// Attributes hold the background in the high four bits and the foreground in the low four: this is
// colour 8 on black.
constexpr std::uint8_t dark_grey = 0x08;

// Members are built in the order they are declared, so text and bios must stand before the console
// that is constructed from them.
struct Drawing {
    vpc::TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console{text, bios};

    Drawing() {
        // Leftovers of an earlier screen, which the clear must remove.
        for (std::size_t cell = 0; cell < vpc::page_cells; ++cell)
            text.write(cell, 0x4E58);
        // The cursor starts away from the corner, so the picture lands in its place just when the
        // clear also brings the cursor home.
        bios.set_cursor(12, 40);
    }

    // at(1, 1) reads the memory's cell (0, 0).
    vpc::Cell at(int row, int column) const { return text.at(row - 1, column - 1); }
    // A space on background 0 with bit 7 clear is blank whatever its foreground. A cell left over
    // from the constructor is not, so an incomplete clear is noticed.
    bool blank(int row, int column) const {
        const vpc::Cell cell = at(row, column);
        return cell.character == ' ' && (cell.attribute & 0xF0) == 0;
    }
};

// What the console is given: the bytes before the 0x1A, where DOS stops.
std::span<const std::uint8_t> console_bytes() {
    // The length is the index of the first 0x1A, so the text must contain one.
    const std::string_view text = screen_text();
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.find('\x1a')};
}

// The static is filled on the first call and shared by the tests in this process, whichever runs
// first. Writing to it in a test would change what the others see.
Drawing& drawn() {
    static Drawing drawing = [] {
        Drawing d;
        d.console.write(console_bytes());
        return d;
    }();
    return drawing;
}

struct Label {
    const char* what;
    int row;
    int column;
    std::string_view text;
    // With {0x0C, 0x0D} and a rest of 0x05, the first letter is 0x0C, the second 0x0D and the
    // third onward 0x05; an empty list gives the whole text the rest colour.
    std::vector<std::uint8_t> leading; // attributes of the first characters
    std::uint8_t rest;                 // attribute of the others
};

// This table serves both the label test and the blank-space test, so an entry also marks its cells
// as allowed to be filled.
const Label labels[] = {
    {"title", 3, 1, "Skenzatron", {0x0F}, 0x0E},
    {"byline", 4, 1, "an implant scan devised by", {0x0C, 0x0D}, 0x05},
    {"byline, second row", 5, 10, "dr. vusk and crew.", {}, 0x05},
    {"prompt", 7, 1, "press any key to continue", {}, dark_grey},
    {"arrow label", 11, 22, "vusk scientist-->", {}, dark_grey},
    {"maker", 14, 4, "Vusk", {0x0C}, 0x04},
    {"maker's line", 14, 9, "prod", {}, dark_grey},
    {"box, first line", 17, 39, "VUsK", {}, 0x60},
    {"box, second line", 18, 39, "proj", {}, 0x60},
    {"box, short name", 19, 39, "SKZN", {}, 0x60},
    {"credit", 23, 1, "art by k. vusk", {}, dark_grey},
    {"shade beside the title", 3, 33, "\xb0", {}, dark_grey},
    {"shade beside the credit", 23, 32, "\xb0\xb0\xb0", {}, dark_grey},
};

// GoogleTest finds this by argument-dependent lookup and prints the label's name instead of its
// raw bytes.
void PrintTo(const Label& label, std::ostream* out) { *out << label.what; }

class TitleScreenLabel : public testing::TestWithParam<Label> {};

TEST_P(TitleScreenLabel, StandsAtItsPlaceInItsColours) {
    const Label& label = GetParam();
    for (std::size_t i = 0; i < label.text.size(); ++i) {
        const int column = label.column + static_cast<int>(i);
        SCOPED_TRACE("column " + std::to_string(column));
        const vpc::Cell cell = drawn().at(label.row, column);
        EXPECT_EQ(cell.character, byte_of(label.text[i]));
        // A space is checked for its character alone here; its colours are compared in the
        // cell-by-cell test.
        if (label.text[i] == ' ')
            continue;
        const std::uint8_t want = i < label.leading.size() ? label.leading[i] : label.rest;
        EXPECT_EQ(int{cell.attribute}, int{want});
    }
    // A label ends where its text does.
    const int after = label.column + static_cast<int>(label.text.size());
    // From column 38 on, the box and figure may follow a label directly. The title, at 1 with ten
    // letters, must leave column 11 blank; the arrow label ends in column 38, so nothing is asked
    // of column 39.
    if (after < 38) {
        EXPECT_TRUE(drawn().blank(label.row, after)) << "column " << after;
    }
}

INSTANTIATE_TEST_SUITE_P(Labels, TitleScreenLabel, testing::ValuesIn(labels),
                         [](const testing::TestParamInfo<Label>& param_info) {
                             // GoogleTest wants test names of letters and digits that are unique
                             // in the suite, so "byline, second row" becomes bylinesecondrow. Two
                             // labels that differ just in punctuation would clash.
                             std::string name;
                             for (const char* c = param_info.param.what; *c; ++c) {
                                 if (std::isalnum(byte_of(*c)))
                                     name += *c;
                             }
                             return name;
                         });

// Left of the drawing, only the labels and these pieces hold anything.
struct Area {
    const char* what;
    // Both ends are included.
    int first_row, last_row, first_column, last_column;
};
const Area left_pieces[] = {
    {"shaded bar", 1, 1, 1, 16},
    {"drip under the bar", 2, 2, 1, 1},
    {"block logo", 9, 13, 4, 17},
    {"ornament", 15, 21, 4, 9},
};

TEST(TitleScreenLayout, LeavesTheLeftSideBlankButForLabelsAndPieces) {
    // Index 0 is unused in both directions, so screen rows 1 to 23 and columns 1 to 37 serve as
    // indexes directly.
    bool used[picture_rows + 1][38] = {};
    for (const Label& label : labels) {
        for (std::size_t i = 0; i < label.text.size(); ++i) {
            const int column = label.column + static_cast<int>(i);
            // Keeps the arrow label's last character, in column 38, and the box labels from being
            // written past the end of the table.
            if (column < 38)
                used[label.row][column] = true;
        }
    }
    for (const Area& area : left_pieces) {
        bool anything = false;
        for (int r = area.first_row; r <= area.last_row; ++r) {
            for (int c = area.first_column; c <= area.last_column; ++c) {
                used[r][c] = true;
                // One filled cell is enough: a piece may have gaps, but may not be missing
                // altogether.
                anything |= !drawn().blank(r, c);
            }
        }
        EXPECT_TRUE(anything) << area.what << " is missing";
    }
    for (int r = 1; r <= picture_rows; ++r) {
        for (int c = 1; c < 38; ++c) {
            if (!used[r][c]) {
                EXPECT_TRUE(drawn().blank(r, c)) << "row " << r << " column " << c;
            }
        }
    }
}

TEST(TitleScreenLayout, PiecesHaveTheirShape) {
    const Drawing& d = drawn();
    // The bar runs the full sixteen cells; the drip hangs under its first.
    for (int c = 1; c <= 16; ++c)
        EXPECT_FALSE(d.blank(1, c)) << "bar, column " << c;
    // The upper half block, which touches the bar above it.
    EXPECT_EQ(d.at(2, 1).character, 0xDF);
    // The ornament narrows from six cells to one.
    auto width = [&](int row) {
        int n = 0;
        // Counts filled cells in the ornament's six columns, wherever they stand; gaps are not
        // told apart from edges.
        for (int c = 4; c <= 9; ++c)
            n += d.blank(row, c) ? 0 : 1;
        return n;
    };
    EXPECT_EQ(width(15), 6);
    EXPECT_EQ(width(21), 1);
    // Neighbouring rows may be equally wide, but none may be wider than the one above it.
    for (int r = 16; r <= 21; ++r)
        EXPECT_LE(width(r), width(r - 1)) << "ornament, row " << r;
}

TEST(TitleScreenLayout, ScientistFillsEveryRowBetweenColumns38And61) {
    const Drawing& d = drawn();
    for (int r = 1; r <= picture_rows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        bool figure = false;
        // The figure itself is looked for from column 41, so the box or the arrow cannot stand in
        // for it.
        for (int c = 41; c <= 61; ++c)
            figure |= !d.blank(r, c);
        EXPECT_TRUE(figure);
        for (int c = 38; c <= 40; ++c) {
            // In rows 16 to 20 the box may fill these columns; its three lines of text start in
            // column 39.
            const bool box_frame = r >= 16 && r <= 20;
            // The arrow label has 17 characters from column 22, so its '>' falls in column 38.
            const bool arrow_tip = r == 11 && c == 38;
            if (!box_frame && !arrow_tip) {
                EXPECT_TRUE(d.blank(r, c)) << "column " << c;
            }
        }
        for (int c = 62; c <= row_width; ++c)
            EXPECT_TRUE(d.blank(r, c)) << "column " << c;
    }
    for (int r = 16; r <= 20; ++r)
        EXPECT_FALSE(d.blank(r, 38)) << "box frame, row " << r;
}

TEST(TitleScreenLayout, ClearsWhatItDoesNotDrawAndEndsUnderThePicture) {
    const Drawing& d = drawn();
    const vpc::Cell clear{' ', cleared};
    for (int r = 1; r <= vpc::screen_rows; ++r) {
        // Covers the columns right of the picture in its rows and the full width of the rows below
        // it.
        for (int c = 1; c <= vpc::screen_columns; ++c) {
            if (r <= picture_rows && c <= row_width)
                continue;
            EXPECT_EQ(d.at(r, c), clear) << "row " << r << " column " << c;
        }
    }
    // The BIOS counts rows from 0, so 23 is the 24th line, the one just under the picture.
    EXPECT_EQ(d.bios.row(), picture_rows);
    EXPECT_EQ(d.bios.column(), 0);
    EXPECT_EQ(int{d.console.attribute()}, int{cleared});
}

// ---------------------------------------------------------------------------
// The picture, cell by cell, against title_cells.txt: the glyphs and colours
// of every cell written out apart from the screen text and its tools.

struct ExpectedRow {
    // Position i of the three strings together describes one cell.
    std::string glyphs, foregrounds, backgrounds;
};

// The rows of title_cells.txt, in order; a line out of its form is a
// failure of the test, not a row.
std::vector<ExpectedRow> expected_rows() {
    std::ifstream in(SKENZATRON_TITLE_CELLS);
    // A fatal assertion cannot be used in a function that returns a value. An unreadable file
    // gives no rows, and the caller's check of the count then stops the test.
    EXPECT_TRUE(in) << SKENZATRON_TITLE_CELLS;
    std::vector<ExpectedRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.starts_with("row ")) {
            // Rows must be numbered from 1 without gaps; a wrong number is reported, but the row
            // is still added.
            EXPECT_EQ(line, "row " + std::to_string(rows.size() + 1));
            rows.emplace_back();
            continue;
        }
        // A cell line is a letter, " |", 78 cells and "|", 82 characters in all. Requiring a row
        // before it keeps rows.back() below from being called on an empty vector.
        const bool framed = line.size() == 3 + row_width + 1 && line.substr(1, 2) == " |" &&
                            line.back() == '|' && !rows.empty();
        EXPECT_TRUE(framed) << line;
        if (!framed)
            continue;
        const std::string cells = line.substr(3, row_width);
        // A repeated letter overwrites the earlier line; a missing one leaves its string empty,
        // which the size checks in the test catch.
        switch (line[0]) {
        case 'g': rows.back().glyphs = cells; break;
        case 'f': rows.back().foregrounds = cells; break;
        case 'b': rows.back().backgrounds = cells; break;
        default: ADD_FAILURE() << line;
        }
    }
    return rows;
}

// These nine characters stand for block glyphs and so cannot stand for themselves; none of them is
// a label character, so no text on the screen needs them.
std::uint8_t code_of_glyph(char glyph) {
    switch (glyph) {
    case '#': return 0xDB;
    case '_': return 0xDC;
    case '^': return 0xDF;
    case '[': return 0xDD;
    case ']': return 0xDE;
    case '1': return 0xB0;
    case '2': return 0xB1;
    case '3': return 0xB2;
    case '*': return 0xFE;
    default: return byte_of(glyph);
    }
}

// The PC's colour 0-15 of a letter of title_cells.txt; -1 for none.
int colour_of(char letter) {
    // A letter's position is its colour number: 'k' is 0, 'r' is 4 and 'w' is 7, and the capitals
    // are the bright ones, so 'Y' is 14.
    constexpr std::string_view colours = "kbgcrmywKBGCRMYW";
    const std::size_t at = colours.find(letter);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

TEST(TitleScreenPicture, EveryCellHasItsGlyphAndColours) {
    const std::vector<ExpectedRow> rows = expected_rows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(picture_rows));
    int wrong = 0;
    for (int r = 1; r <= picture_rows; ++r) {
        const ExpectedRow& row = rows[static_cast<std::size_t>(r - 1)];
        // The sizes are checked before the loop below indexes the three strings.
        ASSERT_EQ(row.glyphs.size(), static_cast<std::size_t>(row_width)) << "row " << r;
        ASSERT_EQ(row.foregrounds.size(), static_cast<std::size_t>(row_width)) << "row " << r;
        ASSERT_EQ(row.backgrounds.size(), static_cast<std::size_t>(row_width)) << "row " << r;
        for (int c = 1; c <= row_width; ++c) {
            const std::size_t i = static_cast<std::size_t>(c - 1);
            const int foreground = colour_of(row.foregrounds[i]);
            const int background = colour_of(row.backgrounds[i]);
            ASSERT_GE(foreground, 0) << "row " << r << " column " << c;
            // Bit 7 of an attribute normally means blink, so a capital letter is refused as a
            // background.
            ASSERT_TRUE(background >= 0 && background < 8) << "row " << r << " column " << c;
            // For the box, 'k' on 'y' gives 6 << 4 | 0 = 0x60, the attribute its labels expect.
            const vpc::Cell want{code_of_glyph(row.glyphs[i]),
                                 static_cast<std::uint8_t>(background << 4 | foreground)};
            const vpc::Cell got = drawn().at(r, c);
            // Every differing cell is counted, but just the first 20 are described, so a shifted
            // picture does not flood the output.
            if (got != want && ++wrong <= 20) {
                ADD_FAILURE() << "row " << r << " column " << c << ": 0x" << std::hex
                              << int{got.character} << " in 0x" << int{got.attribute} << ", not 0x"
                              << int{want.character} << " in 0x" << int{want.attribute};
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "cells unlike title_cells.txt";
}

// The console hands the driver runs of at most 80 bytes, with every LF sent
// as CR LF, so sequences arrive cut in two; the picture must not change.
TEST(TitleScreenLayout, LooksTheSameWhenWrittenAsTheConsoleSendsIt) {
    std::vector<std::uint8_t> sent;
    for (std::uint8_t b : console_bytes()) {
        // The rows already end in CR LF, so the console receives CR CR LF; the second CR must
        // leave the cursor where it is.
        if (b == '\n')
            sent.push_back('\r');
        sent.push_back(b);
    }
    Drawing d;
    for (std::size_t at = 0; at < sent.size(); at += 80) {
        // The last piece is shorter when the length is not a multiple of 80.
        d.console.write(std::span(sent).subspan(at, std::min<std::size_t>(80, sent.size() - at)));
    }
    // Compares the whole page as raw values, so a difference in colour alone also counts, and
    // stops at the first one.
    for (std::size_t cell = 0; cell < vpc::page_cells; ++cell) {
        ASSERT_EQ(d.text.read(cell), drawn().text.read(cell)) << "cell " << cell;
    }
    EXPECT_EQ(d.bios.row(), picture_rows);
    EXPECT_EQ(d.bios.column(), 0);
}

} // namespace

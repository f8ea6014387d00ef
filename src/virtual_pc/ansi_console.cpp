/*
 * Runs console bytes one at a time through a four-state parser. Plain bytes go by way of
 * control_or_glyph to show, while bytes after ESC [ collect in csi_byte until a final byte hands
 * them to execute. The cursor is not stored here: each step reads it from the Bios object and sets
 * it there, and cells go to the TextMemory object. Rendition changes only set fields, which
 * attribute() combines into one byte when cells are next written or blanked.
 */
#include "virtual_pc/ansi_console.h"

#include "vga_colour/vga_colour.h"

#include <algorithm>

namespace vpc {

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr int tab_width = 8;
// A reassignment string longer than this is not one: give up on it.
constexpr int max_quoted_bytes = 128;

} // namespace

// Reverse swaps the colours before concealed copies the background over the foreground, so text
// that is both hides in the swapped background. Bold and blink are added afterwards and do not
// move with the swap: 7 on 0 reversed gives 0x70, with bold 0x78.
std::uint8_t AnsiConsole::attribute() const {
    std::uint8_t fg = foreground_;
    std::uint8_t bg = background_;
    if (reverse_) {
        std::swap(fg, bg);
    }
    if (concealed_) {
        fg = bg;
    }
    return static_cast<std::uint8_t>((blink_ ? 0x80 : 0) | (bg << 4) | (bold_ ? 0x08 : 0) | fg);
}

void AnsiConsole::write(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        write(byte);
    }
}

void AnsiConsole::write(std::uint8_t byte) {
    switch (state_) {
    case State::text:
        if (byte == esc) {
            state_ = State::escape;
        } else {
            control_or_glyph(byte);
        }
        return;
    case State::escape:
        if (byte == '[') {
            reset_sequence();
            state_ = State::csi;
            return;
        }
        // Not a sequence this driver knows: drop the ESC, keep the byte.
        state_ = State::text;
        // The state is already text, so this call goes one level deep at most. A second ESC starts
        // a new sequence here instead of being drawn.
        write(byte);
        return;
    case State::csi: csi_byte(byte); return;
    case State::quoted:
        // A quoted string belongs to a key reassignment, which screen text
        // is not allowed to do: skip it and the rest of its sequence.
        if (byte == '"') {
            state_ = State::csi;
            // Marks the sequence as not to be executed, while csi_byte still consumes it up to its
            // final byte.
            overflowed_ = true;
        } else if (++quoted_bytes_ > max_quoted_bytes) {
            state_ = State::text;
        }
        return;
    }
}

void AnsiConsole::reset_sequence() {
    parameters_.fill(0);
    parameter_count_ = 0;
    parameter_started_ = false;
    private_marker_ = false;
    overflowed_ = false;
}

void AnsiConsole::csi_byte(std::uint8_t byte) {
    if (byte >= '0' && byte <= '9') {
        if (parameter_count_ == 0) {
            parameter_count_ = 1;
        }
        // A count of max_parameters + 1 means surplus parameters are being read, whose digits must
        // not reach the array.
        if (parameter_count_ <= max_parameters) {
            int& value = parameters_[static_cast<std::size_t>(parameter_count_ - 1)];
            // Clamping at every digit keeps a long run from overflowing the int: 999 goes 9, 99,
            // then 255, and stays there.
            value = std::min(value * 10 + (byte - '0'), max_parameter_value);
        }
        parameter_started_ = true;
        return;
    }
    if (byte == ';') {
        // A leading ';' stands for an empty first parameter, so ";5" is stored as 0 and 5.
        if (parameter_count_ == 0) {
            parameter_count_ = 1;
        }
        if (parameter_count_ < max_parameters) {
            ++parameter_count_;
        } else {
            parameter_count_ = max_parameters + 1; // extra parameters are ignored
        }
        parameter_started_ = false;
        return;
    }
    if ((byte == '=' || byte == '?') && parameter_count_ == 0) {
        private_marker_ = true;
        return;
    }
    if (byte == '"') {
        state_ = State::quoted;
        quoted_bytes_ = 0;
        return;
    }
    if (byte >= 0x40 && byte <= 0x7E) {
        // Leaves the sequence before acting on it. It is counted even when it is not executed.
        state_ = State::text;
        ++sequences_;
        if (!overflowed_) {
            execute(byte);
        }
        return;
    }
    // Digits, ';' and '"' were taken above, so this also catches a '=' or '?' that comes after a
    // parameter has begun.
    if (byte >= 0x20 && byte <= 0x3F) {
        overflowed_ = true; // an intermediate this driver has no use for
        return;
    }
    // A control byte or a glyph cuts the sequence short; it is dropped and
    // the byte is taken as text.
    state_ = State::text;
    write(byte);
}

// An explicit 0 counts as left out: both ESC [ A and ESC [ 0 A move up one row. Callers to whom 0
// means something read parameters_ directly.
int AnsiConsole::parameter(int index, int fallback) const {
    if (index >= std::min(parameter_count_, max_parameters)) {
        return fallback;
    }
    const int value = parameters_[static_cast<std::size_t>(index)];
    return value == 0 ? fallback : value;
}

void AnsiConsole::execute(std::uint8_t final_byte) {
    if (private_marker_) {
        // Only line wrap (mode 7) is honoured; video mode changes are not
        // the console's to make.
        if (parameter(0, 0) == 7 && (final_byte == 'h' || final_byte == 'l')) {
            wrap_ = final_byte == 'h';
        }
        return;
    }
    const int row = bios_.row();
    const int column = bios_.column();
    switch (final_byte) {
    // Targets are passed on without limits applied here: from row 3, ESC [ 10 A asks set_cursor
    // for row -7.
    case 'A': bios_.set_cursor(row - parameter(0, 1), column); break;
    case 'B': bios_.set_cursor(row + parameter(0, 1), column); break;
    case 'C': bios_.set_cursor(row, column + parameter(0, 1)); break;
    case 'D': bios_.set_cursor(row, column - parameter(0, 1)); break;
    case 'H':
    case 'f': bios_.set_cursor(parameter(0, 1) - 1, parameter(1, 1) - 1); break;
    case 'J':
        // Only an explicit 2 clears; ESC [ J without a parameter does nothing.
        if (parameter_count_ >= 1 && parameters_[0] == 2) {
            clear_screen();
        }
        break;
    case 'K': erase_to_end_of_line(); break;
    case 'm': select_rendition(); break;
    case 's':
        saved_row_ = row;
        saved_column_ = column;
        break;
    case 'u': bios_.set_cursor(saved_row_, saved_column_); break;
    default: break; // device reports and key reassignment are not supported
    }
}

// Parameters apply from left to right, so a later 0 undoes earlier ones. At least one is always
// read: ESC [ m finds the 0 left by reset_sequence and resets, and "1;" ends in an empty second
// parameter that resets too.
void AnsiConsole::select_rendition() {
    const int count = std::max(1, std::min(parameter_count_, max_parameters));
    for (int i = 0; i < count; ++i) {
        const int p = parameters_[static_cast<std::size_t>(i)];
        if (p == 0) {
            foreground_ = 7;
            background_ = 0;
            bold_ = blink_ = reverse_ = concealed_ = false;
        } else if (p == 1) {
            bold_ = true;
        } else if (p == 5) {
            blink_ = true;
        } else if (p == 7) {
            reverse_ = true;
        } else if (p == 8) {
            concealed_ = true;
        } else if (p >= 30 && p <= 37) {
            // ANSI and the text attribute number the colours differently (red is 1 in ANSI, 4 in
            // the attribute), hence the conversion.
            foreground_ = vga::pc_of_ansi(p - 30);
        } else if (p >= 40 && p <= 47) {
            background_ = vga::pc_of_ansi(p - 40);
        }
        // 4 (underline) only shows on a monochrome adapter; anything else
        // is ignored.
    }
}

void AnsiConsole::control_or_glyph(std::uint8_t byte) {
    ++text_bytes_;
    switch (byte) {
    case '\r': bios_.set_cursor(bios_.row(), 0); return;
    case '\n': line_feed(); return;
    case 0x08: bios_.set_cursor(bios_.row(), bios_.column() - 1); return;
    case 0x07: ++bells_; return;
    case '\t': {
        // The next multiple of 8 strictly beyond the cursor: column 5 goes to 8, column 8 to 16.
        const int stop = (bios_.column() / tab_width + 1) * tab_width;
        while (bios_.column() < stop) {
            // Must be noted before show() moves the cursor. From column 72 on, the stop is 80,
            // which the cursor never reaches: it wraps to 0 or stays at 79, so without the break
            // the loop would not end.
            const bool last_column = bios_.column() == screen_columns - 1;
            show(' ');
            if (last_column) {
                break;
            }
        }
        return;
    }
    default: show(byte); return;
    }
}

// Wrapping happens as soon as the last column is filled, so a glyph at the bottom right scrolls
// the screen at once. With wrap off the cursor stays there and the next glyph overwrites it.
void AnsiConsole::show(std::uint8_t glyph) {
    text_.put(bios_.row(), bios_.column(), Cell{glyph, attribute()});
    if (bios_.column() < screen_columns - 1) {
        bios_.set_cursor(bios_.row(), bios_.column() + 1);
    } else if (wrap_) {
        bios_.set_cursor(bios_.row(), 0);
        line_feed();
    }
}

// Keeps the column; returning to column 0 is left to '\r' or to the wrap in show().
void AnsiConsole::line_feed() {
    if (bios_.row() == screen_rows - 1) {
        scroll_up();
    } else {
        bios_.set_cursor(bios_.row() + 1, bios_.column());
    }
}

void AnsiConsole::scroll_up() {
    ++scrolls_;
    // Going from the top down, each row is copied before it is overwritten. The cursor is left
    // where it is.
    for (int row = 1; row < screen_rows; ++row) {
        for (int column = 0; column < screen_columns; ++column) {
            text_.put(row - 1, column, text_.at(row, column));
        }
    }
    for (int column = 0; column < screen_columns; ++column) {
        // The new line takes the default attribute, whereas clearing and erasing use the current
        // one.
        text_.put(screen_rows - 1, column, Cell{' ', default_attribute});
    }
}

void AnsiConsole::clear_screen() {
    const Cell blank{' ', attribute()};
    for (int row = 0; row < screen_rows; ++row) {
        for (int column = 0; column < screen_columns; ++column) {
            text_.put(row, column, blank);
        }
    }
    bios_.set_cursor(0, 0);
}

// Blanks from the cursor's own cell onwards, without moving the cursor.
void AnsiConsole::erase_to_end_of_line() {
    const Cell blank{' ', attribute()};
    for (int column = bios_.column(); column < screen_columns; ++column) {
        text_.put(bios_.row(), column, blank);
    }
}

} // namespace vpc

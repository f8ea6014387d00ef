// The console device's ANSI escape-sequence driver: turns the bytes DOS
// writes to the console into cells of text memory and cursor moves.
//
// Sequences carried out (ESC [ parameters final), as a DOS ANSI driver
// does them: A B C D cursor up, down, forward, back (default 1); H and f
// cursor position (row;column from 1); 2J clear the screen and home;
// K erase to the end of the line; m rendition (0 reset, 1 bold, 5 blink,
// 7 reverse, 8 concealed, 30-37 and 40-47 colours in ANSI order); s and u
// save and restore the cursor; ?7h and ?7l line wrap on and off. Others,
// device reports and key reassignments, are read and ignored. Source: the
// ANSI X3.64 / ECMA-48 control functions as DOS's ANSI.SYS documents them.
// What each costs in time is charged by the DOS console (dos.cpp, measured
// in DOSBox 0.74).
#pragma once

#include "virtual_pc/bios.h"
#include "virtual_pc/text_memory.h"

#include <array>
#include <cstdint>
#include <span>

namespace vpc {

class AnsiConsole {
  public:
    static constexpr std::uint8_t default_attribute = 0x07;
    static constexpr int max_parameters = 16;
    static constexpr int max_parameter_value = 255;

    AnsiConsole(TextMemory& text, Bios& bios) : text_(text), bios_(bios) {}

    // Interprets a write. A sequence cut off at the end is carried over to
    // the next write.
    void write(std::span<const std::uint8_t> bytes);
    void write(std::uint8_t byte);

    // The attribute new text is written in.
    std::uint8_t attribute() const;
    std::uint64_t bells() const { return bells_; }
    // Bumped each time the screen scrolls up a line, so a viewer can follow.
    std::uint64_t scrolls() const { return scrolls_; }
    // Bytes taken as text (a character drawn, a control acted on) and
    // escape sequences ended, so far: what the driver's time goes on.
    std::uint64_t text_bytes() const { return text_bytes_; }
    std::uint64_t sequences() const { return sequences_; }

  private:
    enum class State { text, escape, csi, quoted };

    void show(std::uint8_t glyph);
    void control_or_glyph(std::uint8_t byte);
    void line_feed();
    void scroll_up();
    void clear_screen();
    void erase_to_end_of_line();
    void csi_byte(std::uint8_t byte);
    void execute(std::uint8_t final_byte);
    void select_rendition();
    int parameter(int index, int fallback) const;
    void reset_sequence();

    TextMemory& text_;
    Bios& bios_;

    State state_ = State::text;
    std::array<int, max_parameters> parameters_{};
    int parameter_count_ = 0;
    bool parameter_started_ = false;
    bool private_marker_ = false; // '=' or '?' after the bracket
    bool overflowed_ = false;
    int quoted_bytes_ = 0;

    // Rendition kept by meaning, so reverse and concealed can be undone.
    std::uint8_t foreground_ = 7;
    std::uint8_t background_ = 0;
    bool bold_ = false;
    bool blink_ = false;
    bool reverse_ = false;
    bool concealed_ = false;

    bool wrap_ = true;
    int saved_row_ = 0;
    int saved_column_ = 0;
    std::uint64_t bells_ = 0;
    std::uint64_t scrolls_ = 0;
    std::uint64_t text_bytes_ = 0;
    std::uint64_t sequences_ = 0;
};

} // namespace vpc

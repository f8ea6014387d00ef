// The BIOS keyboard buffer and the keys on their way into it.
//
// The BIOS keeps keystrokes as words (character code low, scan code high)
// in a 16-word ring at 0040:001E, head and tail at 0040:001A and 001C; one
// word always stays free, so it holds 15 and a 16th is dropped with a beep.
// Scan codes are those of the US keyboard, set 1 (the DOS interrupt list,
// int 16h). DOS function 07h returns an extended key as 00h, then its scan
// code on the next call.
#pragma once

#include "virtual_pc/clock.h"

#include <cstdint>
#include <deque>
#include <optional>

namespace vpc {

// One keystroke as the BIOS stores it: the character code, and the scan
// code. Function and arrow keys have character code 0.
struct Keystroke {
    std::uint8_t character;
    std::uint8_t scan;
    friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

namespace keys {
inline constexpr Keystroke enter{0x0D, 0x1C};
inline constexpr Keystroke escape{0x1B, 0x01};
inline constexpr Keystroke backspace{0x08, 0x0E};
inline constexpr Keystroke tab{0x09, 0x0F};
inline constexpr Keystroke ctrl_c{0x03, 0x2E};
inline constexpr Keystroke up{0x00, 0x48};
inline constexpr Keystroke down{0x00, 0x50};
inline constexpr Keystroke left{0x00, 0x4B};
inline constexpr Keystroke right{0x00, 0x4D};
inline constexpr Keystroke f1{0x00, 0x3B};
// A plain character with the scan code of the US layout where it has one.
Keystroke character(std::uint8_t code);
} // namespace keys

class Keyboard {
  public:
    // The BIOS ring holds 16 words, one always free: 15 keystrokes.
    static constexpr std::size_t capacity = 15;

    // A key pressed at `at`; it reaches the buffer once the clock gets there.
    void press(Keystroke key, Nanos at);
    // Moves every key pressed by `now` into the buffer; a full buffer drops
    // the key (the BIOS beeps).
    void arrive(Nanos now);

    bool empty() const { return buffer_.empty(); }
    std::optional<Keystroke> peek() const;
    Keystroke take();
    // When the next key not yet in the buffer will arrive.
    std::optional<Nanos> next_arrival() const;
    std::size_t dropped() const { return dropped_; }

  private:
    struct Pending {
        Nanos at;
        Keystroke key;
    };
    std::deque<Pending> pending_;
    std::deque<Keystroke> buffer_;
    std::size_t dropped_ = 0;
};

} // namespace vpc

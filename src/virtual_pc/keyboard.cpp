/*
 * Holds timed key presses until they are due, then queues them for the program. A press is filed
 * by time in pending_, arrive moves the due ones into the bounded buffer_, and peek and take work
 * on the front of that. Nothing moves by itself: a due key stays invisible until arrive is called
 * with a late enough time.
 */
#include "virtual_pc/keyboard.h"

#include <algorithm>
#include <array>

namespace vpc {

namespace keys {

Keystroke character(std::uint8_t code) {
    // Scan codes of the letter and digit rows of a US keyboard.
    constexpr std::array<std::uint8_t, 26> letters = {
        0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
        0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    // Both cases of a letter come from the same key, so 'b' and 'B' both give scan code 0x30.
    if (code >= 'a' && code <= 'z') {
        return {code, letters[static_cast<std::size_t>(code - 'a')]};
    }
    if (code >= 'A' && code <= 'Z') {
        return {code, letters[static_cast<std::size_t>(code - 'A')]};
    }
    if (code >= 1 && code <= 26) {
        return {code, letters[static_cast<std::size_t>(code - 1)]}; // Ctrl-letter
    }
    if (code >= '1' && code <= '9') {
        return {code, static_cast<std::uint8_t>(0x02 + code - '1')};
    }
    switch (code) {
    case '0': return {code, 0x0B};
    case ' ': return {code, 0x39};
    case 0x0D: return enter;
    case 0x1B: return escape;
    default: return {code, 0x00};
    }
}

} // namespace keys

void Keyboard::press(Keystroke key, Nanos at) {
    // upper_bound finds the place after equal times, so keys pressed at the same moment keep their
    // call order.
    const auto later = std::upper_bound(pending_.begin(), pending_.end(), at,
                                        [](Nanos t, const Pending& p) { return t < p.at; });
    pending_.insert(later, Pending{at, key});
}

void Keyboard::arrive(Nanos now) {
    while (!pending_.empty() && pending_.front().at <= now) {
        if (buffer_.size() < capacity) {
            buffer_.push_back(pending_.front().key);
        } else {
            ++dropped_;
        }
        pending_.pop_front();
    }
}

std::optional<Keystroke> Keyboard::peek() const {
    if (buffer_.empty()) {
        return std::nullopt;
    }
    return buffer_.front();
}

// The buffer must hold a key: front and pop_front on an empty deque are undefined, so ask empty or
// peek first.
Keystroke Keyboard::take() {
    const Keystroke key = buffer_.front();
    buffer_.pop_front();
    return key;
}

std::optional<Nanos> Keyboard::next_arrival() const {
    if (pending_.empty()) {
        return std::nullopt;
    }
    return pending_.front().at;
}

} // namespace vpc

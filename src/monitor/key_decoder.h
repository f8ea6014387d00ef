// What a person types at the terminal, as the keystrokes a PC keyboard gives:
// character code and scan code, with 0 as the character of extended keys.
#pragma once

#include "terminal/input_tokens.h"
#include "terminal/replies.h"
#include "virtual_pc/keyboard.h"

#include <span>
#include <variant>
#include <vector>

namespace monitor {

using terminal::Nanos;
using terminal::Reply;
using terminal::Token;

// The keystrokes one token stands for (none for sequences that are not
// keys). UTF-8 is put together by InputDecoder, not here.
std::vector<vpc::Keystroke> keys_of(const Token& token);

using InputEvent = std::variant<vpc::Keystroke, Reply>;

// Bytes from the terminal in, keystrokes and replies out.
class InputDecoder {
  public:
    void feed(std::span<const std::uint8_t> bytes, Nanos now, std::vector<InputEvent>& out);
    void expire(Nanos now, std::vector<InputEvent>& out);
    std::optional<Nanos> deadline() const { return tokens_.deadline(); }
    // While set, CSI row;column R is a cursor position report.
    void set_cursor_report_expected(bool expected) { cursor_report_expected_ = expected; }
    // Until `until` replies may still come (see CapabilityProbe::
    // replies_expected_until): an Esc waits longer for the rest of its
    // sequence, so a reply split by a slow link is not taken for keys.
    void set_replies_expected_until(Nanos until) { tokens_.set_reply_window(until); }

  private:
    void take(const std::vector<Token>& tokens, std::vector<InputEvent>& out);
    void utf8_byte(std::uint8_t byte, std::vector<InputEvent>& out);

    terminal::InputTokenizer tokens_;
    bool cursor_report_expected_ = false;
    char32_t utf8_value_ = 0;
    int utf8_left_ = 0;
};

} // namespace monitor

/*
 * Turns the bytes a terminal sends into PC keystrokes, each a character code with a scan code, and
 * into parsed terminal replies. feed() and expire() both gather tokens from tokens_ and hand them
 * to take(), which puts events in `out` in order of arrival. There, high bytes go to the UTF-8
 * assembly, and other tokens are tried as replies before keys_of() reads them as keys by their
 * kind. An unfinished character and the expectation of a cursor report live in the decoder between
 * calls, so input may be split anywhere and must be fed in order.
 */
#include "monitor/key_decoder.h"

#include "vga/cp437.h"

#include <array>
#include <charconv>

namespace monitor {

using namespace terminal;

namespace {

using vpc::Keystroke;

// Character code 0 tells a PC program that the key has no character and must be known by its scan
// code.
constexpr Keystroke extended(std::uint8_t scan) { return {0x00, scan}; }

// Scan codes of a key alone, with Shift, with Ctrl and with Alt.
struct ExtendedKey {
    std::uint8_t plain;
    std::uint8_t shift;
    std::uint8_t ctrl;
    std::uint8_t alt;
};

// The cursor and editing keys have the same code with Shift as alone, so Shift-Up arrives as Up;
// the function keys have Shift codes of their own.
constexpr ExtendedKey key_up{0x48, 0x48, 0x8D, 0x98};
constexpr ExtendedKey key_down{0x50, 0x50, 0x91, 0xA0};
constexpr ExtendedKey key_right{0x4D, 0x4D, 0x74, 0x9D};
constexpr ExtendedKey key_left{0x4B, 0x4B, 0x73, 0x9B};
constexpr ExtendedKey key_home{0x47, 0x47, 0x77, 0x97};
constexpr ExtendedKey key_end{0x4F, 0x4F, 0x75, 0x9F};
constexpr ExtendedKey key_insert{0x52, 0x52, 0x92, 0xA2};
constexpr ExtendedKey key_delete{0x53, 0x53, 0x93, 0xA3};
constexpr ExtendedKey key_page_up{0x49, 0x49, 0x84, 0x99};
constexpr ExtendedKey key_page_down{0x51, 0x51, 0x76, 0xA1};
constexpr ExtendedKey function_key(int n) {
    if (n == 11) {
        return {0x85, 0x87, 0x89, 0x8B};
    }
    if (n == 12) {
        return {0x86, 0x88, 0x8A, 0x8C};
    }
    // F1 to F10 have consecutive codes in each of the four columns: F5 gives 0x3F, 0x58, 0x62 and
    // 0x6C. F11 and F12 lie outside these runs; n must be from 1 to 12.
    const auto i = static_cast<std::uint8_t>(n - 1);
    return {static_cast<std::uint8_t>(0x3B + i), static_cast<std::uint8_t>(0x54 + i),
            static_cast<std::uint8_t>(0x5E + i), static_cast<std::uint8_t>(0x68 + i)};
}

// xterm's modifier parameter: 1 + Shift 1, Alt 2, Ctrl 4 (Meta 8 as Alt).
Keystroke with_modifier(ExtendedKey key, int modifier) {
    // A parameter of 0 or 1 means no modifier. A keystroke has room for one code only, so Alt goes
    // before Ctrl and Ctrl before Shift: 6 gives bits 5, Shift and Ctrl, and the Ctrl code is
    // used.
    const int bits = modifier > 1 ? modifier - 1 : 0;
    if ((bits & 0x0A) != 0) {
        return extended(key.alt);
    }
    if ((bits & 0x04) != 0) {
        return extended(key.ctrl);
    }
    if ((bits & 0x01) != 0) {
        return extended(key.shift);
    }
    return extended(key.plain);
}

// Splits at semicolons and returns at least one value even for empty text, which lets callers read
// values[0] unchecked. An empty field counts as 0, so ";5" gives 0 and 5.
std::vector<int> parameters(std::string_view text) {
    std::vector<int> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        int value = 0;
        const std::string_view part = text.substr(start, end - start);
        // A field over five characters is left at 0, which keeps the numbers small whatever the
        // length of the input.
        if (part.size() <= 5) {
            std::from_chars(part.data(), part.data() + part.size(), value);
        }
        values.push_back(value);
        // After the last field this passes the text's size and ends the loop; a trailing semicolon
        // leaves start equal to the size, giving one more empty field.
        start = end + 1;
    }
    return values;
}

// These final letters serve both CSI and SS3 sequences, so both decoders look them up here.
std::optional<ExtendedKey> letter_key(std::uint8_t final_byte) {
    switch (final_byte) {
    case 'A': return key_up;
    case 'B': return key_down;
    case 'C': return key_right;
    case 'D': return key_left;
    case 'H': return key_home;
    case 'F': return key_end;
    case 'P': return function_key(1);
    case 'Q': return function_key(2);
    case 'R': return function_key(3);
    case 'S': return function_key(4);
    default: return std::nullopt;
    }
}

// The numbering skips 16 and 22, hence the two offsets: 15 is F5, 17 is F6 and 21 is F10. Home and
// End each have two codes, as terminals differ.
std::optional<ExtendedKey> tilde_key(int code) {
    switch (code) {
    case 1:
    case 7: return key_home;
    case 2: return key_insert;
    case 3: return key_delete;
    case 4:
    case 8: return key_end;
    case 5: return key_page_up;
    case 6: return key_page_down;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return function_key(code - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return function_key(code - 11);
    case 23: return function_key(11);
    case 24: return function_key(12);
    default: return std::nullopt;
    }
}

// A plain byte, as the PC keyboard gives it.
Keystroke byte_key(std::uint8_t byte) {
    switch (byte) {
    // Terminals send either byte for the Backspace key, so both become the same keystroke.
    case 0x7F:
    case 0x08: return vpc::keys::backspace;
    case 0x0D: return vpc::keys::enter;
    case 0x0A: return {0x0A, 0x1C}; // Ctrl-Enter
    case 0x09: return vpc::keys::tab;
    case 0x00: return {0x00, 0x03}; // Ctrl-2
    // Ctrl with \, ], 6 and - on a US keyboard: the control code, paired with the scan code of the
    // key that makes it.
    case 0x1C: return {0x1C, 0x2B};
    case 0x1D: return {0x1D, 0x1B};
    case 0x1E: return {0x1E, 0x07};
    case 0x1F: return {0x1F, 0x0C};
    default: return vpc::keys::character(byte);
    }
}

std::optional<Keystroke> alt_key(std::uint8_t byte) {
    const Keystroke plain = vpc::keys::character(byte);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
        // Only the scan code is kept, so Alt-a and Alt-A are the same key.
        return extended(plain.scan);
    }
    if (byte >= '1' && byte <= '9') {
        // The digit row runs on from '1' at 0x78 to '9' at 0x80, and '0' follows at 0x81 because
        // it is the key after 9.
        return extended(static_cast<std::uint8_t>(0x78 + byte - '1'));
    }
    switch (byte) {
    case '0': return extended(0x81);
    case '-': return extended(0x82);
    case '=': return extended(0x83);
    case '[': return extended(0x1A);
    case ']': return extended(0x1B);
    case ';': return extended(0x27);
    case '\'': return extended(0x28);
    case '`': return extended(0x29);
    case '\\': return extended(0x2B);
    case ',': return extended(0x33);
    case '.': return extended(0x34);
    case '/': return extended(0x35);
    case 0x7F:
    case 0x08: return extended(0x0E);
    case 0x0D: return extended(0x1C);
    case 0x09: return extended(0xA5);
    default: return std::nullopt;
    }
}

std::vector<Keystroke> csi_keys(const Token& token) {
    if (token.intermediates == "[") { // the Linux console's F1-F5
        if (token.byte >= 'A' && token.byte <= 'E') {
            return {extended(function_key(token.byte - 'A' + 1).plain)};
        }
        return {};
    }
    // Sequences with a private marker are not keys. Without this test the marker would parse as 0,
    // and "?1;5" ending in A would pass for Ctrl-Up.
    if (!token.intermediates.empty() || token.params.starts_with('?') ||
        token.params.starts_with('>') || token.params.starts_with('<')) {
        return {};
    }
    const std::vector<int> values = parameters(token.params);
    // The modifier is the second parameter: "3;5~" is Delete with 5, which is Ctrl, giving scan
    // code 0x93.
    const int modifier = values.size() >= 2 ? values[1] : 1;
    if (token.byte == '~') {
        if (const std::optional<ExtendedKey> key = tilde_key(values[0])) {
            return {with_modifier(*key, modifier)};
        }
        return {};
    }
    if (token.byte == 'Z') {
        return {extended(0x0F)}; // Shift-Tab
    }
    // A letter key has 1 or nothing as its first parameter. A larger number is something else: a
    // cursor report such as "24;80R" that was not taken as a reply must not become F3.
    if (values[0] > 1) {
        return {};
    }
    if (const std::optional<ExtendedKey> key = letter_key(token.byte)) {
        return {with_modifier(*key, modifier)};
    }
    return {};
}

std::vector<Keystroke> ss3_keys(const Token& token) {
    // Here the modifier is the first parameter, not the second as in CSI: a 5 before P is Ctrl-F1.
    const int modifier = token.params.empty() ? 1 : parameters(token.params)[0];
    if (const std::optional<ExtendedKey> key = letter_key(token.byte)) {
        return {with_modifier(*key, modifier)};
    }
    // The keypad in application mode.
    if (token.byte == 'M') {
        return {vpc::keys::enter};
    }
    // The letters p to y stand for the digits 0 to 9 in order, so 's' gives '3'.
    if (token.byte >= 'p' && token.byte <= 'y') {
        return {vpc::keys::character(static_cast<std::uint8_t>('0' + token.byte - 'p'))};
    }
    switch (token.byte) {
    // The operators carry the keypad's own scan codes, by which a program can tell the keypad's
    // plus from the one in the main block.
    case 'j': return {{'*', 0x37}};
    case 'k': return {{'+', 0x4E}};
    case 'm': return {{'-', 0x4A}};
    case 'n': return {{'.', 0x53}};
    case 'o': return {{'/', 0x35}};
    default: return {};
    }
}

} // namespace

std::vector<Keystroke> keys_of(const Token& token) {
    switch (token.kind) {
    case Token::Kind::byte: return {byte_key(token.byte)};
    case Token::Kind::lone_escape: return {vpc::keys::escape};
    case Token::Kind::escaped:
        if (const std::optional<Keystroke> key = alt_key(token.byte)) {
            return {*key};
        }
        // No Alt code exists for this byte, so Escape and the byte are given as two keys and
        // neither is lost.
        return {vpc::keys::escape, byte_key(token.byte)};
    case Token::Kind::csi: return csi_keys(token);
    case Token::Kind::ss3: return ss3_keys(token);
    case Token::Kind::osc:
    case Token::Kind::dcs: return {};
    }
    return {};
}

void InputDecoder::utf8_byte(std::uint8_t byte, std::vector<InputEvent>& out) {
    // utf8_left_ counts the continuation bytes still due, each adding six bits. For C3 A9 the lead
    // leaves 3, and (3 << 6) | 0x29 is 0xE9, e acute, which code page 437 has at 0x82.
    if (utf8_left_ > 0 && (byte & 0xC0) == 0x80) {
        utf8_value_ = (utf8_value_ << 6) | (byte & 0x3Fu);
        if (--utf8_left_ == 0) {
            // Characters the code page lacks are dropped. So are codes below 0x80, where a graphic
            // symbol's code would be mistaken for a control key.
            if (const std::optional<std::uint8_t> code = vga::cp437_from_unicode(utf8_value_);
                code && *code >= 0x80) {
                out.emplace_back(vpc::keys::character(*code));
            }
        }
        return;
    }
    // A lead byte, or a stray one that is dropped.
    utf8_left_ = 0;
    // A new lead byte abandons an unfinished character. Continuation bytes with nothing due, and
    // bytes from 0xF8 up, match no pattern and leave the count at 0.
    if ((byte & 0xE0) == 0xC0) {
        utf8_value_ = byte & 0x1Fu;
        utf8_left_ = 1;
    } else if ((byte & 0xF0) == 0xE0) {
        utf8_value_ = byte & 0x0Fu;
        utf8_left_ = 2;
    } else if ((byte & 0xF8) == 0xF0) {
        utf8_value_ = byte & 0x07u;
        utf8_left_ = 3;
    }
}

void InputDecoder::take(const std::vector<Token>& tokens, std::vector<InputEvent>& out) {
    for (const Token& token : tokens) {
        if (token.kind == Token::Kind::byte && token.byte >= 0x80) {
            utf8_byte(token.byte, out);
            continue;
        }
        // Any other token breaks off an unfinished character, so that a later continuation byte
        // cannot complete it.
        utf8_left_ = 0;
        // Replies come before keys because the forms overlap: CSI 1;5 R can be a cursor report or
        // Ctrl-F3, and the flag tells parse_reply() whether a report is awaited.
        if (std::optional<Reply> reply = parse_reply(token, cursor_report_expected_)) {
            if (std::holds_alternative<CursorPositionReply>(*reply)) {
                // One report ends the expectation, so the next sequence of that form is no longer
                // awaited as a report.
                cursor_report_expected_ = false;
            }
            out.emplace_back(std::move(*reply));
            continue;
        }
        for (const vpc::Keystroke key : keys_of(token)) {
            out.emplace_back(key);
        }
    }
}

void InputDecoder::feed(std::span<const std::uint8_t> bytes, Nanos now,
                        std::vector<InputEvent>& out) {
    std::vector<Token> tokens;
    for (const std::uint8_t byte : bytes) {
        // The whole buffer shares one arrival time; the tokenizer keeps a sequence cut off at its
        // end for the next call.
        tokens_.feed(byte, now, tokens);
    }
    take(tokens, out);
}

void InputDecoder::expire(Nanos now, std::vector<InputEvent>& out) {
    std::vector<Token> tokens;
    // No new byte is needed here: the tokens that fall due with time alone take the same path as
    // those from feed().
    tokens_.expire(now, tokens);
    take(tokens, out);
}

} // namespace monitor

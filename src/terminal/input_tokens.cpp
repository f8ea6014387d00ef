/*
 * Turns the bytes a terminal sends into tokens with a state machine that holds at most one
 * unfinished sequence. feed() moves it on by one byte and expire() settles by time what no byte
 * has settled; both append to the caller's vector, which gains at most two tokens from one feed().
 * The sequence lives in token_, overflowed_ and state_, which are back to empty whenever it ends.
 * deadline() tells the caller when expire() is due, and feed() checks the same limit itself before
 * it takes a byte.
 */
#include "terminal/input_tokens.h"

namespace terminal {

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t bel = 0x07;
constexpr std::uint8_t can = 0x18;
constexpr std::uint8_t sub = 0x1A;

bool is_parameter(std::uint8_t b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }
bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// What may follow ESC to begin a CSI, SS3 or string.
bool introduces_sequence(std::uint8_t b) {
    // Keep this in step with the cases of State::escape in feed(). After an ESC inside a string, a
    // byte missing here would count as a key behind a finished string instead of starting a
    // sequence.
    return b == '[' || b == 'O' || b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X';
}

} // namespace

// Used for the ESC alone: later states are set by assigning state_, so began_ stays at the time of
// the ESC for the whole sequence.
void InputTokenizer::start(State state, Nanos now) {
    state_ = state;
    last_byte_ = now;
    began_ = now;
}

bool InputTokenizer::only_a_reply() const {
    switch (state_) {
    case State::string:
    case State::string_escape: return true;
    // A CSI moves to the long limit as soon as its first parameter byte is read; until then it may
    // still be Alt and "[".
    case State::csi: return token_.params.starts_with('?') || token_.params.starts_with('>');
    default: return false;
    }
}

Nanos InputTokenizer::timeout() const {
    if (only_a_reply()) {
        return began_ + string_timeout;
    }
    // Counted from the last byte, so a slow sequence lives on while its bytes keep coming. The
    // time of its ESC picks the limit: 300 ms between bytes if it came before reply_window_, else
    // 50 ms.
    return last_byte_ + (began_ < reply_window_ ? reply_escape_timeout : escape_timeout);
}

// Takes the token by value because callers pass token_ itself, which must be moved out before it
// is cleared here. An overflowed sequence ends in the same way but yields no token.
void InputTokenizer::finish(Token token, std::vector<Token>& out) {
    if (!overflowed_) {
        out.push_back(std::move(token));
    }
    overflowed_ = false;
    token_ = {};
    state_ = State::ground;
}

void InputTokenizer::ground_byte(std::uint8_t byte, Nanos now, std::vector<Token>& out) {
    if (byte == esc) {
        token_ = {};
        overflowed_ = false;
        start(State::escape, now);
        return;
    }
    out.push_back({Token::Kind::byte, byte, {}, {}});
}

void InputTokenizer::feed(std::uint8_t byte, Nanos now, std::vector<Token>& out) {
    // A sequence that should long have ended did: what came before stands
    // alone.
    if (state_ != State::ground && now > timeout()) {
        // Passing the limit itself is enough for expire() to act. With a 50 ms limit, a "[" that
        // comes 50 ms after ESC still joins it; at 51 ms the ESC becomes a lone_escape and "[" a
        // plain byte.
        expire(timeout(), out);
    }
    last_byte_ = now;
    switch (state_) {
    case State::ground: ground_byte(byte, now, out); return;
    case State::escape:
        switch (byte) {
        case '[':
            token_.kind = Token::Kind::csi;
            state_ = State::csi;
            return;
        case 'O':
            token_.kind = Token::Kind::ss3;
            state_ = State::ss3;
            return;
        case ']':
            token_.kind = Token::Kind::osc;
            state_ = State::string;
            return;
        case 'P':
            token_.kind = Token::Kind::dcs;
            state_ = State::string;
            return;
        case '_':
        case '^':
        case 'X':
            // Strings nobody asked for: read and dropped.
            token_.kind = Token::Kind::osc;
            // Set from the start so that finish() drops the string however short it is.
            overflowed_ = true;
            state_ = State::string;
            return;
        case esc:
            // The first ESC can no longer begin anything, so it is a key; the second may, and gets
            // its own start time.
            out.push_back({Token::Kind::lone_escape, esc, {}, {}});
            start(State::escape, now);
            return;
        default: finish({Token::Kind::escaped, byte, {}, {}}, out); return;
        }
    case State::csi:
        // Must come before the test for a final byte, since "[" is in that range and would end the
        // sequence. ESC [ [ A becomes a csi token with "[" as its intermediates and "A" as its
        // byte.
        if (byte == '[' && token_.params.empty() && token_.intermediates.empty()) {
            state_ = State::linux_function_key;
            return;
        }
        // A parameter byte after an intermediate one is malformed: it matches none of the tests
        // here and breaks the sequence off.
        if (is_parameter(byte) && token_.intermediates.empty()) {
            if (token_.params.size() < max_params) {
                token_.params += static_cast<char>(byte);
            } else {
                overflowed_ = true;
            }
            return;
        }
        if (is_intermediate(byte)) {
            if (token_.intermediates.size() < 4) {
                token_.intermediates += static_cast<char>(byte);
            } else {
                overflowed_ = true;
            }
            return;
        }
        if (is_final(byte)) {
            token_.byte = byte;
            finish(std::move(token_), out);
            return;
        }
        // Anything else breaks the sequence off; the byte counts on its own.
        overflowed_ = false;
        token_ = {};
        state_ = State::ground;
        ground_byte(byte, now, out);
        return;
    case State::linux_function_key:
        if (is_final(byte)) {
            token_.intermediates.assign(1, '[');
            token_.byte = byte;
            finish(std::move(token_), out);
            return;
        }
        token_ = {};
        state_ = State::ground;
        ground_byte(byte, now, out);
        return;
    case State::ss3:
        // ESC O 5 P gives params "5" and byte "P". A fifth parameter byte breaks the sequence off
        // and counts as a plain byte.
        if (is_parameter(byte) && token_.params.size() < 4) {
            token_.params += static_cast<char>(byte);
            return;
        }
        if (is_final(byte)) {
            token_.byte = byte;
            finish(std::move(token_), out);
            return;
        }
        token_ = {};
        state_ = State::ground;
        ground_byte(byte, now, out);
        return;
    case State::string:
        if (byte == bel) {
            token_.end = StringEnd::bel;
            finish(std::move(token_), out);
            return;
        }
        if (byte == esc) {
            state_ = State::string_escape;
            return;
        }
        // CAN and SUB cancel the string: neither it nor the cancelling byte yields a token.
        if (byte == can || byte == sub) {
            token_ = {};
            overflowed_ = false;
            state_ = State::ground;
            return;
        }
        if (token_.params.size() < max_payload) {
            token_.params += static_cast<char>(byte);
        } else {
            overflowed_ = true;
        }
        return;
    case State::string_escape:
        if (byte == '\\') {
            token_.end = StringEnd::st;
            finish(std::move(token_), out);
            return;
        }
        if (introduces_sequence(byte)) {
            // A new sequence began before this one ended: this one is dropped.
            token_ = {};
            overflowed_ = false;
            start(State::escape, now);
            // The state is now escape and last_byte_ is now, so this goes one level deep and takes
            // the byte as the introducer.
            feed(byte, now, out);
            return;
        }
        // A bare ESC ended the string (rxvt-unicode's colour replies): it is
        // the terminator, not a key; the next ESC starts the next sequence.
        token_.end = StringEnd::bare_escape;
        finish(std::move(token_), out);
        if (byte == esc) {
            start(State::escape, now);
        } else {
            ground_byte(byte, now, out);
        }
        return;
    }
}

void InputTokenizer::expire(Nanos now, std::vector<Token>& out) {
    if (state_ == State::ground || now < timeout()) {
        return;
    }
    switch (state_) {
    case State::string_escape:
        // Nothing came after the ESC: it ended the string.
        if (!overflowed_) {
            token_.end = StringEnd::bare_escape;
            out.push_back(std::move(token_));
        }
        break;
    case State::escape: out.push_back({Token::Kind::lone_escape, esc, {}, {}}); break;
    case State::csi:
        // ESC [ with nothing after it is Alt and "[". Once a parameter or intermediate byte was
        // read it is a cut-off sequence and yields nothing; SS3 below works alike with "O".
        if (token_.params.empty() && token_.intermediates.empty()) {
            out.push_back({Token::Kind::escaped, '[', {}, {}});
        }
        break;
    case State::ss3:
        if (token_.params.empty()) {
            out.push_back({Token::Kind::escaped, 'O', {}, {}});
        }
        break;
    default: break; // a cut-off sequence is dropped
    }
    token_ = {};
    overflowed_ = false;
    state_ = State::ground;
}

std::optional<Nanos> InputTokenizer::deadline() const {
    if (state_ == State::ground) {
        return std::nullopt;
    }
    return timeout();
}

} // namespace terminal

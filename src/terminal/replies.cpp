/*
 * Turns tokens already cut from the terminal's input into typed replies, and converts colours
 * between text and 16-bit components. parse_reply picks a parser by the token's kind, and that
 * parser picks the reply by prefix, final byte or leading code, then checks the fields through
 * numbers, component or parse_colour_text. A helper that fails gives an empty optional and its
 * caller passes that on, so one bad field rejects the whole reply. Nothing is remembered between
 * calls: whether a cursor report is awaited has to come from the caller.
 */
#include "terminal/replies.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

namespace terminal {

namespace {

// Decimal parameters separated by ';'; empty ones are 0. Nothing else.
std::optional<std::vector<int>> numbers(std::string_view text) {
    // The result is never an empty vector: "" gives {0} and "5;" gives {5, 0}. A caller that must
    // tell a missing number from 0 has to look at the text itself.
    std::vector<int> values;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        int value = 0;
        if (!part.empty()) {
            // Five digits at most keep each value within 99999, so from_chars cannot overflow. It
            // would accept a minus sign, hence the check for one; callers test only upper bounds
            // where 0 is allowed.
            if (part.size() > 5 || part.front() == '-') {
                return std::nullopt;
            }
            const auto [ptr, error] =
                std::from_chars(part.data(), part.data() + part.size(), value);
            // Stopping short of the end means a stray character, as in "12x", and rejects the
            // whole list.
            if (error != std::errc{} || ptr != part.data() + part.size()) {
                return std::nullopt;
            }
        }
        values.push_back(value);
        if (end == text.size()) {
            return values;
        }
        start = end + 1;
    }
}

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

// One to four hex digits, scaled to 16 bits.
std::optional<std::uint16_t> component(std::string_view digits) {
    if (digits.empty() || digits.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        const std::optional<int> d = hex_digit(c);
        if (!d) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(*d);
    }
    // The largest value that many digits can hold, so full scale maps to full scale: "f" gives
    // 65535 and "8" gives (8 * 65535 + 7) / 15 = 34952, or 0x8888. Adding max / 2 rounds to
    // nearest. With four digits the sum peaks at 4294868992, which still fits 32 unsigned bits.
    const unsigned max = (1u << (4 * digits.size())) - 1;
    return static_cast<std::uint16_t>((value * 65535u + max / 2) / max);
}

// Takes "10;colour", "11;colour" or "4;index;colour". The colour must parse, so a question echoed
// back with "?" in its place is no reply.
std::optional<Reply> parse_osc(std::string_view payload, StringEnd end) {
    const auto first = payload.find(';');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view code = payload.substr(0, first);
    std::string_view rest = payload.substr(first + 1);
    int which = 0;
    if (code == "10") {
        which = ColourReply::foreground;
    } else if (code == "11") {
        which = ColourReply::background;
    } else if (code == "4") {
        const auto second = rest.find(';');
        if (second == std::string_view::npos) {
            return std::nullopt;
        }
        const std::optional<std::vector<int>> index = numbers(rest.substr(0, second));
        // numbers reads empty text as 0, so an absent index is refused here rather than taken for
        // entry 0. The limit of 255 also keeps an index apart from the foreground and background
        // values, 256 and 257.
        if (!index || index->size() != 1 || rest.substr(0, second).empty() || (*index)[0] > 255) {
            return std::nullopt;
        }
        which = (*index)[0];
        rest = rest.substr(second + 1);
    } else {
        return std::nullopt;
    }
    const std::optional<Rgb16> colour = parse_colour_text(rest);
    if (!colour) {
        return std::nullopt;
    }
    return ColourReply{which, *colour, end};
}

// XTVERSION's text: what xterm's ctlseqs allows in it, printable ASCII.
std::optional<Reply> parse_version(std::string_view text) {
    constexpr std::size_t longest = 128;
    if (text.empty() || text.size() > longest) {
        return std::nullopt;
    }
    for (const char c : text) {
        // Bytes above 0x7F fail either way: as a signed char they are negative and below 0x20, as
        // an unsigned one above 0x7E.
        if (c < 0x20 || c > 0x7E) {
            return std::nullopt;
        }
    }
    return VersionReply{std::string(text)};
}

std::optional<Reply> parse_dcs(std::string_view payload) {
    if (payload.starts_with(">|")) {
        return parse_version(payload.substr(2));
    }
    // DECRQSS answer for the cursor style: 1 $ r Ps SP q
    constexpr std::string_view valid = "1$r";
    constexpr std::string_view style_suffix = " q";
    if (!payload.starts_with(valid) || !payload.ends_with(style_suffix)) {
        return std::nullopt;
    }
    // The subtraction cannot wrap: "1$r" and " q" share no characters at their meeting ends, so a
    // payload that passed both tests has at least five. "1$r q" leaves no digits and reads as
    // style 0.
    const std::string_view digits =
        payload.substr(valid.size(), payload.size() - valid.size() - style_suffix.size());
    const std::optional<std::vector<int>> style = numbers(digits);
    if (!style || style->size() != 1 || (*style)[0] > 6) {
        return std::nullopt;
    }
    return CursorStyleReply{(*style)[0]};
}

std::optional<Reply> parse_csi(const Token& token, bool cursor_report_expected) {
    std::string_view params = token.params;
    const bool private_marker = params.starts_with('?');
    if (private_marker) {
        params.remove_prefix(1);
    }
    if (token.byte == 'c' && private_marker && token.intermediates.empty()) {
        // The attribute values are only checked for form, then dropped; that the answer came is
        // all the reply says.
        if (!numbers(params)) {
            return std::nullopt;
        }
        return PrimaryAttributesReply{};
    }
    if (token.byte == 'c' && params.starts_with('>') && token.intermediates.empty()) {
        std::optional<std::vector<int>> values = numbers(params.substr(1));
        if (!values) {
            return std::nullopt;
        }
        // Missing values are filled with 0: ">84" gives 84, 0, 0.
        values->resize(3); // the first three are the ones defined
        return SecondaryAttributesReply{(*values)[0], (*values)[1], (*values)[2]};
    }
    if (token.byte == 'y' && token.intermediates == "$") {
        const std::optional<std::vector<int>> values = numbers(params);
        if (!values || values->size() != 2 || (*values)[1] > 4) {
            return std::nullopt;
        }
        return ModeReply{(*values)[0], (*values)[1]};
    }
    // Compared as text, since numbers would also let an empty parameter through as 0.
    if (token.byte == 'n' && !private_marker && token.intermediates.empty() &&
        (params == "0" || params == "3")) {
        return StatusReply{};
    }
    // "1;5" may be row 1, column 5 or a modified key, and the bytes alone cannot tell. Values
    // after the second are ignored, and a leading "?" has already been removed.
    if (token.byte == 'R' && token.intermediates.empty() && cursor_report_expected) {
        const std::optional<std::vector<int>> values = numbers(params);
        if (!values || values->size() < 2 || (*values)[0] < 1 || (*values)[1] < 1) {
            return std::nullopt;
        }
        return CursorPositionReply{(*values)[0], (*values)[1]};
    }
    return std::nullopt;
}

} // namespace

std::optional<Rgb16> parse_colour_text(std::string_view text) {
    if (text.starts_with("rgb:")) {
        text.remove_prefix(4);
        std::array<std::uint16_t, 3> parts{};
        for (std::size_t i = 0; i < 3; ++i) {
            // The last component takes all that is left, so an extra "/" or trailing text reaches
            // component and fails there as a non-hex digit.
            const std::size_t end = i < 2 ? text.find('/') : text.size();
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            const std::optional<std::uint16_t> value = component(text.substr(0, end));
            if (!value) {
                return std::nullopt;
            }
            parts[i] = *value;
            // After the last component end + 1 lies past the end, and remove_prefix must not be
            // given more than the size.
            text.remove_prefix(std::min(text.size(), end + 1));
        }
        return Rgb16{parts[0], parts[1], parts[2]};
    }
    if (text.starts_with('#')) {
        text.remove_prefix(1);
        // Three equal parts of one to four digits: "#80ff00" has n = 2 and gives 8080, ffff and
        // 0000 in hex.
        if (text.empty() || text.size() % 3 != 0 || text.size() > 12) {
            return std::nullopt;
        }
        const std::size_t n = text.size() / 3;
        const auto r = component(text.substr(0, n));
        const auto g = component(text.substr(n, n));
        const auto b = component(text.substr(2 * n, n));
        if (!r || !g || !b) {
            return std::nullopt;
        }
        return Rgb16{*r, *g, *b};
    }
    return std::nullopt;
}

std::string colour_text(Rgb16 colour) {
    // The text takes 18 characters and a terminator. Four digits a component lose nothing, so
    // parse_colour_text returns the same colour.
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "rgb:%04x/%04x/%04x", unsigned{colour.red},
                  unsigned{colour.green}, unsigned{colour.blue});
    return text.data();
}

std::optional<Reply> parse_reply(const Token& token, bool cursor_report_expected) {
    switch (token.kind) {
    // Only this parser needs the string's ending, because ColourReply records it.
    case Token::Kind::osc: return parse_osc(token.params, token.end);
    case Token::Kind::dcs: return parse_dcs(token.params);
    case Token::Kind::csi: return parse_csi(token, cursor_report_expected);
    default: return std::nullopt;
    }
}

} // namespace terminal

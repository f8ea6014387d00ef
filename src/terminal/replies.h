// The terminal's answers to the questions asked at start. Every field is
// checked: a reply that does not parse is no reply.
#pragma once

#include "terminal/input_tokens.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace terminal {

// A colour as the terminal reports it, 16 bits a component.
struct Rgb16 {
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;
    friend bool operator==(const Rgb16&, const Rgb16&) = default;
};

struct CursorPositionReply {
    int row = 1; // from 1
    int column = 1;
    friend bool operator==(const CursorPositionReply&, const CursorPositionReply&) = default;
};
// DA1 (CSI ? Ps ; ... c): every terminal answers it, so it ends each batch
// of questions.
struct PrimaryAttributesReply {
    friend bool operator==(const PrimaryAttributesReply&, const PrimaryAttributesReply&) = default;
};
// DA2 (CSI > Pp ; Pv ; Pc c): the terminal's type and version, as xterm's
// ctlseqs describes them. GNU screen answers 83 ('S'), tmux 84 ('T').
struct SecondaryAttributesReply {
    int type = 0;
    int version = 0;
    int cartridge = 0;
    friend bool operator==(const SecondaryAttributesReply&,
                           const SecondaryAttributesReply&) = default;
};
// XTVERSION (DCS > | text ST): the terminal's name and version as text.
struct VersionReply {
    std::string text; // printable ASCII only
    friend bool operator==(const VersionReply&, const VersionReply&) = default;
};
struct ColourReply {
    // 0-255: a palette entry; foreground and background: the defaults.
    static constexpr int foreground = 256;
    static constexpr int background = 257;
    int which = 0;
    Rgb16 colour;
    StringEnd end = StringEnd::st; // how the terminal ended it
    friend bool operator==(const ColourReply&, const ColourReply&) = default;
};
struct CursorStyleReply {
    int style = 0; // DECSCUSR 0-6
    friend bool operator==(const CursorStyleReply&, const CursorStyleReply&) = default;
};
struct ModeReply {
    int mode = 0;
    int state = 0; // 0 unknown, 1 set, 2 reset, 3 always set, 4 always reset
    friend bool operator==(const ModeReply&, const ModeReply&) = default;
};

// DSR 5's answer, CSI 0 n ("ready"; 3 n "malfunction" is an answer too): the
// terminal has read everything written before the question (ECMA-48 8.3.35).
struct StatusReply {
    friend bool operator==(const StatusReply&, const StatusReply&) = default;
};

using Reply =
    std::variant<CursorPositionReply, PrimaryAttributesReply, ColourReply, CursorStyleReply,
                 ModeReply, SecondaryAttributesReply, VersionReply, StatusReply>;

// `cursor_report_expected`: a CSI row;column R is taken as a position
// report, not as a modified F3.
std::optional<Reply> parse_reply(const Token& token, bool cursor_report_expected);

// "rgb:R/G/B" with one to four hex digits a component, or "#RGB" forms.
std::optional<Rgb16> parse_colour_text(std::string_view text);
// The colour written back as text: "rgb:rrrr/gggg/bbbb".
std::string colour_text(Rgb16 colour);

} // namespace terminal

// What the terminal can do, learnt from its own answers: one record that every
// decision of the front end reads.
//
// How it is used:
//   - At start, before any answer: Capabilities caps(read_environment(TERM,
//     COLORTERM, TMUX set, STY set)) (terminal_os/environment.h). The
//     environment and terminfo give a first colour depth at once; nothing
//     waits.
//   - The answers fill it as they come (CapabilityProbe, capability_probe.h,
//     asks the questions and feeds the record). Each fact is a Fact<T>:
//     pending (asked, not answered yet), absent (the DA1 that ended its batch
//     came back without it) or known. A late answer still makes it known.
//   - Decisions are methods, asked again whenever they are needed, so each
//     follows the answers from the moment they arrive: colour_depth(),
//     palette_protocol(), multiplexer(), may_send_device_queries(),
//     may_change_colours(),
//     colours_to_fade() (only colours that were reported, that a set was
//     seen to change, and that may be changed here), reset_restores().
// Terminal names are not looked at here; the environment carries what the
// terminfo database says of the name in TERM.
#pragma once

#include "terminal/charset.h"
#include "terminal/colour.h"
#include "terminal/identity.h"
#include "terminal/palette.h"
#include "terminal/replies.h"
#include "terminal/terminfo.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

enum class Knowledge : std::uint8_t {
    pending, // asked, or to be asked, and not answered yet
    absent,  // the batch that asked it ended (its DA1 came) without it
    known,
};

template <typename T> class Fact {
  public:
    Knowledge knowledge() const {
        return value_ ? Knowledge::known : settled_ ? Knowledge::absent : Knowledge::pending;
    }
    bool known() const { return value_.has_value(); }
    const std::optional<T>& value() const { return value_; }
    // A reply: known from now on, also after it was taken for absent.
    void learn(T value) { value_ = std::move(value); }
    // The batch that asked it has ended.
    void settle() { settled_ = true; }

  private:
    std::optional<T> value_;
    bool settled_ = false;
};

// What the process is told before the terminal says anything.
struct TerminalEnvironment {
    std::string term;      // TERM
    std::string colorterm; // COLORTERM
    bool tmux = false;     // TMUX is set: a hint until the terminal answers DA2
    bool screen = false;   // STY is set: the same for GNU screen
    TerminfoColours terminfo;
    // The terminfo entry's line-drawing set, for character sets other than
    // UTF-8.
    LineDrawing line_drawing{};
    // COLORFGBG ("15;0": the default foreground and background as colour
    // indexes, set by rxvt, konsole and others): what the window's default
    // colours are where the terminal does not answer.
    std::string colorfgbg{};
    // The locale's character set (nl_langinfo(CODESET)); empty: UTF-8.
    std::string codeset{};
    // On the Linux console: its 16 colours as the kernel has them
    // (GIO_CMAP, ANSI order), and whether it is drawn on a framebuffer,
    // where a palette change is not seen on what is drawn.
    std::optional<std::array<Rgb, 16>> console_palette{};
    bool console_framebuffer = false;
};

// A colour as the terminal reported it, and how it ended its reply.
struct ReportedColour {
    Rgb16 colour;
    StringEnd end = StringEnd::st;
    friend bool operator==(const ReportedColour&, const ReportedColour&) = default;
};

enum class ColourKind : std::uint8_t { palette, foreground, background };

// What the probe saw one kind of colour do (the palette is probed on one of
// its 16 entries).
struct ColourControl {
    Fact<bool> set_takes_effect; // OSC 4/10/11 read back as what was set
    Fact<bool> reset_restores;   // OSC 104/110/111 read back as the reported colour
};

enum class Multiplexer : std::uint8_t { none, tmux, gnu_screen };

struct Capabilities {
    explicit Capabilities(TerminalEnvironment environment);

    TerminalEnvironment environment;

    Fact<CursorPositionReply> cursor; // where the cursor was at start
    std::array<Fact<ReportedColour>, 16> palette;
    Fact<ReportedColour> foreground;
    Fact<ReportedColour> background;
    Fact<SecondaryAttributesReply> secondary; // DA2
    Fact<std::string> version;                // XTVERSION
    Fact<int> cursor_style;                   // DECSCUSR, by DECRQSS
    Fact<bool> cursor_visible;                // DECRQM 25
    Fact<bool> synchronized_output;           // DECRQM 2026 is recognised
    std::array<ColourControl, 3> control;     // by ColourKind

    // The entry of a reply's `which` (0-15, ColourReply::foreground or
    // ::background); nullptr for other palette entries.
    Fact<ReportedColour>* colour(int which);
    const Fact<ReportedColour>* colour(int which) const;
    ColourControl& control_of(ColourKind kind) { return control[static_cast<std::size_t>(kind)]; }
    const ColourControl& control_of(ColourKind kind) const {
        return control[static_cast<std::size_t>(kind)];
    }

    // The multiplexer between the show and the terminal, by its own answer to
    // DA2 or XTVERSION; the environment's hint until it answers.
    Multiplexer multiplexer() const;
    ColourDepth colour_depth() const;
    // Whether the bright foregrounds are drawn as bold with the dark ones
    // (SGR 1;30-37): in an editor's terminal whose TERM says fewer than 16
    // colours, where SGR 90-97 come out as the dark colours (90 as black)
    // and bold as the bright ones.
    bool bright_as_bold() const;
    // How the terminal's palette is set: OSC 4/10/11, the Linux console's
    // OSC P/R, or not at all (no TERM, or one that cannot place text).
    PaletteProtocol palette_protocol() const;
    // Who the terminal said it is (identity.h): by its answers to XTVERSION
    // and DA2, or the Linux console by the palette its ioctl gave. Unknown
    // until then, and for a terminal not in the table.
    TerminalIdentity identity() const;
    KnownControls controls() const { return known_controls(identity()); }
    // DECRQSS (a DCS): only to a terminal whose identity says it reads
    // one; never to GNU screen, which prints a DCS's body as text.
    bool may_send_device_queries() const;
    // DECRQM (a CSI with an intermediate byte), likewise.
    bool may_ask_modes() const;
    // The colour questions (OSC 4/10/11): only to a terminal known to read
    // OSC strings and to answer them (or pass them on).
    bool may_ask_colours() const;
    // Colour sets (OSC 4/10/11, their resets): only to a terminal known to
    // read OSC strings. GNU screen passes OSC 11 on to the outer terminal
    // but not OSC 4/10 nor the resets: inside it no palette entry is
    // changed at all.
    bool may_change_colours() const;
    // The reported colours that may be changed and put back: reported, a
    // set was seen to take effect, and allowed here. The rest are absent.
    UserColours colours_to_fade() const;
    // Every colour the terminal reported.
    UserColours reported_colours() const;
    bool reset_restores(ColourKind kind) const;
};

ColourKind kind_of(int which);

} // namespace terminal

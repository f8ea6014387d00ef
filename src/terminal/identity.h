// Who the terminal is, by what it says of itself: the text it answers to
// XTVERSION (CSI > 0 q) and the type and version it answers to DA2
// (CSI > c). Never by TERM: a name in the environment is what some program
// or user set, often a terminal's name that another terminal borrowed.
//
// Every terminal of the VT100 kind reads a CSI sequence to its final byte
// and drops one it does not know, so questions of that shape are safe
// anywhere. An OSC or DCS string is another matter: the VT100 and the
// terminals that copy it (the Linux console among them) print the body of
// one they do not know as text. So strings go only to a terminal whose
// identity and version say that it reads them to their end.
#pragma once

#include "terminal/colour.h"
#include "terminal/replies.h"

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

enum class TerminalKind : std::uint8_t {
    unknown,
    xterm,
    vte, // GNOME Terminal, xfce4-terminal, lxterminal, tilix...
    konsole,
    qtermwidget, // qterminal, and others on konsole's old widget
    kitty,
    foot,
    wezterm,
    alacritty,
    mintty,
    iterm2,
    rxvt_unicode,
    mlterm,
    zutty,
    tmux,
    gnu_screen,
    libvterm,      // vim's and neovim's :terminal
    linux_console, // known by its palette ioctl, not by an answer
};

// A version as major.minor.patch; a terminal that numbers its versions
// with one number (xterm's patches) has it as the major.
struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
    friend auto operator<=>(const Version&, const Version&) = default;
};

struct TerminalIdentity {
    TerminalKind kind = TerminalKind::unknown;
    std::optional<Version> version; // none: the answer carried none
    friend bool operator==(const TerminalIdentity&, const TerminalIdentity&) = default;
};

// What a terminal of a known identity reads and answers.
struct KnownControls {
    bool osc = false; // reads OSC strings to their end: sets and questions leave no trace
    bool dcs = false; // reads DCS strings to their end
    // Reads a CSI with intermediate bytes (DECRQM's CSI ? Ps $ p) to its
    // end: qterminal 1.2 and zutty 0.14 print the final "p" as text.
    bool modes = false;
    // Answers the colour questions (OSC 4/10/11 with "?"), or passes them
    // on to the terminal it runs in: worth asking.
    bool colour_questions = false;
    friend bool operator==(const KnownControls&, const KnownControls&) = default;
};

// The identity the answers give: XTVERSION's text first, else DA2's type and
// version; unknown when neither matches a terminal in the table.
TerminalIdentity identify(const std::optional<std::string>& version_text,
                          const std::optional<SecondaryAttributesReply>& secondary);

// What the table knows of the identity: nothing for an unknown one, or for
// a version older than the first known to read (or answer) them.
KnownControls known_controls(const TerminalIdentity& identity);

// Whether a 24-bit colour (SGR 38;2) is drawn as it is sent. rxvt-unicode
// 9.30 draws one as the nearest of its own 256-colour table, mlterm keeps
// them in a table of 512: there exact colours are better shown as palette
// entries set to them. Unknown terminals are taken to draw them exactly.
bool draws_exact_colours(const TerminalIdentity& identity);

// The default colours of a terminal that tells none of its colours, as it
// comes: qterminal's scheme draws its text in grey 178 on black
// (QTermWidget's "Linux" scheme). Its COLORFGBG (15;0, as konsole's) says
// only that the background is dark, not which colour the text is.
// nullopt for the rest.
struct DefaultColours {
    Rgb foreground;
    Rgb background;
};
std::optional<DefaultColours> default_colours(const TerminalIdentity& identity);

std::string_view kind_name(TerminalKind kind);

} // namespace terminal

#include "terminal/capabilities.h"

namespace terminal {

namespace {

// DA2's first parameter as the multiplexers give it: the letter of their
// name ('S' for screen, 'T' for tmux), from their own sources' replies.
constexpr int screen_type = 83;
constexpr int tmux_type = 84;
// GNU screen reports its version as major * 10000 + minor * 100; 5.0 is
// the first to pass on exact colours.
constexpr int screen_with_direct_colour = 50000;
constexpr int direct_colours = 1 << 24;

} // namespace

Capabilities::Capabilities(TerminalEnvironment environment_)
    : environment(std::move(environment_)) {}

ColourKind kind_of(int which) {
    if (which == ColourReply::foreground) {
        return ColourKind::foreground;
    }
    if (which == ColourReply::background) {
        return ColourKind::background;
    }
    return ColourKind::palette;
}

Fact<ReportedColour>* Capabilities::colour(int which) {
    if (which == ColourReply::foreground) {
        return &foreground;
    }
    if (which == ColourReply::background) {
        return &background;
    }
    if (which >= 0 && which < 16) {
        return &palette[static_cast<std::size_t>(which)];
    }
    return nullptr;
}

const Fact<ReportedColour>* Capabilities::colour(int which) const {
    return const_cast<Capabilities*>(this)->colour(which);
}

Multiplexer Capabilities::multiplexer() const {
    if (version.known() && version.value()->starts_with("tmux ")) {
        return Multiplexer::tmux;
    }
    if (secondary.known()) {
        switch (secondary.value()->type) {
        case screen_type: return Multiplexer::gnu_screen;
        case tmux_type: return Multiplexer::tmux;
        default: return Multiplexer::none;
        }
    }
    if (version.known()) {
        return Multiplexer::none;
    }
    // Not answered (yet): the variables the multiplexers set for their own
    // children. They are inherited by terminals started from inside one,
    // which is why an answer overrules them.
    if (environment.screen) {
        return Multiplexer::gnu_screen;
    }
    if (environment.tmux) {
        return Multiplexer::tmux;
    }
    return Multiplexer::none;
}

ColourDepth Capabilities::colour_depth() const {
    const TerminfoColours& info = environment.terminfo;
    const Multiplexer layer = multiplexer();
    // GNU screen before 5.0 draws every colour from its own 256 (or what
    // terminfo gives its TERM), whatever the terminal outside can do.
    if (layer == Multiplexer::gnu_screen &&
        (!secondary.known() || secondary.value()->version < screen_with_direct_colour)) {
        return info.colors >= 256 ? ColourDepth::indexed256 : ColourDepth::indexed16;
    }
    const bool colorterm_direct =
        environment.colorterm == "truecolor" || environment.colorterm == "24bit";
    // vim's and neovim's terminals draw what the editor can show in the
    // terminal it runs in, and the editor says how much in the TERM it sets
    // (vim 9: xterm for 8 colours, xterm-256color for 256; neovim 0.7
    // always xterm-256color). An exact colour is drawn as sent only with
    // the editor's 'termguicolors', which reaches the program, if at all,
    // as COLORTERM: without it neovim draws none, and vim the nearest of
    // its 256, or none where it has 8.
    if (identity().kind == TerminalKind::libvterm && !colorterm_direct) {
        return info.colors >= 256 ? ColourDepth::indexed256 : ColourDepth::indexed16;
    }
    if (colorterm_direct) {
        return ColourDepth::direct;
    }
    if (info.rgb || info.tc || info.colors >= direct_colours) {
        return ColourDepth::direct;
    }
    // tmux takes exact colours and draws them as its outer terminal allows
    // (the nearest of 256 where that has fewer).
    if (layer == Multiplexer::tmux) {
        return ColourDepth::direct;
    }
    // mlterm sets TERM=mlterm (8 colours in terminfo) and no COLORTERM, yet
    // draws exact colours: the database's mlterm-direct entry says so.
    if (info.direct_variant) {
        return ColourDepth::direct;
    }
    if (info.colors >= 256) {
        return ColourDepth::indexed256;
    }
    return ColourDepth::indexed16;
}

bool Capabilities::bright_as_bold() const {
    return identity().kind == TerminalKind::libvterm && colour_depth() == ColourDepth::indexed16 &&
           environment.terminfo.colors < 16;
}

PaletteProtocol Capabilities::palette_protocol() const {
    const TerminfoColours& info = environment.terminfo;
    if (info.linux_palette) {
        return PaletteProtocol::linux_console;
    }
    // Without its terminfo entry the Linux console is known by its name
    // alone: it answers DA1 as st and alacritty do (CSI ? 6 c), and it
    // prints what follows an OSC it does not know.
    if (!info.found && environment.term == "linux") {
        return PaletteProtocol::linux_console;
    }
    if (environment.term.empty() || (info.found && !info.cursor_addressing)) {
        return PaletteProtocol::none;
    }
    return PaletteProtocol::osc;
}

TerminalIdentity Capabilities::identity() const {
    if (environment.console_palette) {
        return {TerminalKind::linux_console, std::nullopt};
    }
    return terminal::identify(version.value(), secondary.value());
}

bool Capabilities::may_send_device_queries() const {
    return controls().dcs && multiplexer() != Multiplexer::gnu_screen;
}

bool Capabilities::may_ask_modes() const { return controls().modes; }

bool Capabilities::may_ask_colours() const {
    const KnownControls known = controls();
    return known.osc && known.colour_questions;
}

bool Capabilities::may_change_colours() const {
    return controls().osc && multiplexer() != Multiplexer::gnu_screen;
}

UserColours Capabilities::reported_colours() const {
    UserColours colours;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        if (palette[i].known()) {
            colours.palette[i] = palette[i].value()->colour;
        }
    }
    if (foreground.known()) {
        colours.foreground = foreground.value()->colour;
    }
    if (background.known()) {
        colours.background = background.value()->colour;
    }
    return colours;
}

UserColours Capabilities::colours_to_fade() const {
    UserColours colours;
    if (!may_change_colours()) {
        return colours;
    }
    const auto works = [this](ColourKind kind) {
        return control_of(kind).set_takes_effect.value().value_or(false);
    };
    const UserColours reported = reported_colours();
    if (works(ColourKind::palette)) {
        colours.palette = reported.palette;
    }
    if (works(ColourKind::foreground)) {
        colours.foreground = reported.foreground;
    }
    if (works(ColourKind::background)) {
        colours.background = reported.background;
    }
    return colours;
}

bool Capabilities::reset_restores(ColourKind kind) const {
    return control_of(kind).reset_restores.value().value_or(false);
}

} // namespace terminal

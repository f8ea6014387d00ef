#include "terminal/identity.h"

#include <array>
#include <charconv>

namespace terminal {

namespace {

// From which version a terminal is known to do something: every version
// (the answers that identify it came with the feature), from a version on,
// or none known.
struct Since {
    bool ever = false;
    std::optional<Version> from; // none: every version that identifies itself so
    bool holds(const std::optional<Version>& version) const {
        return ever && (!from || (version && *version >= *from));
    }
};
constexpr Since always{true, std::nullopt};
constexpr Since never{false, std::nullopt};
constexpr Since since(Version v) { return {true, v}; }

struct KnownTerminal {
    TerminalKind kind;
    std::string_view name;
    Since osc;
    Since dcs;
    Since modes;
    Since colour_questions;
};

// What each terminal is known to read, from the terminals tried here
// (tests/terminal/fixtures/replies: every question's answer and a picture
// of the window after them) and their documentation. A terminal that
// identifies itself at all reads OSC strings in every version that answers
// so; where only older versions are in doubt, the first known one is given.
constexpr std::array known_terminals{
    // Patch 200 (2005) and later; older patches are not known here.
    KnownTerminal{TerminalKind::xterm, "xterm", since({200}), since({200}), since({200}),
                  since({200})},
    KnownTerminal{TerminalKind::vte, "VTE", always, always, always, always},
    KnownTerminal{TerminalKind::konsole, "konsole", always, always, always, always},
    // Prints a DCS's body and DECRQM's final byte; answers no colour.
    KnownTerminal{TerminalKind::qtermwidget, "QTermWidget", always, never, never, never},
    KnownTerminal{TerminalKind::kitty, "kitty", always, always, always, always},
    KnownTerminal{TerminalKind::foot, "foot", always, always, always, always},
    KnownTerminal{TerminalKind::wezterm, "WezTerm", always, always, always, always},
    KnownTerminal{TerminalKind::alacritty, "alacritty", always, always, always, always},
    KnownTerminal{TerminalKind::mintty, "mintty", always, always, always, always},
    KnownTerminal{TerminalKind::iterm2, "iTerm2", always, always, always, always},
    KnownTerminal{TerminalKind::rxvt_unicode, "rxvt-unicode", always, always, always, always},
    KnownTerminal{TerminalKind::mlterm, "mlterm", always, always, always, always},
    // Prints DECRQM's final byte.
    KnownTerminal{TerminalKind::zutty, "zutty", always, always, never, always},
    // 3.3a answers no colour question; asking costs nothing.
    KnownTerminal{TerminalKind::tmux, "tmux", always, always, always, always},
    // Prints a DCS's body; passes OSC 11 on to the terminal it runs in.
    KnownTerminal{TerminalKind::gnu_screen, "GNU screen", always, never, always, always},
    // vim's and neovim's :terminal: reads every string, ignores colour sets;
    // vim answers OSC 10/11 with its window's colours, neovim 0.7 nothing.
    KnownTerminal{TerminalKind::libvterm, "libvterm", always, always, always, always},
    // Prints what follows an OSC it does not know (its own palette strings,
    // OSC P and OSC R, are another matter: the palette's).
    KnownTerminal{TerminalKind::linux_console, "the Linux console", never, never, never, never},
};

const KnownTerminal* find(TerminalKind kind) {
    for (const KnownTerminal& known : known_terminals) {
        if (known.kind == kind) {
            return &known;
        }
    }
    return nullptr;
}

// "a.b.c" (or "a.b", "a", with anything after the digits), as far as it
// goes; none when it does not start with a digit.
std::optional<Version> dotted(std::string_view text) {
    std::array<int, 3> parts{};
    std::size_t part = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (part < parts.size()) {
        int value = 0;
        const auto [next, error] = std::from_chars(p, end, value);
        if (error != std::errc{} || value < 0) {
            break;
        }
        parts[part++] = value;
        p = next;
        if (p == end || *p != '.') {
            break;
        }
        ++p;
    }
    if (part == 0) {
        return std::nullopt;
    }
    return Version{parts[0], parts[1], parts[2]};
}

// A DA2 version given as major * 10000 + minor * 100 + patch.
Version packed(int v) { return {v / 10000, v / 100 % 100, v % 100}; }

std::optional<TerminalIdentity> by_text(std::string_view text) {
    struct Prefix {
        std::string_view prefix;
        TerminalKind kind;
    };
    constexpr std::array prefixes{
        Prefix{"XTerm(", TerminalKind::xterm},
        Prefix{"kitty(", TerminalKind::kitty},
        Prefix{"foot(", TerminalKind::foot},
        Prefix{"WezTerm ", TerminalKind::wezterm},
        Prefix{"Konsole ", TerminalKind::konsole},
        Prefix{"tmux ", TerminalKind::tmux},
        Prefix{"iTerm2 ", TerminalKind::iterm2},
        Prefix{"mintty ", TerminalKind::mintty},
        Prefix{"alacritty ", TerminalKind::alacritty},
        Prefix{"alacritty(", TerminalKind::alacritty},
        Prefix{"libvterm(", TerminalKind::libvterm}, // vim 9
    };
    for (const Prefix& p : prefixes) {
        if (text.starts_with(p.prefix)) {
            std::optional<Version> version = dotted(text.substr(p.prefix.size()));
            // WezTerm's version is its build's date, one number.
            if (p.kind == TerminalKind::wezterm && version) {
                version = Version{version->major};
            }
            return TerminalIdentity{p.kind, version};
        }
    }
    // VTE from 0.76 on: "VTE(7600)", its version as minor * 100 + micro.
    if (text.starts_with("VTE(")) {
        const std::optional<Version> v = dotted(text.substr(4));
        return TerminalIdentity{
            TerminalKind::vte,
            v ? std::optional<Version>(Version{0, v->major / 100, v->major % 100}) : std::nullopt};
    }
    return std::nullopt;
}

// DA2's type numbers of DEC's terminals, which xterm reports as its
// decTerminalID says (VT100 0 ... VT525 65).
bool dec_type(int type) {
    constexpr std::array types{0, 1, 2, 18, 19, 24, 28, 41, 61, 64, 65};
    for (const int t : types) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

std::optional<TerminalIdentity> by_attributes(const SecondaryAttributesReply& a) {
    using K = TerminalKind;
    const int v = a.version;
    // The terminals that answer in their own way, by their sources or as
    // recorded here, before xterm's form that several of them copy.
    if (a.type == 83) {
        return TerminalIdentity{K::gnu_screen, packed(v)}; // 'S'
    }
    if (a.type == 84) {
        return TerminalIdentity{K::tmux, std::nullopt}; // 'T', version 0
    }
    if (a.type == 85) {
        return TerminalIdentity{K::rxvt_unicode, Version{v}}; // 'U'
    }
    if (a.type == 77) {
        return TerminalIdentity{K::mintty, packed(v)}; // 'M'
    }
    if (a.type == 65 && a.cartridge == 1) {
        return TerminalIdentity{K::vte, Version{0, v / 100, v % 100}};
    }
    if (a.type == 1 && v == 4000) {
        return TerminalIdentity{K::kitty, Version{0, a.cartridge, 0}};
    }
    if (v == 115 && a.cartridge == 0 && (a.type == 1 || a.type == 0)) {
        return TerminalIdentity{a.type == 1 ? K::konsole : K::qtermwidget, std::nullopt};
    }
    if (a.type == 1 && v == 277 && a.cartridge == 0) {
        return TerminalIdentity{K::wezterm, std::nullopt};
    }
    if (a.type == 0 && a.cartridge == 1) {
        return TerminalIdentity{K::alacritty, packed(v)}; // its terminal library's version
    }
    if (a.type == 24 && v == 279 && a.cartridge == 0) {
        return TerminalIdentity{K::mlterm, std::nullopt};
    }
    if (a.type == 64 && v == 0 && a.cartridge == 0) {
        return TerminalIdentity{K::zutty, std::nullopt};
    }
    // libvterm answers as a VT100 of version 100, whatever the editor
    // around it (neovim 0.7 says nothing else); an xterm that old (1999)
    // is not in use.
    if (a.type == 0 && v == 100 && a.cartridge == 0) {
        return TerminalIdentity{K::libvterm, std::nullopt};
    }
    if (a.type == 0 && v == 95 && a.cartridge == 0) {
        return TerminalIdentity{K::iterm2, std::nullopt};
    }
    if (a.type == 1 && v >= 10000 && a.cartridge == 0) {
        return TerminalIdentity{K::foot, packed(v)};
    }
    if (dec_type(a.type) && a.cartridge == 0 && v > 0) {
        return TerminalIdentity{K::xterm, Version{v}}; // its patch number
    }
    return std::nullopt;
}

} // namespace

TerminalIdentity identify(const std::optional<std::string>& version_text,
                          const std::optional<SecondaryAttributesReply>& secondary) {
    if (version_text) {
        if (const std::optional<TerminalIdentity> named = by_text(*version_text)) {
            return *named;
        }
    }
    if (secondary) {
        if (const std::optional<TerminalIdentity> typed = by_attributes(*secondary)) {
            return *typed;
        }
    }
    return {};
}

KnownControls known_controls(const TerminalIdentity& identity) {
    const KnownTerminal* known = find(identity.kind);
    if (known == nullptr) {
        return {};
    }
    return {known->osc.holds(identity.version), known->dcs.holds(identity.version),
            known->modes.holds(identity.version), known->colour_questions.holds(identity.version)};
}

bool draws_exact_colours(const TerminalIdentity& identity) {
    return identity.kind != TerminalKind::rxvt_unicode && identity.kind != TerminalKind::mlterm;
}

std::optional<DefaultColours> default_colours(const TerminalIdentity& identity) {
    if (identity.kind == TerminalKind::qtermwidget) {
        return DefaultColours{{178, 178, 178}, {0, 0, 0}};
    }
    return std::nullopt;
}

std::string_view kind_name(TerminalKind kind) {
    const KnownTerminal* known = find(kind);
    return known ? known->name : "unknown";
}

} // namespace terminal

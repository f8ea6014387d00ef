// The terminal's answers at start, as the front end reads them: garbage,
// partial, late or none. Nothing hangs or crashes, and no colour is taken
// that the terminal did not say: every colour reply decoded is one that an
// OSC string of the input spells out, and the colours the fade sends and
// puts back are the ones the terminal gave, never brighter. The capability
// probe, fed the same replies, leaves no colour changed once it has given up
// and sent what it had left, never changes one the terminal did not report,
// never sends a DCS through GNU screen, and records only colours the
// terminal said.
//
// Input: a flags byte (palette protocol, fade steps), then chunks (see
// fuzz_support.h) with the flag unused.
#include "fuzz_support.h"
#include "monitor/colour_following.h"
#include "monitor/key_decoder.h"
#include "terminal/capability_probe.h"
#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/text_palette.h"
#include "virtual_pc/vga_dac.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using terminal::ColourReply;
using terminal::Nanos;
using terminal::Rgb16;

struct Said {
    int which;
    Rgb16 colour;
};

std::optional<unsigned> hex(std::string_view digits) {
    if (digits.empty() || digits.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        const char lower = static_cast<char>(c | 0x20);
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<unsigned>(c - '0');
        } else if (lower >= 'a' && lower <= 'f') {
            value = value * 16 + static_cast<unsigned>(lower - 'a' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// n hex digits stand for value / (16^n - 1) of full intensity.
std::optional<std::uint16_t> intensity(std::string_view digits) {
    const std::optional<unsigned> value = hex(digits);
    if (!value) {
        return std::nullopt;
    }
    const double full = std::pow(16.0, static_cast<double>(digits.size())) - 1;
    return static_cast<std::uint16_t>(std::lround(*value * 65535.0 / full));
}

// X11 colour names as terminals report them: rgb:r/g/b or #rgb.
std::optional<Rgb16> colour_named(std::string_view name) {
    std::string_view parts[3];
    if (name.starts_with("rgb:")) {
        name.remove_prefix(4);
        for (int i = 0; i < 2; ++i) {
            const std::size_t slash = name.find('/');
            if (slash == std::string_view::npos) {
                return std::nullopt;
            }
            parts[i] = name.substr(0, slash);
            name.remove_prefix(slash + 1);
        }
        parts[2] = name;
    } else if (name.starts_with('#') && name.size() > 1 && (name.size() - 1) % 3 == 0) {
        const std::size_t n = (name.size() - 1) / 3;
        for (std::size_t i = 0; i < 3; ++i) {
            parts[i] = name.substr(1 + i * n, n);
        }
    } else {
        return std::nullopt;
    }
    const auto r = intensity(parts[0]);
    const auto g = intensity(parts[1]);
    const auto b = intensity(parts[2]);
    if (!r || !g || !b) {
        return std::nullopt;
    }
    return Rgb16{*r, *g, *b};
}

// "10;name", "11;name" or "4;index;name".
std::optional<Said> colour_said(std::string_view payload) {
    int which = 0;
    if (payload.starts_with("10;")) {
        which = ColourReply::foreground;
        payload.remove_prefix(3);
    } else if (payload.starts_with("11;")) {
        which = ColourReply::background;
        payload.remove_prefix(3);
    } else if (payload.starts_with("4;")) {
        payload.remove_prefix(2);
        const std::size_t semicolon = payload.find(';');
        if (semicolon == 0 || semicolon == std::string_view::npos) {
            return std::nullopt;
        }
        for (const char c : payload.substr(0, semicolon)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            which = which * 10 + (c - '0');
            if (which > 255) {
                return std::nullopt;
            }
        }
        payload.remove_prefix(semicolon + 1);
    } else {
        return std::nullopt;
    }
    const std::optional<Rgb16> colour = colour_named(payload);
    if (!colour) {
        return std::nullopt;
    }
    return Said{which, *colour};
}

// Every OSC string of the bytes, wherever it starts, ended by BEL, ST or a
// bare ESC (as rxvt-unicode ends them).
std::vector<std::string> osc_strings(std::string_view bytes) {
    std::vector<std::string> found;
    for (std::size_t at = bytes.find("\x1b]"); at != std::string_view::npos;
         at = bytes.find("\x1b]", at + 1)) {
        const std::size_t start = at + 2;
        const std::size_t end = bytes.find_first_of(std::string_view("\x07\x1b\x18\x1a", 4), start);
        if (end == std::string_view::npos) {
            continue;
        }
        const bool ended = bytes[end] == '\x07' || bytes[end] == '\x1b';
        if (ended) {
            found.emplace_back(bytes.substr(start, end - start));
        }
    }
    return found;
}

const char* entry_name(int which) {
    return which == ColourReply::foreground   ? "foreground"
           : which == ColourReply::background ? "background"
                                              : "palette";
}

void check_said(const std::vector<Said>& said, int which, Rgb16 colour, const char* where) {
    for (const Said& s : said) {
        if (s.which == which && s.colour == colour) {
            return;
        }
    }
    FUZZ_CHECK(false, "%s colour %d rgb:%04x/%04x/%04x was never said by the terminal", where,
               which, colour.red, colour.green, colour.blue);
}

// The colour of each slot the fade sends after `steps` passes: none
// brighter than the terminal's own, and black where its entry went out (an
// entry black from the start, the PC's black, goes out with the brightest
// one under a fade of the whole palette).
void check_faded(const terminal::UserColours& user, const std::string& out,
                 terminal::PaletteProtocol protocol, const std::array<vpc::DacColor, 16>& start,
                 const std::array<vpc::DacColor, 16>& now) {
    const auto black = [](vpc::DacColor c) { return c.red == 0 && c.green == 0 && c.blue == 0; };
    const auto check = [&](int which, Rgb16 sent) {
        const std::size_t slot = which == ColourReply::foreground ? terminal::foreground_slot
                                 : which == ColourReply::background
                                     ? terminal::background_slot
                                     : static_cast<std::size_t>(which);
        const std::optional<Rgb16> own = user.slot(slot);
        FUZZ_CHECK(own, "%s %d changed though the terminal never reported it", entry_name(which),
                   which);
        const auto pc = static_cast<std::size_t>(monitor::text_colour_of_slot(slot));
        const bool all_out = std::all_of(now.begin(), now.end(), black);
        if (black(now[pc]) && (!black(start[pc]) || all_out)) {
            FUZZ_CHECK(sent == Rgb16{}, "%s %d not black with its entry out", entry_name(which),
                       which);
        }
        FUZZ_CHECK((sent.red >> 8) <= (own->red >> 8) && (sent.green >> 8) <= (own->green >> 8) &&
                       (sent.blue >> 8) <= (own->blue >> 8),
                   "%s %d brighter when faded", entry_name(which), which);
    };
    if (protocol == terminal::PaletteProtocol::osc) {
        for (const std::string& payload : osc_strings(out)) {
            const std::optional<Said> said = colour_said(payload);
            FUZZ_CHECK(said, "the fade sent an OSC no terminal reads: %s", payload.c_str());
            check(said->which, said->colour);
        }
        return;
    }
    // The Linux console's ESC ] P n rrggbb.
    const std::string_view bytes = out;
    for (std::size_t at = bytes.find("\x1b]P"); at != std::string_view::npos;
         at = bytes.find("\x1b]P", at + 1)) {
        const std::string_view body = bytes.substr(at + 3, 7);
        FUZZ_CHECK(body.size() == 7, "a cut-off Linux palette entry");
        const auto which = hex(body.substr(0, 1));
        const auto colour = colour_named("#" + std::string(body.substr(1)));
        FUZZ_CHECK(which && colour, "a Linux palette entry that does not parse");
        check(static_cast<int>(*which), *colour);
    }
}

// What the fade puts back: each colour it changed, exactly as the terminal
// said it; nothing else.
void check_restored(const terminal::UserColours& user, const std::string& out) {
    for (const std::string& payload : osc_strings(out)) {
        const std::optional<Said> said = colour_said(payload);
        FUZZ_CHECK(said, "the way back sent an OSC no terminal reads: %s", payload.c_str());
        const std::size_t slot = said->which == ColourReply::foreground ? terminal::foreground_slot
                                 : said->which == ColourReply::background
                                     ? terminal::background_slot
                                     : static_cast<std::size_t>(said->which);
        const std::optional<Rgb16> own = user.slot(slot);
        FUZZ_CHECK(own && *own == said->colour, "%s %d put back as %s", entry_name(said->which),
                   said->which, payload.c_str());
    }
}

// The set code of an OSC set or reset ("4;n", "10", "11") and what it
// leaves there: a colour, or nullopt for a reset.
std::optional<std::pair<std::string, std::optional<Rgb16>>> colour_change(std::string_view p) {
    if (p.starts_with("104;")) {
        return std::pair{"4;" + std::string(p.substr(4)), std::optional<Rgb16>{}};
    }
    if (p == "110" || p == "111") {
        return std::pair{std::string(p.substr(1)), std::optional<Rgb16>{}};
    }
    if (p.ends_with(";?")) {
        return std::nullopt;
    }
    const std::optional<Said> said = colour_said(p);
    FUZZ_CHECK(said, "the probe sent an OSC that is neither a question, set or reset: %.*s",
               static_cast<int>(p.size()), p.data());
    const std::string code = said->which == ColourReply::foreground ? "10"
                             : said->which == ColourReply::background
                                 ? "11"
                                 : "4;" + std::to_string(said->which);
    return std::pair{code, std::optional<Rgb16>{said->colour}};
}

// Nothing of what a multiplexer would print or pass on in part.
void check_probe_batch(const terminal::CapabilityProbe& probe, const std::string& batch) {
    const terminal::Capabilities& caps = probe.capabilities();
    if (caps.multiplexer() != terminal::Multiplexer::gnu_screen) {
        return;
    }
    FUZZ_CHECK(batch.find("\x1bP") == std::string::npos, "a DCS sent through GNU screen");
    // A colour may only be put back to what the terminal reported: one the
    // probe changed before an answer showed GNU screen in between.
    for (const std::string& payload : osc_strings(batch)) {
        const std::optional<Said> said = colour_said(payload);
        if (!said) {
            continue;
        }
        const terminal::Fact<terminal::ReportedColour>* reported = caps.colour(said->which);
        FUZZ_CHECK(reported && reported->known() && reported->value()->colour == said->colour,
                   "a colour changed inside GNU screen: %s", payload.c_str());
    }
}

// Every colour the probe changed is left, last of all it sent, at what the
// terminal reported.
void check_probe_left_nothing_changed(const terminal::CapabilityProbe& probe,
                                      const std::string& sent) {
    const terminal::Capabilities& caps = probe.capabilities();
    std::vector<std::pair<std::string, std::optional<Rgb16>>> left;
    for (const std::string& payload : osc_strings(sent)) {
        if (auto change = colour_change(payload)) {
            std::erase_if(left, [&](const auto& l) { return l.first == change->first; });
            left.push_back(std::move(*change));
        }
    }
    for (const auto& [code, colour] : left) {
        const int which = code == "10"   ? ColourReply::foreground
                          : code == "11" ? ColourReply::background
                                         : std::stoi(code.substr(2));
        const terminal::Fact<terminal::ReportedColour>* reported = caps.colour(which);
        FUZZ_CHECK(reported && reported->known(), "%s changed but never reported", code.c_str());
        FUZZ_CHECK(colour && *colour == reported->value()->colour, "%s left changed by the probe",
                   code.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in({data, size});
    const std::uint8_t flags = in.byte();
    const auto protocol = (flags & 0x80) != 0 ? terminal::PaletteProtocol::linux_console
                                              : terminal::PaletteProtocol::osc;
    const int steps = 1 + flags % 64;

    std::vector<fuzz::Chunk> chunks;
    std::string all;
    std::size_t fed = 0;
    while (!in.done()) {
        chunks.push_back(fuzz::next_chunk(in));
        all.append(chunks.back().bytes.begin(), chunks.back().bytes.end());
    }
    std::vector<Said> said;
    for (const std::string& payload : osc_strings(all)) {
        if (const std::optional<Said> s = colour_said(payload)) {
            said.push_back(*s);
        }
    }

    // As the front end waits for the answers: until DA1 or for 200 ms, then
    // on with what came.
    monitor::InputDecoder decoder;
    bool answered = false; // DA1 came back: no more answers are waited for
    decoder.set_cursor_report_expected(true);
    terminal::CapabilityProbe probe(terminal::TerminalEnvironment{"xterm", "", false, false, {}},
                                    protocol);
    std::string probe_sent = probe.start(Nanos{0});
    check_probe_batch(probe, probe_sent);
    std::vector<monitor::InputEvent> events;
    Nanos now{0};
    const Nanos deadline = now + std::chrono::milliseconds(200);
    std::size_t events_seen = 0;
    const auto take = [&](bool waiting) {
        for (const monitor::InputEvent& event : events) {
            const auto* reply = std::get_if<terminal::Reply>(&event);
            if (!reply) {
                continue;
            }
            if (const auto* colour = std::get_if<ColourReply>(reply)) {
                check_said(said, colour->which, colour->colour, "a reply's");
            } else if (const auto* position = std::get_if<terminal::CursorPositionReply>(reply)) {
                FUZZ_CHECK(position->row >= 1 && position->column >= 1, "cursor reported at %d,%d",
                           position->row, position->column);
            } else if (const auto* style = std::get_if<terminal::CursorStyleReply>(reply)) {
                FUZZ_CHECK(style->style >= 0 && style->style <= 6, "cursor style %d", style->style);
            } else if (const auto* version = std::get_if<terminal::VersionReply>(reply)) {
                FUZZ_CHECK(!version->text.empty() && version->text.size() <= 128 &&
                               std::all_of(version->text.begin(), version->text.end(),
                                           [](char c) { return c >= 0x20 && c <= 0x7E; }),
                           "a version text that is not short printable ASCII");
                FUZZ_CHECK(all.find("\x1bP>|" + version->text) != std::string::npos,
                           "version %s was never said by the terminal", version->text.c_str());
            } else if (const auto* second =
                           std::get_if<terminal::SecondaryAttributesReply>(reply)) {
                FUZZ_CHECK(second->type >= 0 && second->version >= 0 && second->cartridge >= 0,
                           "DA2 %d;%d;%d", second->type, second->version, second->cartridge);
            }
            if (waiting && std::holds_alternative<terminal::PrimaryAttributesReply>(*reply)) {
                answered = true;
            }
            probe.take(*reply, now);
            const std::string more = probe.next();
            check_probe_batch(probe, more);
            probe_sent += more;
        }
        events_seen += events.size();
        events.clear();
        FUZZ_CHECK(events_seen <= fed, "%zu events from %zu bytes", events_seen, fed);
    };
    std::size_t next = 0;
    for (; next < chunks.size() && !answered && now < deadline; ++next) {
        now += chunks[next].pause;
        fed += chunks[next].bytes.size();
        decoder.feed(chunks[next].bytes, now, events);
        decoder.expire(now, events);
        take(true);
    }
    decoder.set_cursor_report_expected(false);
    for (; next < chunks.size(); ++next) {
        now += chunks[next].pause;
        fed += chunks[next].bytes.size();
        decoder.feed(chunks[next].bytes, now, events);
        decoder.expire(now, events);
        take(false);
    }
    if (const std::optional<Nanos> due = decoder.deadline()) {
        decoder.expire(*due, events);
        take(false);
    }
    FUZZ_CHECK(!decoder.deadline(), "still waiting after the deadline has passed");

    probe.give_up(now);
    probe_sent += probe.next();
    FUZZ_CHECK(probe.next().empty() && !probe.outstanding(), "the probe asks on after giving up");
    check_probe_left_nothing_changed(probe, probe_sent);
    const terminal::UserColours probed = probe.capabilities().reported_colours();
    const terminal::UserColours to_fade = probe.capabilities().colours_to_fade();
    for (int i = 0; i < 16; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (probed.palette[index]) {
            check_said(said, i, *probed.palette[index], "the probe's");
        }
        FUZZ_CHECK(!to_fade.palette[index] || to_fade.palette[index] == probed.palette[index],
                   "palette %d faded from a colour not reported", i);
    }
    FUZZ_CHECK(!to_fade.foreground || to_fade.foreground == probed.foreground,
               "foreground faded from a colour not reported");
    FUZZ_CHECK(!to_fade.background || to_fade.background == probed.background,
               "background faded from a colour not reported");

    // The front end fades, and puts back, what the probe let it.
    const terminal::UserColours& user = to_fade;

    // The DAC's text colours after `steps` passes of the fade.
    const std::array<vpc::DacColor, 16> start =
        vpc::text_palette(vpc::AttributeController{}, vpc::VgaDac{});
    std::array<vpc::DacColor, 16> lowered = start;
    for (vpc::DacColor& c : lowered) {
        const auto down = [steps](std::uint8_t v) {
            return static_cast<std::uint8_t>(std::max(0, int{v} - steps));
        };
        c = {down(c.red), down(c.green), down(c.blue)};
    }
    terminal::TerminalPalette palette(protocol);
    palette.learn(user);
    std::string faded;
    palette.show(monitor::followed_slots(user, start, lowered), faded);
    check_faded(user, faded, protocol, start, lowered);
    const std::string put_back = palette.restore_bytes();
    std::string restored;
    palette.show(terminal::SlotColours{}, restored);
    FUZZ_CHECK(restored == put_back, "the fade's way back is not what an exit would send");
    FUZZ_CHECK(!palette.changed() && palette.restore_bytes().empty(),
               "the colours still count as changed once put back");
    if (protocol == terminal::PaletteProtocol::osc) {
        check_restored(user, restored);
    }
    return 0;
}

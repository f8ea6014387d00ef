#include "terminal/capability_probe.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace terminal {

namespace {

// The questions, as xterm's ctlseqs spells them.
constexpr std::string_view cursor_position = "\x1b[6n";
constexpr std::string_view primary_attributes = "\x1b[c";
constexpr std::string_view secondary_attributes = "\x1b[>c";
constexpr std::string_view terminal_version = "\x1b[>0q";
constexpr std::string_view cursor_style_query = "\x1bP$q q\x1b\\";
constexpr std::string_view mode_queries = "\x1b[?25$p\x1b[?2026$p";
constexpr std::string_view st = "\x1b\\";

// The OSC number and entry of a colour: "10", "11" or "4;n".
std::string colour_code(int which) {
    if (which == ColourReply::foreground) {
        return "10";
    }
    if (which == ColourReply::background) {
        return "11";
    }
    return "4;" + std::to_string(which);
}

std::string reset_code(int which) {
    if (which == ColourReply::foreground) {
        return "110";
    }
    if (which == ColourReply::background) {
        return "111";
    }
    return "104;" + std::to_string(which);
}

std::string osc(std::string_view body) { return "\x1b]" + std::string(body) + std::string(st); }

std::array<int, 3> eight_bit(Rgb16 c) {
    const auto channel = [](std::uint16_t v) { return (v + 128) / 257; };
    return {channel(c.red), channel(c.green), channel(c.blue)};
}

Rgb16 sixteen_bit(std::array<int, 3> c) {
    const auto channel = [](int v) { return static_cast<std::uint16_t>(v * 257); };
    return {channel(c[0]), channel(c[1]), channel(c[2])};
}

// Each channel 16 steps towards the middle, so it never leaves 0-255.
Rgb16 nudged(Rgb16 colour) {
    std::array<int, 3> c = eight_bit(colour);
    for (int& v : c) {
        v = v >= 128 ? v - CapabilityProbe::nudge : v + CapabilityProbe::nudge;
    }
    return sixteen_bit(c);
}

std::string eight_bit_text(Rgb16 colour) {
    const std::array<int, 3> c = eight_bit(colour);
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "rgb:%02x/%02x/%02x", c[0], c[1], c[2]);
    return text.data();
}

// The largest difference of a channel, in 8-bit steps.
int distance(Rgb16 a, Rgb16 b) {
    const std::array<int, 3> x = eight_bit(a);
    const std::array<int, 3> y = eight_bit(b);
    int d = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        d = std::max(d, std::abs(x[i] - y[i]));
    }
    return d;
}

// Within the rounding of a terminal that keeps 8 bits a channel.
constexpr int same_colour = 1;

} // namespace

CapabilityProbe::CapabilityProbe(TerminalEnvironment environment, bool ask_cursor)
    : caps_(std::move(environment)), protocol_(caps_.palette_protocol()), ask_cursor_(ask_cursor) {}

CapabilityProbe::CapabilityProbe(TerminalEnvironment environment, PaletteProtocol protocol,
                                 bool ask_cursor)
    : caps_(std::move(environment)), protocol_(protocol), ask_cursor_(ask_cursor) {}

std::string CapabilityProbe::start(Nanos now) {
    if (stage_ != Stage::not_started) {
        return {};
    }
    stage_ = Stage::identifying;
    batch_out_ = true;
    started_ = now;
    std::string out;
    if (ask_cursor_) {
        out += cursor_position;
    } else {
        caps_.cursor.settle();
    }
    if (protocol_ != PaletteProtocol::none) {
        // Both are CSI sequences without intermediates, which every VT
        // parser reads to their end and drops if it does not know them.
        out += terminal_version;
        out += secondary_attributes;
    } else {
        caps_.version.settle();
        caps_.secondary.settle();
    }
    out += primary_attributes;
    return out;
}

void CapabilityProbe::take(const Reply& reply, Nanos now) {
    if (stage_ == Stage::not_started) {
        return; // typed ahead of every question: no answer
    }
    if (const auto* colour = std::get_if<ColourReply>(&reply)) {
        take_colour(*colour);
    } else if (!asked_ && (std::holds_alternative<CursorStyleReply>(reply) ||
                           std::holds_alternative<ModeReply>(reply))) {
        return; // before its question went out: typed, not answered
    } else if (std::holds_alternative<PrimaryAttributesReply>(reply)) {
        end_of_batch(now);
    } else if (const auto* position = std::get_if<CursorPositionReply>(&reply)) {
        caps_.cursor.learn(*position);
    } else if (const auto* second = std::get_if<SecondaryAttributesReply>(&reply)) {
        caps_.secondary.learn(*second);
    } else if (const auto* version = std::get_if<VersionReply>(&reply)) {
        caps_.version.learn(version->text);
    } else if (const auto* style = std::get_if<CursorStyleReply>(&reply)) {
        caps_.cursor_style.learn(style->style);
    } else if (const auto* mode = std::get_if<ModeReply>(&reply)) {
        // DECRQM: 1 set, 2 reset, 3 and 4 the same for good, 0 unknown.
        if (mode->mode == 25 && mode->state >= 1) {
            caps_.cursor_visible.learn(mode->state == 1 || mode->state == 3);
        } else if (mode->mode == 2026) {
            caps_.synchronized_output.learn(mode->state == 1 || mode->state == 2);
        }
    }
}

void CapabilityProbe::take_colour(const ColourReply& reply) {
    bool probed = false;
    for (ReadBack& back : read_backs_) {
        if (back.which != reply.which || !back.sent) {
            continue;
        }
        probed = true;
        if (back.seen >= back.expected()) {
            continue;
        }
        ColourControl& control = caps_.control_of(kind_of(reply.which));
        const bool moved =
            distance(reply.colour, back.nudged) < distance(reply.colour, back.reported);
        if (back.seen == 0 && back.confirm) {
            if (moved) {
                control.set_takes_effect.learn(true);
            }
            put_back(back);
        } else if (back.seen == 0) {
            control.set_takes_effect.learn(moved);
        } else if (control.set_takes_effect.value().value_or(false)) {
            // Only a colour that moved can show whether the reset brings it
            // back.
            control.reset_restores.learn(distance(reply.colour, back.reported) <= same_colour);
        }
        ++back.seen;
        return;
    }
    // A probed colour's reported value stays what it was first. One that
    // came before the colour questions went out was typed, not answered.
    if (Fact<ReportedColour>* entry = caps_.colour(reply.which); entry && !probed && asked_) {
        entry->learn({reply.colour, reply.end});
    }
}

void CapabilityProbe::put_back(ReadBack& back) {
    if (!back.put_back) {
        put_back_ += osc(colour_code(back.which) + ";" + colour_text(back.reported));
        back.put_back = true;
    }
}

// What the answers so far say is settled, and the colour sets that test the
// rest are the next batch.
void CapabilityProbe::start_probing() {
    settle_colours();
    settle_devices();
    pending_ = second_batch();
    batch_out_ = false;
    stage_ = pending_.empty() ? Stage::done : Stage::probing;
}

void CapabilityProbe::end_of_batch(Nanos now) {
    if (stage_ != Stage::not_started) {
        quiet_since_ = now;
    }
    if (!batch_out_ && stage_ != Stage::done) {
        return; // a DA1 before the batch it would end was sent
    }
    switch (stage_) {
    case Stage::identifying:
        round_trip_ = now - started_;
        settle_identity();
        if (given_up_) {
            stage_ = Stage::done;
            return;
        }
        pending_ = asking_batch();
        if (!pending_.empty()) {
            batch_out_ = false;
            stage_ = Stage::asking;
            return;
        }
        start_probing();
        return;
    case Stage::asking: start_probing(); return;
    case Stage::probing:
        // The batch set its colours back itself.
        for (ReadBack& back : read_backs_) {
            back.put_back = true;
        }
        pending_ = confirm_batch();
        batch_out_ = false;
        stage_ = pending_.empty() ? Stage::done : Stage::confirming;
        if (stage_ == Stage::done) {
            settle_controls();
        }
        return;
    case Stage::confirming:
        // One more round trip for answers that come after their DA1.
        pending_ = std::string(primary_attributes);
        batch_out_ = false;
        stage_ = Stage::settling;
        return;
    case Stage::settling:
        for (ReadBack& back : read_backs_) {
            put_back(back);
        }
        settle_controls();
        stage_ = Stage::done;
        return;
    case Stage::done:
        // After a give-up: the DA1 of the batch that set its colours back.
        for (ReadBack& back : read_backs_) {
            back.put_back = back.put_back || !back.confirm;
        }
        return;
    case Stage::not_started: return; // a DA1 nobody asked for
    }
}

void CapabilityProbe::settle_identity() {
    caps_.cursor.settle();
    caps_.version.settle();
    caps_.secondary.settle();
}

void CapabilityProbe::settle_colours() {
    for (auto& entry : caps_.palette) {
        entry.settle();
    }
    caps_.foreground.settle();
    caps_.background.settle();
}

void CapabilityProbe::settle_devices() {
    caps_.cursor_style.settle();
    caps_.cursor_visible.settle();
    caps_.synchronized_output.settle();
}

void CapabilityProbe::settle_controls() {
    for (ColourControl& control : caps_.control) {
        control.set_takes_effect.settle();
        control.reset_restores.settle();
    }
}

std::string CapabilityProbe::asking_batch() const {
    // Strings and questions with intermediates only where the terminal has
    // said who it is and the table knows it reads them: elsewhere they
    // may be printed as text.
    std::string out;
    if (protocol_ == PaletteProtocol::osc && caps_.may_ask_colours()) {
        out += osc("10;?");
        out += osc("11;?");
        for (int i = 0; i < 16; ++i) {
            out += osc("4;" + std::to_string(i) + ";?");
        }
    }
    if (caps_.may_send_device_queries()) {
        out += cursor_style_query;
    }
    if (caps_.may_ask_modes()) {
        out += mode_queries;
    }
    if (!out.empty()) {
        out += primary_attributes;
    }
    return out;
}

std::string CapabilityProbe::second_batch() {
    std::string out;
    // Only where nothing sits between: a multiplexer passes some colour
    // sequences on and keeps others, and may answer for the terminal.
    if (protocol_ == PaletteProtocol::osc && caps_.may_change_colours() &&
        caps_.multiplexer() == Multiplexer::none) {
        // Entry 1 (red) unless it was not reported: any entry stands for
        // the palette.
        const auto reported = [this](int i) {
            return caps_.palette[static_cast<std::size_t>(i)].known();
        };
        int entry = reported(1) ? 1 : -1;
        for (int i = 0; i < 16 && entry < 0; ++i) {
            entry = reported(i) ? i : -1;
        }
        if (entry >= 0) {
            add_colour_probe(entry, out);
        }
        if (caps_.foreground.known()) {
            add_colour_probe(ColourReply::foreground, out);
        }
        if (caps_.background.known()) {
            add_colour_probe(ColourReply::background, out);
        }
    }
    if (out.empty()) {
        settle_controls();
        return out;
    }
    out += primary_attributes;
    return out;
}

void CapabilityProbe::add_colour_probe(int which, std::string& out) {
    const Rgb16 reported = caps_.colour(which)->value()->colour;
    const Rgb16 near = nudged(reported);
    const std::string code = colour_code(which);
    out += osc(code + ";" + eight_bit_text(near));
    out += osc(code + ";?");
    out += osc(reset_code(which));
    out += osc(code + ";?");
    // Put back by an explicit set of the value the terminal reported.
    out += osc(code + ";" + colour_text(reported));
    read_backs_.push_back({which, reported, near});
}

std::string CapabilityProbe::confirm_batch() {
    std::string out;
    // An answer since the colour probe went out may have shown a
    // multiplexer in between (GNU screen's DA2): then no colour is set again.
    if (protocol_ != PaletteProtocol::osc || !caps_.may_change_colours()) {
        return out;
    }
    const std::size_t probed = read_backs_.size();
    for (std::size_t i = 0; i < probed; ++i) {
        const ReadBack back = read_backs_[i];
        if (caps_.control_of(kind_of(back.which)).set_takes_effect.value().value_or(false)) {
            continue;
        }
        const std::string code = colour_code(back.which);
        out += osc(code + ";" + eight_bit_text(back.nudged));
        out += osc(code + ";?");
        read_backs_.push_back({back.which, back.reported, back.nudged, true});
    }
    if (!out.empty()) {
        out += primary_attributes;
    }
    return out;
}

std::string CapabilityProbe::next() {
    std::string out = std::exchange(put_back_, {});
    if (!batch_out_ && !pending_.empty()) {
        batch_out_ = true;
        asked_ = asked_ || stage_ == Stage::asking;
        for (ReadBack& back : read_backs_) {
            back.sent = true;
        }
        out += std::exchange(pending_, {});
    }
    return out;
}

void CapabilityProbe::give_up(Nanos now) {
    if (given_up_) {
        return;
    }
    given_up_ = true;
    quiet_since_ = now;
    if (!batch_out_) {
        // A batch made but never sent.
        pending_.clear();
        std::erase_if(read_backs_, [](const ReadBack& back) { return !back.sent; });
        batch_out_ = true;
    }
    // What step 3 changed is set back at once.
    for (ReadBack& back : read_backs_) {
        if (back.confirm) {
            put_back(back);
        }
    }
    if (stage_ == Stage::identifying) {
        settle_identity();
    }
    settle_colours();
    settle_devices();
    settle_controls();
    if (stage_ != Stage::identifying) {
        stage_ = Stage::done;
    }
}

bool CapabilityProbe::outstanding() const {
    return !given_up_ && batch_out_ && stage_ != Stage::not_started && stage_ != Stage::done;
}

Nanos CapabilityProbe::replies_expected_until() const {
    if (outstanding()) {
        return Nanos::max();
    }
    return quiet_since_ ? *quiet_since_ + late_window : Nanos{0};
}

bool CapabilityProbe::cursor_report_outstanding() const {
    return ask_cursor_ && stage_ != Stage::not_started && !caps_.cursor.known();
}

std::string CapabilityProbe::restore_bytes() const {
    std::string out;
    for (const ReadBack& back : read_backs_) {
        if (back.sent && !back.put_back) {
            out += osc(colour_code(back.which) + ";" + colour_text(back.reported));
        }
    }
    return out + put_back_;
}

} // namespace terminal

/*
 * Follows the escape sequences in an output stream far enough to know which SGR attributes are in
 * force, and builds the bytes that clear them or set them again. feed hands each byte to step,
 * whose state lasts between calls, so a sequence may be split over several writes. A finished
 * control sequence goes through end_csi to apply_sgr and apply_parameter, which store the
 * parameter text itself, by attribute in slots_ or in others_. give_back and take_back only read
 * that state.
 */
#include "host/rendition.h"

#include <algorithm>
#include <vector>

namespace host {

namespace {

constexpr std::uint8_t esc = 0x1b;
constexpr std::uint8_t can = 0x18;
constexpr std::uint8_t sub = 0x1a;
constexpr std::uint8_t bel = 0x07;

bool is_control(std::uint8_t byte) { return byte < 0x20; }
bool is_intermediate(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x2f; }
bool is_parameter(std::uint8_t byte) { return byte >= 0x30 && byte <= 0x3f; }
bool is_final(std::uint8_t byte) { return byte >= 0x40 && byte <= 0x7e; }
// These four bytes are also in the parameter range, so step has to test for them before it tests
// is_parameter.
bool is_private_marker(std::uint8_t byte) { return byte >= 0x3c && byte <= 0x3f; }

// A parameter's value: its digits up to the first sub-parameter (or the
// next parameter), none meaning 0 (ECMA-48 5.4.2), held at a bound so that
// any digits are safe.
unsigned value_of(std::string_view parameter) {
    unsigned value = 0;
    for (const char c : parameter) {
        if (c < '0' || c > '9') {
            break;
        }
        // The bound is applied at every digit, so the product never passes 1,000,009 and cannot
        // overflow.
        value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 100'000u);
    }
    return value;
}

// Empty parts are kept: "1;;4" gives "1", "" and "4", and an empty list gives one empty part,
// which makes a bare ESC [ m count as 0. The parts are views into the caller's text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view parameters) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = parameters.find(';');
        parts.push_back(parameters.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        parameters.remove_prefix(end + 1);
    }
}

} // namespace

void RenditionTracker::feed(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        step(byte);
    }
}

bool RenditionTracker::changed() const {
    return unknown_ || other_count_ > 0 ||
           std::any_of(slots_.begin(), slots_.end(),
                       [](const std::string& s) { return !s.empty(); });
}

std::string RenditionTracker::give_back() const {
    std::string bytes;
    if (in_sequence()) {
        bytes += static_cast<char>(can);
    }
    if (changed()) {
        bytes += "\x1b[0m";
    }
    return bytes;
}

std::string RenditionTracker::take_back() const {
    std::string parameters;
    const auto add = [&](const std::string& parameter) {
        if (!parameter.empty()) {
            parameters += ';';
            parameters += parameter;
        }
    };
    std::for_each(slots_.begin(), slots_.end(), add);
    std::for_each(others_.begin(), others_.begin() + static_cast<std::ptrdiff_t>(other_count_),
                  add);
    // The leading 0 clears whatever is in force first, and each stored parameter brings its own
    // semicolon: "31" alone gives ESC [ 0;31 m.
    std::string bytes = parameters.empty() ? "" : "\x1b[0" + parameters + "m";
    // An opening too long to have been kept whole is left out, since resending it with bytes
    // missing would change what it says.
    if (!open_lost_) {
        bytes += open_;
    }
    return bytes;
}

// The parser of DEC's VT500 series (ECMA-48's syntax), cut down to what can
// change the rendition: CAN and SUB end any sequence, ESC starts one from
// anywhere, and controls inside a sequence act without ending it.
void RenditionTracker::step(std::uint8_t byte) {
    if (byte == can || byte == sub) {
        to_ground();
        return;
    }
    if (byte == esc) {
        enter(State::escape, byte);
        return;
    }
    // This test has to come before the one for controls, which would skip BEL and leave the string
    // open.
    if (state_ == State::string && byte == bel) {
        to_ground(); // xterm's end of an OSC
        return;
    }
    if (is_control(byte) || byte == 0x7f || state_ == State::ground) {
        return;
    }
    if (byte >= 0x80) {
        // Not a byte of any sequence: the terminal ends the one it read.
        if (state_ != State::string) {
            to_ground();
        }
        return;
    }
    // Bytes are recorded before the switch, so the opening is complete if output pauses here; a
    // byte that ends the sequence has it cleared again by to_ground.
    if (open_.size() < max_open) {
        open_ += static_cast<char>(byte);
    } else {
        open_lost_ = true;
    }
    switch (state_) {
    case State::ground: break;
    case State::escape:
        if (is_intermediate(byte)) {
            state_ = State::escape_intermediate;
        } else if (byte == '[') {
            state_ = State::csi;
            parameters_.clear();
            parameters_lost_ = false;
            private_ = false;
            intermediate_ = 0;
        } else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
            // A string's content is not interpreted. In its usual ending, ESC \, the ESC leaves
            // this state through the test above and the backslash then ends a plain escape.
            state_ = State::string;
        } else {
            if (byte == 'c') {
                reset(); // RIS: the terminal's full reset
            }
            to_ground();
        }
        break;
    // Takes in sequences such as ESC ( B whole, so that their last byte is not read as a command
    // of its own.
    case State::escape_intermediate:
        if (!is_intermediate(byte)) {
            to_ground();
        }
        break;
    case State::csi:
        if (is_final(byte)) {
            end_csi(byte);
            to_ground();
        } else if (is_intermediate(byte)) {
            intermediate_ = static_cast<char>(byte);
        } else if (intermediate_ != 0 || (is_private_marker(byte) && !parameters_.empty())) {
            state_ = State::csi_ignore; // a parameter after an intermediate, or a marker inside
        } else if (is_private_marker(byte)) {
            private_ = true;
        } else if (is_parameter(byte)) {
            if (parameters_.size() < max_parameters) {
                parameters_ += static_cast<char>(byte);
            } else {
                parameters_lost_ = true;
            }
        }
        break;
    // The malformed sequence is read through to its final byte and has no effect on the rendition.
    case State::csi_ignore:
        if (is_final(byte)) {
            to_ground();
        }
        break;
    case State::string: break;
    }
}

// Leaves parameters_ as they are; they are cleared when the next control sequence opens.
void RenditionTracker::to_ground() {
    state_ = State::ground;
    open_.clear();
    open_lost_ = false;
}

void RenditionTracker::enter(State state, std::uint8_t byte) {
    state_ = state;
    open_.assign(1, static_cast<char>(byte));
    open_lost_ = false;
}

void RenditionTracker::end_csi(std::uint8_t final_byte) {
    // A private marker gives the final byte another meaning: ESC [ > 4;2 m is not SGR and must not
    // set underline and faint.
    if (private_) {
        return;
    }
    if (final_byte == 'm' && intermediate_ == 0) {
        // With part of the list gone, its effect cannot be told. unknown_ makes changed() true, so
        // give_back still sends a reset, until reset() clears the flag.
        if (parameters_lost_) {
            unknown_ = true;
        } else {
            apply_sgr(parameters_);
        }
    } else if (final_byte == 'p' && intermediate_ == '!') {
        reset(); // DECSTR, the soft reset, sets the rendition to normal too
    }
}

void RenditionTracker::apply_sgr(std::string_view parameters) {
    const std::vector<std::string_view> parts = split(parameters);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const unsigned value = value_of(part);
        // A colour given in the parameters that follow (ITU T.416 as xterm
        // reads it): 5;index or 2;red;green;blue. Without a form the
        // parameter says nothing.
        if ((value == 38 || value == 48 || value == 58) &&
            part.find(':') == std::string_view::npos) {
            // In "38;5;208;1" the form is 5, so two more parts belong to the colour: "38;5;208" is
            // applied as one parameter and the loop goes on at "1".
            const unsigned form = i + 1 < parts.size() ? value_of(parts[i + 1]) : 0;
            const std::size_t more = form == 5 ? 2 : form == 2 ? 4 : 0;
            if (more == 0) {
                // Only the colour code itself is dropped; the parts after it are read as ordinary
                // parameters.
                continue;
            }
            // A list that ends early is cut at its last part: "38;2;10" is kept as it stands.
            const std::size_t last = std::min(i + more, parts.size() - 1);
            const std::string_view& end = parts[last];
            // All parts are views into the same text, so the span from the first one's start to
            // the last one's end includes the semicolons between them.
            apply_parameter(std::string_view(
                part.data(), static_cast<std::size_t>(end.data() + end.size() - part.data())));
            i = last;
            continue;
        }
        apply_parameter(part);
    }
}

void RenditionTracker::apply_parameter(std::string_view parameter) {
    // Reading stops at a colon or semicolon, so a whole colour such as "38;5;208" still selects
    // case 38.
    const unsigned value = value_of(parameter);
    switch (value) {
    case 0: reset(); return;
    case 1: set(bold, parameter); return;
    case 2: set(faint, parameter); return;
    case 3: set(italic, parameter); return;
    case 4:
        // 4:0 is underline off, as 24 is.
        if (const std::size_t colon = parameter.find(':');
            colon != std::string_view::npos && value_of(parameter.substr(colon + 1)) == 0) {
            clear(underline);
        } else {
            set(underline, parameter);
        }
        return;
    // Both blink rates share one slot, so the later replaces the earlier, and 25 clears either.
    case 5:
    case 6: set(blink, parameter); return;
    case 7: set(inverse, parameter); return;
    case 8: set(conceal, parameter); return;
    case 9: set(strike, parameter); return;
    // Shares the slot of 4, so the newer underline style replaces the older one and 24 ends both.
    case 21: set(underline, parameter); return;
    // SGR has one code to end both bold and faint, so both slots are emptied.
    case 22:
        clear(bold);
        clear(faint);
        return;
    case 23: clear(italic); return;
    case 24: clear(underline); return;
    case 25: clear(blink); return;
    case 27: clear(inverse); return;
    case 28: clear(conceal); return;
    case 29: clear(strike); return;
    case 38: set(foreground, parameter); return;
    case 39: clear(foreground); return;
    case 48: set(background, parameter); return;
    case 49: clear(background); return;
    case 53: set(overline, parameter); return;
    case 55: clear(overline); return;
    case 58: set(underline_colour, parameter); return;
    case 59: clear(underline_colour); return;
    default: break;
    }
    if ((value >= 30 && value <= 37) || (value >= 90 && value <= 97)) {
        set(foreground, parameter);
    } else if ((value >= 40 && value <= 47) || (value >= 100 && value <= 107)) {
        set(background, parameter);
    } else {
        add_other(parameter);
    }
}

void RenditionTracker::add_other(std::string_view parameter) {
    const auto end = others_.begin() + static_cast<std::ptrdiff_t>(other_count_);
    auto found = std::find(others_.begin(), end, parameter);
    if (found == end && other_count_ == max_others) {
        found = others_.begin(); // the oldest goes
    }
    // A repeated or evicted entry is rotated to the end and overwritten there: a, b, c with b
    // again becomes a, c, b. The list thus stays in order of last use, without duplicates.
    if (found != end) {
        std::rotate(found, found + 1, end);
        --other_count_;
    }
    others_[other_count_++] = parameter;
}

// Clears only the rendition. apply_sgr may call this halfway through a list such as "0;1" while
// its views still point into parameters_, so that text must stay untouched.
void RenditionTracker::reset() {
    for (std::string& slot : slots_) {
        slot.clear();
    }
    other_count_ = 0;
    unknown_ = false;
}

} // namespace host

// The rendition (SGR state: bold, colours, underline...) that a byte stream
// written to a terminal leaves in force there, followed as the terminal
// follows it, so that a show stopped or ended early can give the terminal
// back in its default rendition and, once continued, put the stream's own
// back before the stream goes on.
//
// The bytes are parsed as a terminal parses them (the DEC/ECMA-48 state
// machine: ESC, CSI, control strings; CAN and SUB cancel, ESC restarts), so
// an SGR inside a title string or a private sequence changes nothing. Every
// limit is fixed: a hostile stream costs no more memory than the show's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace host {

class RenditionTracker {
  public:
    void feed(std::span<const std::uint8_t> bytes);

    // Whether text written now would not come out in the terminal's default
    // rendition.
    bool changed() const;
    // Whether the stream stopped inside a sequence the terminal is still
    // reading.
    bool in_sequence() const { return state_ != State::ground; }

    // What gives the terminal back: CAN to end a sequence left open, then
    // SGR 0 if the rendition changed. Empty where nothing is to be undone.
    std::string give_back() const;
    // What puts the stream's state back after give_back(): its rendition as
    // one SGR, then the open sequence's bytes so far (so the rest of it,
    // still to come, completes it).
    std::string take_back() const;

  private:
    enum class State { ground, escape, escape_intermediate, csi, csi_ignore, string };

    // Where an SGR parameter's effect is kept: the parameter that last set
    // each attribute, as the stream wrote it.
    enum Slot : std::size_t {
        bold,
        faint,
        italic,
        underline,
        blink,
        inverse,
        conceal,
        strike,
        overline,
        foreground,
        background,
        underline_colour,
        slot_count
    };

    void step(std::uint8_t byte);
    void to_ground();
    void enter(State state, std::uint8_t byte);
    void end_csi(std::uint8_t final_byte);
    void apply_sgr(std::string_view parameters);
    void apply_parameter(std::string_view parameter);
    void set(Slot slot, std::string_view parameter) { slots_[slot] = parameter; }
    void clear(Slot slot) { slots_[slot].clear(); }
    void add_other(std::string_view parameter);
    void reset();

    // The longest CSI parameter string followed; a longer SGR cannot be
    // known, and is taken to have changed the rendition.
    static constexpr std::size_t max_parameters = 128;
    // How much of an open sequence is kept to be written again.
    static constexpr std::size_t max_open = 256;
    // Parameters outside the slots (a terminal's own extensions), kept in
    // order of arrival, the oldest dropped first.
    static constexpr std::size_t max_others = 8;

    State state_ = State::ground;
    std::string parameters_;
    bool parameters_lost_ = false;
    bool private_ = false;  // a private marker (< = > ?) opened the parameters
    char intermediate_ = 0; // the last intermediate byte, or 0
    std::string open_;
    bool open_lost_ = false;

    std::array<std::string, slot_count> slots_{};
    std::array<std::string, max_others> others_{};
    std::size_t other_count_ = 0;
    bool unknown_ = false; // an SGR too long to follow
};

} // namespace host

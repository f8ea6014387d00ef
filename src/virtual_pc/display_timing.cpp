/*
 * Turns machine time into a dot position within the frame and reads the status bits and retrace
 * edges off it. Cycle counts round down and edge times round up, so at a returned edge time the
 * retrace bit has already changed.
 */
#include "virtual_pc/display_timing.h"

namespace vpc {

namespace {

constexpr long long retrace_first_dot =
    DisplayTiming::retrace_first_line * DisplayTiming::dots_per_line;
// Exclusive: retrace covers dots 370,800 to 372,599 of the frame's 404,100.
constexpr long long retrace_end_dot =
    retrace_first_dot + DisplayTiming::retrace_lines * DisplayTiming::dots_per_line;

} // namespace

bool DisplayTiming::in_vertical_retrace(Nanos now) const {
    if (!has_retrace_) {
        return false;
    }
    const long long dot = cycles_in(now, dot_hz) % dots_per_frame;
    return dot >= retrace_first_dot && dot < retrace_end_dot;
}

std::uint8_t DisplayTiming::input_status(Nanos now) const {
    if (!has_retrace_) {
        return 0x00;
    }
    const long long dot = cycles_in(now, dot_hz) % dots_per_frame;
    const long long line = dot / dots_per_line;
    const bool active = line < visible_lines && dot % dots_per_line < visible_dots;
    std::uint8_t status = active ? 0x00 : display_disabled;
    // Retrace lies below the 400 visible lines, so both bits are set then: 09h.
    if (dot >= retrace_first_dot && dot < retrace_end_dot) {
        status |= vertical_retrace;
    }
    return status;
}

Nanos DisplayTiming::retrace_start(long long frame) {
    return time_of_cycle(frame * dots_per_frame + retrace_first_dot, dot_hz);
}

Nanos DisplayTiming::next_retrace_edge(Nanos now) const {
    const long long frame = frame_number(now);
    const long long first_dot = frame * dots_per_frame;
    const Nanos start = time_of_cycle(first_dot + retrace_first_dot, dot_hz);
    const Nanos end = time_of_cycle(first_dot + retrace_end_dot, dot_hz);
    // Strict, so a call made exactly at the start gets the end, never `now` itself.
    if (now < start) {
        return start;
    }
    if (now < end) {
        return end;
    }
    return retrace_start(frame + 1);
}

Nanos DisplayTiming::next_retrace_start(Nanos now) const {
    long long frame = frame_number(now);
    // Steps at most once: when this frame's retrace has begun, the next frame's is still ahead.
    while (retrace_start(frame) <= now) {
        ++frame;
    }
    return retrace_start(frame);
}

} // namespace vpc

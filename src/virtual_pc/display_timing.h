// The CRT timing of VGA text mode 3 and input status #1.
//
//   port   access  what
//   3DAh   r       input status #1: bit 3 vertical retrace, bit 0 display
//                  disabled (horizontal or vertical blanking); reading it
//                  also resets the attribute controller's flip-flop
//
// Mode 3 as the BIOS sets it (IBM VGA Technical Reference, CRT controller
// register values for mode 3 at the 28.322 MHz clock, 9-dot characters):
// horizontal total 5Fh (characters less 5) = 100 characters, 900 dots a
// line, 80 displayed (720 dots); vertical total 1BFh (lines less 2) = 449
// lines, 400 displayed; vertical retrace start 19Ch = line 412, retrace end
// 0Eh in the low four bits of the line count = line 414, so bit 3 is set for
// 2 lines. Measured
// in DOSBox 0.74 with the PIT by tests/dos/probe.cpp: 17,024 to 17,025 PIT
// clocks a frame (70.09 Hz), bit 3 high for about 62 us.
#pragma once

#include "virtual_pc/clock.h"

#include <cstdint>

namespace vpc {

// 720x400 text at a 28.322 MHz dot clock: 900 dots a line, 449 lines a
// frame, 70.087 frames a second. Vertical retrace takes lines 412-413.
class DisplayTiming {
  public:
    static constexpr std::uint16_t input_status_port = 0x3DA;
    static constexpr std::uint8_t display_disabled = 0x01;
    static constexpr std::uint8_t vertical_retrace = 0x08;
    static constexpr long long dot_hz = 28'322'000;
    static constexpr long long dots_per_line = 900;
    static constexpr long long visible_dots = 720;
    static constexpr long long lines_per_frame = 449;
    static constexpr long long visible_lines = 400;
    static constexpr long long retrace_first_line = 412;
    static constexpr long long retrace_lines = 2;
    static constexpr long long dots_per_frame = dots_per_line * lines_per_frame;

    // A display without retrace (no colour adapter behind the port, or an
    // emulation that never changes the bit) reads back a constant.
    explicit DisplayTiming(bool has_retrace = true) : has_retrace_(has_retrace) {}

    std::uint8_t input_status(Nanos now) const;
    bool in_vertical_retrace(Nanos now) const;
    long long frame_number(Nanos now) const { return cycles_in(now, dot_hz) / dots_per_frame; }
    // When the vertical retrace of frame `frame` begins.
    static Nanos retrace_start(long long frame);
    // The first retrace start strictly after `now`.
    Nanos next_retrace_start(Nanos now) const;
    // When the vertical retrace bit next changes after `now`: the end of the
    // retrace under way, or the start of the next.
    Nanos next_retrace_edge(Nanos now) const;
    static double frame_hz() { return static_cast<double>(dot_hz) / dots_per_frame; }
    bool has_retrace() const { return has_retrace_; }

  private:
    bool has_retrace_;
};

} // namespace vpc

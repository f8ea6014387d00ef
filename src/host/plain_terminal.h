// The terminals the show is not drawn on (TERM=dumb, or one another show
// holds): a terminal on standard input is the virtual PC's keyboard alone,
// the bytes typed going into the BIOS keyboard buffer as they come, and a
// terminal on standard output gets the DOS bytes as a file does. What the
// show changed of either is given back when it stops or a signal ends it,
// and taken again when it is continued: the keyboard's modes, and the
// rendition (colours, bold...) that the DOS bytes left in force.
#pragma once

#include "host/rendition.h"
#include "terminal_os/signals.h"
#include "terminal_os/tty.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"

#include <cstdint>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>

namespace host {

// Rests until the host's time reaches `until` on `clock` (none: for ever) or
// one of `fds` polls ready; whether the time came.
bool rest_on(std::span<pollfd> fds, const vpc::PacedClock& clock, std::optional<vpc::Nanos> until);

class PlainTerminal {
  public:
    // `keyboard` null where standard input is no terminal; `output_fd` -1
    // where standard output is none.
    PlainTerminal(vpc::Machine& machine, terminal::Tty* keyboard, int output_fd);
    ~PlainTerminal();
    PlainTerminal(const PlainTerminal&) = delete;
    PlainTerminal& operator=(const PlainTerminal&) = delete;

    // Takes the terminals. Call before the run.
    void start();
    // Rests the host until its time reaches `until` on `clock` (none: for
    // ever), or until a key or a signal comes: then the signals are handled
    // and the keys typed go into the keyboard buffer, between frames, and
    // the rest ends early (false).
    bool rest_until(const vpc::PacedClock& clock, std::optional<vpc::Nanos> until);
    // Gives the keyboard back; the output stays as the program left it.
    void finish();

    // Told of the DOS bytes once they are written to the output terminal.
    void written(std::span<const std::uint8_t> bytes);

  private:
    void take();
    // Before the show leaves early or stops: the keyboard's modes, and the
    // output terminal's default rendition.
    void give_back();
    void give_back_keyboard();
    // What a crash handler writes, published again.
    void publish();
    void write_output(std::string_view bytes) const;
    void take_keys();
    void handle_signals();

    vpc::Machine& machine_;
    terminal::Tty* keyboard_;
    int output_fd_;
    RenditionTracker rendition_;
    std::string published_;
    bool taken_ = false;
    terminal::SignalGuard signals_;
};

} // namespace host

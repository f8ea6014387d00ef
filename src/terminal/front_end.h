// The virtual PC's monitor and keyboard on the controlling terminal. The
// virtual screen is the truth: at every retrace what changed on it is drawn,
// the terminal's colours follow the DAC, and the keys typed go into the
// BIOS keyboard buffer. The terminal is given back as it was on every way
// out.
#pragma once

#include "terminal/capabilities.h"
#include "terminal/key_decoder.h"
#include "terminal/palette.h"
#include "terminal/probe.h"
#include "terminal/renderer.h"
#include "terminal/signals.h"
#include "terminal/tty.h"
#include "virtual_pc/machine.h"

#include <optional>
#include <string>

namespace terminal {

struct FrontEndSettings {
    std::string term;       // TERM
    std::string colorterm;  // COLORTERM
    bool in_tmux = false;   // TMUX is set
    bool in_screen = false; // STY is set
};

class FrontEnd {
  public:
    // How long a terminal that never answers may hold up the start; one that
    // answers ends the wait with its reply to the last query.
    static constexpr Nanos reply_timeout = std::chrono::milliseconds(75);

    FrontEnd(vpc::Machine& machine, Tty& tty, const FrontEndSettings& settings);
    ~FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // Takes the terminal, asks it what it shows, and puts the virtual
    // console's cursor where the terminal's is. Call before the run.
    void start();
    // The last frame, the cursor under it, the terminal given back.
    void finish();

  private:
    enum class Phase { inline_text, picture };

    void on_retrace();
    void read_input(int timeout_ms);
    void deliver(std::vector<InputEvent>& events);
    void await_replies(const std::string& queries);
    void present(bool force);
    void handle_signals();
    void leave(std::string& out);
    // `cursor_row`: the virtual row the terminal's cursor was left on.
    void resume(int cursor_row);
    std::string restore_sequence() const;
    void update_emergency();
    void send(std::string& out);
    bool screen_changed() const;
    int cursor_style_for_bios() const;

    vpc::Machine& machine_;
    Tty& tty_;
    PaletteProtocol protocol_;
    ColourDepth depth_;
    SignalGuard signals_;
    InputDecoder input_;
    TerminalFacts facts_;
    TerminalScreen screen_;
    std::optional<PaletteFade> palette_;
    std::array<vpc::DacColor, 16> start_dac_{};
    Phase phase_ = Phase::inline_text;

    std::uint64_t seen_text_ = ~0ull;
    std::uint64_t seen_scrolls_ = 0;
    std::uint64_t seen_bios_ = 0;
    std::uint64_t start_shape_changes_ = 0;
    int seen_row_ = -1;
    int seen_column_ = -1;
    TextColours seen_colours_{};
    bool dirty_ = true;
    int shown_style_ = -1; // the DECSCUSR style last sent, -1 none
    std::string emergency_;
    bool started_ = false;
    bool finished_ = false;
};

} // namespace terminal

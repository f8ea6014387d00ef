// The virtual PC's monitor and keyboard on the controlling terminal. The
// virtual screen is the truth: at every retrace what changed on it is drawn,
// the terminal's colours follow the DAC, and the keys typed go into the
// BIOS keyboard buffer. The terminal is given back as it was on every way
// out.
#pragma once

#include "terminal/capabilities.h"
#include "terminal/capability_probe.h"
#include "terminal/frame_flow.h"
#include "terminal/key_decoder.h"
#include "terminal/palette.h"
#include "terminal/renderer.h"
#include "terminal/signals.h"
#include "terminal/tty.h"
#include "virtual_pc/machine.h"

#include <optional>
#include <span>
#include <string>

namespace terminal {

struct FrontEndSettings {
    std::string term;       // TERM
    std::string colorterm;  // COLORTERM
    bool in_tmux = false;   // TMUX is set
    bool in_screen = false; // STY is set: inside GNU screen
};

// The monitor switches from the terminal's own colours to the DAC's exact
// colours only while every text colour is black: then the switch cannot be
// seen, and nothing of what was in the window comes back with the colours.
bool whole_screen_dark(const TextColours& colours);

// Where the screen asks for a key ("press any key", in any case): its row,
// and the column just past the words that run on from there. A window too
// small for the picture keeps it in view while nothing is being typed.
struct KeyPrompt {
    int row;
    int end_column;
};
std::optional<KeyPrompt> key_prompt(std::span<const std::uint16_t> page);

class FrontEnd {
  public:
    FrontEnd(vpc::Machine& machine, Tty& tty, const FrontEndSettings& settings);
    ~FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // Takes the terminal and asks it what it shows; the answers are taken as
    // they come, and nothing waits for them: the show starts at once, at
    // the terminal's cursor. Call before the run.
    void start();
    // The last frame, the cursor under it, the terminal given back.
    void finish();

  private:
    enum class Phase { inline_text, picture };

    void on_retrace();
    void read_input(int timeout_ms);
    void deliver(std::vector<InputEvent>& events);
    void take_reply(const Reply& reply);
    bool erases_in_colour() const;
    // The decoder told which replies may still come.
    void expect_replies();
    // What the fade may change of the terminal's palette, and what the cells
    // show instead where it may not.
    void follow_dac(std::string& out, SlotColours& instead);
    void present(bool force);
    // A window smaller than the picture shows its top-left, but follows the
    // cursor once the program shows it again after hiding it: what is typed
    // there (the verdict) stays in view, its line wrapped where the window is
    // narrower.
    void keep_typing_in_view(std::string& out);
    // The row asking for a key is kept in view, wrapped where the window is
    // narrower than its words.
    void keep_prompt_in_view(std::string& out);
    // The first virtual row the inline part has drawn on.
    int first_drawn_row() const;
    void handle_signals();
    void leave(std::string& out);
    // Reads the answers still to come (the frames' status answers, the
    // start-up questions' open batch), for a bounded time.
    void await_answers();
    // Takes the terminal again and draws everything anew, with the
    // terminal's cursor on virtual (row, column); column -1: not known.
    void resume(int cursor_row, int cursor_column);
    std::string restore_sequence() const;
    void update_emergency();
    void send(std::string& out);
    bool screen_changed() const;
    int cursor_style_for_bios() const;

    vpc::Machine& machine_;
    Tty& tty_;
    PaletteProtocol protocol_;
    SignalGuard signals_;
    InputDecoder input_;
    CapabilityProbe probe_;
    FrameFlow flow_;
    bool answered_ = false; // the terminal has answered something
    ColourDepth depth_ = ColourDepth::indexed16;
    TerminalScreen screen_;
    TerminalPalette palette_;
    bool colours_changed_ = false; // the DAC left its start colours
    bool cursor_hidden_in_picture_ = false;
    bool own_cursor_before_asked_ = false; // the visibility question came after our own
    bool went_dark_ = false;               // the screen was dark at a frame the link could not take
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

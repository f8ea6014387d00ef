// The virtual PC's monitor on one terminal, as a value: given each frame the
// machine hands out at a retrace, the terminal's answers as they come and
// what is known of it, it returns the bytes that bring the terminal to the
// picture, and it turns what is typed into PC keystrokes. The virtual screen
// is the truth: what changed on it is drawn, the terminal's colours follow
// the DAC, and the terminal is given back as it was. It holds no file, clock,
// signal or global: whoever owns the terminal moves the bytes and says what
// time it is, and any number of monitors live in one process.
//
// How a session drives it:
//   Monitor monitor(environment, columns, rows);
//   console cursor to (monitor.console_start_row(), 0), then
//   send(monitor.start(first_frame, now));
//   at every retrace: send(monitor.show(frame, now));
//   whatever the terminal sends: send(monitor.input(bytes, now, keys)),
//       and the keys to the machine's keyboard;
//   at next_deadline(): send(monitor.expire(now, keys));
//   on a new window size: send(monitor.resize(columns, rows, now));
//   before any write, restore_bytes() where a crash handler finds them;
//   at the end (or before the terminal goes to another program):
//       send(monitor.leave(frame, now)), then read the answers while
//       awaiting_answers(now); after another program had it:
//       send(monitor.resume(frame, now, columns, rows, ...)).
#pragma once

#include "monitor/key_decoder.h"
#include "monitor/renderer.h"
#include "terminal/capabilities.h"
#include "terminal/capability_probe.h"
#include "terminal/frame_flow.h"
#include "terminal/palette.h"
#include "virtual_pc/frame.h"
#include "virtual_pc/keyboard.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace monitor {

using Nanos = std::chrono::nanoseconds;

// The monitor switches from the terminal's own colours to the DAC's exact
// colours only while every text colour is black: then the switch cannot be
// seen, and nothing of what was in the window comes back with the colours.
bool whole_screen_dark(const TextColours& colours);

// Every text colour at most this bright (of 255): a DAC entry of 12 of 63
// and below, the fade's last 12 of its 64 steps for the brightest colour.
inline constexpr std::uint8_t dark_enough = 48;
bool nearly_dark(const TextColours& colours);

// Where the screen asks for a key ("press any key", in any case): its row,
// and the column just past the words that run on from there. A window too
// small for the picture keeps it in view while nothing is being typed.
struct KeyPrompt {
    int row;
    int end_column;
    friend bool operator==(const KeyPrompt&, const KeyPrompt&) = default;
};
std::optional<KeyPrompt> key_prompt(std::span<const std::uint16_t> page);

class Monitor {
  public:
    Monitor(const terminal::TerminalEnvironment& environment, int columns, int rows);

    // The row the console starts on: the show goes on where the shell left
    // the cursor, taken to be the window's bottom row.
    int console_start_row() const;

    // The start-up questions; the first frame is what the terminal shows
    // (nothing of the show yet). Nothing waits for the answers.
    std::string start(const vpc::Frame& first, Nanos now);
    // At a retrace: the bytes that show the frame ("" when nothing changed,
    // or when the link has not taken the frames before: then a later frame
    // brings the screen as it is then). `force` draws whatever the link has
    // on its way (the last frame).
    std::string show(const vpc::Frame& frame, Nanos now, bool force = false);
    // What the terminal sent: replies are taken, keystrokes added to `keys`;
    // the bytes to send back (the next questions, colours put back).
    std::string input(std::span<const std::uint8_t> bytes, Nanos now,
                      std::vector<vpc::Keystroke>& keys);
    // A lone Esc, or a sequence left unfinished, after its time.
    std::string expire(Nanos now, std::vector<vpc::Keystroke>& keys);
    // When expire() or show() must be called even if nothing comes (none:
    // never): a sequence left unfinished, or a frame held back for a link
    // whose answer may never come.
    std::optional<Nanos> next_deadline() const;
    // Whether the frame differs from the one last drawn (or the terminal
    // wants everything drawn again).
    bool changed(const vpc::Frame& frame) const { return screen_changed(frame); }
    // The window changed size.
    std::string resize(int columns, int rows, Nanos now);

    // The cursor under the picture, where the console's is, and the terminal
    // given back as it was.
    std::string leave(const vpc::Frame& last, Nanos now);
    // After leave(): answers still on their way, which would reach the shell
    // as typed text once the terminal is given back: read them (for a
    // bounded time) while this holds.
    bool awaiting_answers(Nanos now) const;
    // Takes the terminal again after another program may have had it, and
    // draws everything anew. `after_own_leave`: the shell wrote under the
    // show (the show was stopped): the inline part starts again on the
    // terminal's cursor line. Else the cursor is where the last frame put it.
    std::string resume(const vpc::Frame& frame, Nanos now, int columns, int rows,
                       bool after_own_leave);

    // What gives the terminal back from any moment: written by a crash
    // handler, after a CAN that ends a half-written sequence. It undoes the
    // bytes returned so far.
    std::string restore_bytes() const;

    int columns() const { return screen_.columns(); }
    int rows() const { return screen_.rows(); }
    const terminal::Capabilities& capabilities() const { return probe_.capabilities(); }
    const terminal::FrameFlow& flow() const { return flow_; }

  private:
    enum class Phase { inline_text, picture };

    void deliver(std::vector<InputEvent>& events, Nanos now, std::vector<vpc::Keystroke>& keys,
                 std::string& out);
    void take_reply(const terminal::Reply& reply, Nanos now, std::string& out);
    bool erases_in_colour() const;
    // The Linux console, and an editor's terminal of 8 colours.
    bool bright_by_bold() const;
    // The decoder told which replies may still come.
    void expect_replies(Nanos now);
    // What the fade may change of the terminal's palette, and what the cells
    // show instead where it may not.
    void follow_dac(const vpc::Frame& frame, Nanos now, std::string& out,
                    terminal::SlotColours& instead);
    // The colours the cells are repainted in where the palette cannot
    // follow, kept without a jump when an answer comes during the fade.
    // Whether a repainted cell keeps the terminal's own colour this frame.
    bool keeps_own_colour(std::size_t slot, const terminal::UserColours& shown,
                          const std::optional<terminal::Rgb16>& repainted) const;
    terminal::SlotColours repainted_from_anchors(const terminal::UserColours& shown,
                                                 const vpc::TextPalette& current);
    std::string present(const vpc::Frame& frame, Nanos now, bool force);
    // Whether the picture is drawn in the terminal's 16 colours set to the
    // DAC's: where exact colours are not drawn exactly and all 16 may be set.
    bool picture_on_palette() const;
    // A window smaller than the picture shows its top-left, but follows the
    // cursor once the program shows it again after hiding it: what is typed
    // there (the verdict) stays in view, its line wrapped where the window is
    // narrower.
    void keep_typing_in_view(const vpc::Frame& frame, std::string& out);
    // The row asking for a key is kept in view, wrapped where the window is
    // narrower than its words.
    void keep_prompt_in_view(const vpc::Frame& frame, std::string& out);
    bool screen_changed(const vpc::Frame& frame) const;
    // Whether a lit frame after the black waits, so that the terminal shows
    // the black as long as the machine did.
    bool hold_for_dark(const vpc::Frame& frame, const TextColours& colours, Nanos now);
    // The black has just been sent: when the terminal will be at it.
    void dark_sent(Nanos now);
    // A screen of `columns` x `rows` drawn as this terminal draws: its erase
    // colour, character set and way of showing bright colours.
    TerminalScreen new_screen(int columns, int rows, terminal::ColourDepth depth) const;
    // Whether the window is to be blacked for the picture now.
    bool dark_now(const TextColours& colours) const;
    void send(std::string& out, Nanos now);

    terminal::PaletteProtocol protocol_;
    InputDecoder input_;
    terminal::CapabilityProbe probe_;
    terminal::FrameFlow flow_;
    bool answered_ = false; // the terminal has answered something
    terminal::ColourDepth depth_ = terminal::ColourDepth::indexed16;
    std::shared_ptr<const terminal::Charset> charset_; // none: UTF-8
    TerminalScreen screen_;
    terminal::TerminalPalette palette_;
    bool colours_changed_ = false; // the DAC left its start colours
    bool cursor_hidden_in_picture_ = false;
    bool own_cursor_before_asked_ = false; // the visibility question came after our own
    bool went_dark_ = false;               // the screen was dark at a frame the link could not take
    // Some colour is repainted in the cells, not followed by the palette.
    bool cells_follow_ = false;
    terminal::UserColours console_colours_; // the Linux console's own
    bool picture_on_palette_ = false;
    bool console_palette_ = false; // its palette is set (it said it is the console)
    bool palette_seen_ = true;     // a palette change shows on what is drawn
    bool held_ = false;            // a frame the link could not take is not drawn yet
    vpc::TextPalette start_dac_{};
    // Where the repainted cells go on from after a late answer: the colour
    // last painted and the DAC entry it was painted for.
    struct FadeAnchor {
        terminal::Rgb16 colour;
        vpc::DacColor entry;
    };
    std::array<std::optional<FadeAnchor>, terminal::colour_slots> anchors_{};
    terminal::SlotColours painted_{}; // last frame's repainted colours
    std::array<terminal::Rgb16, terminal::colour_slots> painted_from_{};
    terminal::Rgb16 painted_background_{};
    vpc::TextPalette painted_dac_{};
    Phase phase_ = Phase::inline_text;
    std::optional<vpc::Frame> seen_; // the last frame drawn
    std::uint64_t start_shape_changes_ = 0;
    bool dirty_ = true;
    int shown_style_ = -1; // the DECSCUSR style last sent, -1 none
    std::optional<Nanos> probe_deadline_;
    // The dark moment lasts on the terminal as long as on the machine, from
    // when the terminal reads the black: the machine's first dark frame and
    // its first lit one after it, when the black was sent, when the
    // terminal is taken to read it by the link's rate and by the black's own
    // answer (and the answers due before that one), and until when a lit
    // frame is held.
    std::optional<Nanos> machine_dark_at_;
    std::optional<Nanos> machine_lit_at_;
    std::optional<Nanos> dark_sent_at_;
    std::optional<Nanos> dark_shown_at_;
    std::size_t dark_answers_due_ = 0;
    std::optional<Nanos> dark_answered_at_;
    std::optional<Nanos> dark_hold_until_;
    bool dark_late_ = false; // the black went out after the dark frames
    bool lit_after_dark_ = false;
    bool started_ = false;
    bool left_ = false;
};

} // namespace monitor

// Asks the terminal what it can do, and fills the capability record
// (capabilities.h) from its answers as they come. It does no I/O and never
// waits: the front end sends what it is given, draws at once, and feeds it
// every reply whenever one arrives, for the whole run.
//
// How the front end drives it:
//   CapabilityProbe probe(TerminalEnvironment::read(...));
//   send(probe.start(now));           // the first questions, ending in DA1
//   on every Reply the decoder gives, at any time:
//       probe.take(reply, now);
//       send(probe.next());           // "" mostly; the second questions
//                                     // once the first DA1 is in
//   keep the decoder told, after every reply and give_up():
//       set_cursor_report_expected(probe.cursor_report_outstanding()),
//       set_replies_expected_until(probe.replies_expected_until()).
//   before the show changes any colour of its own: probe.give_up(now), so
//       no colour probe runs under the fade (late answers are still taken).
//   the emergency and exit paths also send probe.restore_bytes().
//   decisions: probe.capabilities() (the record; see capabilities.h).
//   the front end's own questions (the cursor after a resume) go out only
//       once finished() or given up: their DA1 would end a batch early.
//
// The questions:
//   1. where the cursor is, the default foreground and background and the
//      16 palette entries (OSC terminals), XTVERSION and DA2, then DA1. All of
//      them are safe everywhere: nothing is printed by a terminal or a
//      multiplexer that does not know them.
//   2. once the first DA1 is in, and only where the answers allow it:
//      DECRQSS (cursor style) and DECRQM (25, 2026), never through GNU
//      screen, which prints a DCS's body; and for palette entry 1 (or the
//      first reported), the foreground and the background, each reported:
//      set a colour 16 steps away, ask, reset (OSC 104/110/111), ask, and
//      set the reported colour back, all in the one write. So the probe
//      never leaves a colour changed, whether the read-backs come or not.
//      Then DA1.
// A batch's DA1 settles what it asked: a fact it did not bring is absent.
// Replies keep their order, so the n-th answer for a probed colour after the
// second batch is its n-th read-back, never taken for the reported colour.
#pragma once

#include "terminal/capabilities.h"
#include "terminal/input_tokens.h"
#include "terminal/palette.h"
#include "terminal/replies.h"

#include <optional>
#include <string>
#include <vector>

namespace terminal {

class CapabilityProbe {
  public:
    // What the colour probe moves each 8-bit channel by: enough to survive a
    // terminal that keeps fewer bits, and put back in the same write.
    static constexpr int nudge = 16;
    // How long after the last DA1 (or a give-up) answers may still come: a
    // multiplexer passes some questions on to the terminal outside it, whose
    // answers come after the multiplexer's own DA1 (GNU screen, OSC 11).
    static constexpr Nanos late_window = std::chrono::seconds(1);

    // The palette protocol as the record decides it (palette_protocol()).
    explicit CapabilityProbe(TerminalEnvironment environment, bool ask_cursor = true);
    CapabilityProbe(TerminalEnvironment environment, PaletteProtocol protocol,
                    bool ask_cursor = true);

    // The first questions. Call once.
    std::string start(Nanos now);
    // A reply, in the order they came; late ones too.
    void take(const Reply& reply, Nanos now);
    // What to send now ("" when nothing); each batch is handed out once.
    std::string next();
    // No more questions: what is not answered yet counts as absent, a batch
    // not yet handed out is never sent. Answers that still come are taken.
    void give_up(Nanos now);

    // A batch is out and its DA1 has not come (and the probe was not given
    // up).
    bool outstanding() const;
    // Until when replies may still come: for ever while a batch is out, then
    // late_window after its DA1 or the give-up; 0 before start().
    Nanos replies_expected_until() const;
    // The cursor was asked for and has not been reported: a CSI r;c R is a
    // report, not a key. Stays so after give_up(), until one comes.
    bool cursor_report_outstanding() const;
    // Whether the probe has nothing more to ask.
    bool finished() const { return stage_ == Stage::done; }

    // Explicit sets of the reported values of every colour the probe has
    // sent a change for, while that batch's DA1 has not come ("" else). The
    // batch puts them back itself; these are for a write cut short.
    std::string restore_bytes() const;

    const Capabilities& capabilities() const { return caps_; }
    // From the first questions sent to their DA1.
    const std::optional<Nanos>& round_trip() const { return round_trip_; }

  private:
    enum class Stage { not_started, identifying, probing, done };
    // A colour whose read-backs are awaited after the second batch.
    struct ReadBack {
        int which;
        Rgb16 reported;
        Rgb16 nudged;
        int seen = 0; // 0: the set's read-back is next, 1: the reset's, 2: done
    };

    void end_of_batch(Nanos now);
    std::string second_batch();
    void add_colour_probe(int which, std::string& out);
    void take_colour(const ColourReply& reply);
    void settle_identity();
    void settle_second();

    Capabilities caps_;
    PaletteProtocol protocol_;
    bool ask_cursor_;
    Stage stage_ = Stage::not_started;
    bool given_up_ = false;
    bool batch_out_ = false; // pending_ has been handed out
    std::string pending_;
    std::vector<ReadBack> read_backs_;
    bool read_backs_sent_ = false;
    bool read_backs_live_ = false; // their batch was sent and its DA1 not in
    Nanos started_{0};
    std::optional<Nanos> quiet_since_; // the last DA1 or the give-up
    std::optional<Nanos> round_trip_;
};

} // namespace terminal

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
//   1. where the cursor is (if asked for), XTVERSION and DA2, then DA1: CSI
//      sequences without intermediate bytes, which every VT100-class
//      terminal reads to their end and drops if it does not know them, so
//      nothing is printed anywhere. Their answers say who the terminal is
//      (identity.h).
//   2. once the first DA1 is in, only what the identity is known to read
//      (an unknown terminal gets nothing more): the default foreground and
//      background and the 16 palette entries (OSC 10, 11, 4), DECRQSS
//      (cursor style), DECRQM (25, 2026). Then DA1.
//   3. once that DA1 is in, and only where colour sets are known to be
//      read: for palette entry 1 (or the first reported), the foreground
//      and the background, each reported: set a colour 16 steps away, ask,
//      reset (OSC 104/110/111), ask, and set the reported colour back, all
//      in the one write. So this batch never leaves a colour changed,
//      whether the read-backs come or not. Then DA1.
//   4. only for a kind of colour whose set did not read back: alacritty
//      answers a colour question late, with the colour as it is after the
//      whole write, so the put-back of step 3 hides the change. The change
//      is set again and asked, then DA1, then DA1 once more; the reported
//      colour is set back as soon as the read-back comes, at the second DA1
//      at the latest, or at give_up(). A terminal that ignores sets
//      (konsole) is changed by none of it.
// A batch's DA1 settles what it asked: a fact it did not bring is absent.
// An answer before its question went out is not taken: it was typed (a
// paste of a terminal's answers, keys typed ahead), not answered.
// Replies keep their order, so the n-th answer for a probed colour after a
// probe batch is its n-th read-back, never taken for the reported colour.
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
    // terminal that keeps fewer bits.
    static constexpr int nudge = 16;
    // How long after the last DA1 (or a give-up) answers may still come: a
    // multiplexer passes some questions on to the terminal outside it, whose
    // answers come after the multiplexer's own DA1 (GNU screen, OSC 11).
    static constexpr Nanos late_window = std::chrono::seconds(1);

    // The palette protocol as the record decides it (palette_protocol()).
    explicit CapabilityProbe(TerminalEnvironment environment, bool ask_cursor = true);
    CapabilityProbe(TerminalEnvironment environment, PaletteProtocol protocol,
                    bool ask_cursor = true);

    // The first questions. Call once, before drawing anything.
    std::string start(Nanos now);
    // A reply, in the order they came; late ones too.
    void take(const Reply& reply, Nanos now);
    // What to send now ("" when nothing): a batch of questions, handed out
    // once, or colours to put back. Call after every take() and give_up().
    std::string next();
    // No more questions: what is not answered yet counts as absent, a batch
    // not yet handed out is never sent, a colour still changed is put back
    // by the next next(). Answers that still come are taken.
    void give_up(Nanos now);

    // A batch is out and its DA1 has not come (and the probe was not given
    // up).
    bool outstanding() const;
    // Until when replies may still come: for ever while a batch is out, then
    // late_window after its DA1 or the give-up; 0 before start(). Give up
    // when the answers no longer matter: until then an Esc key waits longer.
    Nanos replies_expected_until() const;
    // The cursor was asked for and has not been reported: a CSI r;c R is a
    // report, not a key. Stays so after give_up(), until one comes.
    bool cursor_report_outstanding() const;
    // Whether the probe has nothing more to ask.
    bool finished() const { return stage_ == Stage::done; }

    // Explicit sets of the reported values of every colour the probe has
    // sent a change for and not yet seen put back ("" when none): for the
    // emergency and exit paths.
    std::string restore_bytes() const;

    const Capabilities& capabilities() const { return caps_; }
    // From the first questions sent to their DA1.
    const std::optional<Nanos>& round_trip() const { return round_trip_; }

  private:
    enum class Stage { not_started, identifying, asking, probing, confirming, settling, done };
    // A colour whose read-backs are awaited after a probe batch.
    struct ReadBack {
        int which;
        Rgb16 reported;
        Rgb16 nudged;
        bool confirm = false; // step 3: one read-back, then put back
        bool sent = false;
        bool put_back = false; // the reported colour was set again after it
        int seen = 0;          // read-backs taken: the set's, then the reset's
        int expected() const { return confirm ? 1 : 2; }
    };

    void end_of_batch(Nanos now);
    void start_probing();
    std::string asking_batch() const;
    std::string second_batch();
    std::string confirm_batch();
    void add_colour_probe(int which, std::string& out);
    void take_colour(const ColourReply& reply);
    void put_back(ReadBack& back);
    void settle_identity();
    void settle_colours();
    void settle_devices();
    void settle_controls();

    Capabilities caps_;
    PaletteProtocol protocol_;
    bool ask_cursor_;
    Stage stage_ = Stage::not_started;
    bool given_up_ = false;
    bool batch_out_ = false; // pending_ has been handed out
    // The colour, cursor style and mode questions have gone out: an answer
    // to one of them before is not the terminal's.
    bool asked_ = false;
    std::string pending_;  // questions
    std::string put_back_; // colours to set back, sent whatever happens
    std::vector<ReadBack> read_backs_;
    Nanos started_{0};
    std::optional<Nanos> quiet_since_; // the last DA1 or the give-up
    std::optional<Nanos> round_trip_;
};

} // namespace terminal

// The one pacer of every host that runs the machine on real time: the
// terminal, the server's visitors, the browser page, the benchmarks.
//
// The machine runs ahead of the host through what nobody can see: a wait
// that ends before the next retrace that shows something new (the time the
// program's writes take, a timer's polls through a pause, retraces whose
// frame is the one already shown), as long as it ends within `horizon` of
// the host's time. The host rests until the moment of the next frame that
// changes something, and then the machine is let on no further than that
// moment: every frame that changes something is shown at its own time. A
// wait for a key rests until a key, a signal or the next change the host
// would show by itself (a blink, a deadline of its own).
//
// What this costs a key: one the program waits for reaches it as the host
// has it (the host is asleep in that wait, and wakes for the key). One typed
// while the program is busy (Ctrl-C, type-ahead) is taken at the host's
// next look, and enters the keyboard at the machine's time, at most
// `horizon` after the host's.
#pragma once

#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"
#include "virtual_pc/pacer.h"
#include "virtual_pc/poll_pacing.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vpc {

// What the pacer asks of the host it runs on and of the viewer the host
// shows the frames on.
class PaceHost {
  public:
    virtual ~PaceHost() = default;

    // Rests until the host's time (PacedClock::host_time) reaches `until`;
    // false when it ended sooner because something came for the machine (a
    // key, a signal, what the viewer was sent), which the host has handled.
    virtual bool rest(Nanos until) = 0;
    // The program waits for a key: rests until one comes, something else
    // comes, or `until` if there is one.
    virtual void await_key(std::optional<Nanos> until) = 0;
    // When what the host shows would next change by itself, the machine
    // as it stands at `now`: the next retrace when the screen differs from
    // the frame shown last, a blink, a deadline of the viewer's own; none
    // if never.
    virtual std::optional<Nanos> next_change(Nanos now) = 0;
    // The program waits for a key and nothing shown changes before
    // next_change(): the host is about to rest for the key.
    virtual void key_wait() {}
    // Whether the program waits for a key, told when it changes.
    virtual void key_awaited(bool) {}
    // After every wait, rested or run ahead: between frames, where the
    // keys the host has go into the machine's keyboard.
    virtual void look() {}
};

class AheadPacer final : public Pacer {
  public:
    // How far the machine's time may run ahead of the host's: a key typed
    // meanwhile reaches it this much late at most.
    static constexpr Nanos horizon = std::chrono::milliseconds(50);

    // `how_far`: the horizon; none at all paces the machine frame by frame,
    // as a host that never runs ahead (a test's baseline).
    AheadPacer(Machine& machine, PacedClock& clock, PaceHost& host, Nanos how_far = horizon);
    ~AheadPacer() override;
    AheadPacer(const AheadPacer&) = delete;
    AheadPacer& operator=(const AheadPacer&) = delete;

    void polled(std::uint16_t port, Nanos now, Nanos steady_until) override;
    void blocked(Nanos now, Nanos until) override;
    void awaiting_key(Nanos now, Nanos until) override;
    void output(Nanos now) override;

    // How often the host was rested (a wake-up each).
    std::uint64_t rests() const { return rests_; }

  private:
    // Lets the machine's time reach `until`: at once when nothing the
    // program does until then is seen, else as the host's time gets there.
    // `change`: when what the host shows would next change, if ever.
    void wait_until(Nanos until, std::optional<Nanos> change);
    // Rests the host until its time reaches `until` (the machine's time
    // then goes there), or less far when something came.
    void rest_until(Nanos until);
    void key_awaited(bool awaited);

    Machine& machine_;
    PacedClock& clock_;
    PaceHost& host_;
    Nanos how_far_;
    // The machine's time is the pacer's to let on: every rest ends on time.
    PollPacing pacing_{Nanos{0}};
    bool key_awaited_ = false;
    std::uint64_t rests_ = 0;
};

} // namespace vpc

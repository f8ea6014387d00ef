// A show session: one machine, its pacer and one monitor over one link. The
// machine's waits rest here, in a poll on the link (and on whatever its
// owner adds: the host's signal pipe), so what the terminal sends is read at
// once; the keys decoded from it go to the machine's keyboard between
// frames, and each frame goes to the monitor and its bytes to the link. On
// a paced clock the machine runs ahead through what the terminal would not
// show (virtual_pc/ahead_pacer.h), and the session sleeps until the next
// frame that changes something, a key or a signal. Nothing here knows what kind of terminal the
// link is, or which process it runs in: the owner takes the terminal's modes and signals, and tells
// the session what they mean (give the terminal back, take it again, a new size).
#pragma once

#include "monitor/monitor.h"
#include "session/link.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"
#include "virtual_pc/pacer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

namespace session {

class Session final : public vpc::Pacer, private vpc::PaceHost {
  public:
    // The exit status of a show whose terminal hung up.
    static constexpr int hung_up_status = 128 + 1;

    // On a real clock the session paces the machine; on simulated time (a
    // test) it reads the link at every chance and the clock jumps.
    Session(vpc::Machine& machine, Link& link, monitor::Monitor& monitor);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Also waits on `fd`; `ready` is called, from inside the run, when it is
    // readable.
    void watch(int fd, std::function<void()> ready);
    // Told of every frame as it comes, before the monitor shows it (the
    // owner's own watch on the screen: an idle limit, a test), from inside
    // the run.
    void on_frame(std::function<void(const vpc::Frame&)> seen) { seen_ = std::move(seen); }
    // Told whenever what the show did for a moment it waited for (a frame
    // drawn, a pause ended) was done more than `late_wake` after it: the
    // host had no time for the show then (a server holds its newcomers back
    // while its shows are told this).
    static constexpr vpc::Nanos late_wake = std::chrono::milliseconds(2);
    void on_late_wake(std::function<void(vpc::Nanos late)> told) { late_ = std::move(told); }
    // Told what gives the terminal back (the monitor's restore bytes)
    // whenever it changes, before the bytes it undoes are written.
    void on_restore(std::function<void(const std::string&)> publish);

    // Plays the program on the machine, shown on the link, and gives the
    // terminal back at the end; the exit status. A hung-up link ends the
    // show at once with hung_up_status.
    int run(int (*program)());
    bool hung_up() const { return hung_up_; }

    // For the owner, from a watch callback. The last frame, the terminal
    // given back as it was and the answers on their way read.
    void give_back();
    // For the owner, from a watch callback or from inside the link's read:
    // the terminal given back, then the program ended at once with `status`
    // (run() returns it), wherever it was. Called again, or once the program
    // has ended, it only gives the terminal back.
    void end_show(int status);
    // Takes the terminal again after give_back() or after another program
    // had it; draws everything anew.
    void take_back(int columns, int rows, bool after_own_give_back);
    void resize(int columns, int rows);
    std::string restore_bytes() const { return monitor_.restore_bytes(); }

    // How often the session has slept (a wait on the link or the clock).
    std::uint64_t waits() const { return waits_; }

    // How the machine's waits reach the one pacer (on simulated time the
    // clock jumps instead), after the first look since the last frame.
    void polled(std::uint16_t port, vpc::Nanos now, vpc::Nanos steady_until) override;
    void blocked(vpc::Nanos now, vpc::Nanos until) override;
    void awaiting_key(vpc::Nanos now, vpc::Nanos until) override;
    void output(vpc::Nanos now) override;
    // How often the pacer rested the host.
    std::uint64_t rests() const { return pacer_ ? pacer_->rests() : 0; }

  private:
    struct Watched {
        int fd;
        std::function<void()> ready;
    };
    // What one look waits on: the link while it has a descriptor and is
    // open, then the watched descriptors.
    struct PollSet {
        std::array<pollfd, 8> fds{};
        nfds_t count = 0;
        bool on_link = false;
    };

    void at_frame(const vpc::Frame& frame);
    // The first look of the machine's after a frame reads the link and the
    // watched descriptors, as a frame shows only.
    void look_after_frame();
    // The host the pacer rests: a wait on the link and the watched
    // descriptors; what it shows changes with a frame that differs from the
    // one drawn last.
    bool rest(vpc::Nanos until) override;
    void await_key(std::optional<vpc::Nanos> until) override;
    std::optional<vpc::Nanos> next_change(vpc::Nanos now) override;
    // Waits until `until` (none: for ever) or until the link or a watched
    // descriptor has something, and handles what came; whether it waited
    // until `until`.
    bool wait(std::optional<vpc::Nanos> until, bool watch_others = true);
    // Reads and handles what the link and the watched descriptors have now.
    void poll_now();
    PollSet poll_set(bool watch_others) const;
    // Calls each watched descriptor that the look found ready.
    void serve_watched(const PollSet& set);
    void take_input();
    // A sequence left unfinished past its time, and the keys decoded so
    // far into the machine's keyboard.
    void expire_due();
    void send(const std::string& bytes);
    void publish_restore(bool always);
    void apply_resize();
    void apply_resume();
    void hang_up();
    vpc::Frame frame_now() const;
    // The link's and the monitor's time: the host's, or the machine's when
    // it has run ahead.
    vpc::Nanos now() const;

    vpc::Machine& machine_;
    Link& link_;
    monitor::Monitor& monitor_;
    vpc::PacedClock* paced_;
    std::optional<vpc::AheadPacer> pacer_;
    std::vector<Watched> watched_;
    std::function<void(const std::string&)> publish_;
    std::function<void(const vpc::Frame&)> seen_;
    std::function<void(vpc::Nanos)> late_;
    std::optional<vpc::Nanos> acted_for_;
    std::string published_;
    std::vector<vpc::Keystroke> keys_;
    std::optional<std::pair<int, int>> new_size_; // columns, rows
    // The terminal taken back, to be drawn anew at the next frame.
    struct Resume {
        int columns;
        int rows;
        bool after_own_give_back;
    };
    std::optional<Resume> resume_;
    bool running_ = false;
    bool given_back_ = false;
    bool hung_up_ = false;
    bool look_due_ = false;
    // The host's time of the last rest, which read the link.
    vpc::Nanos looked_at_{0};
    std::uint64_t waits_ = 0;
};

} // namespace session

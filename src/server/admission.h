// Who may start a show, and when, once the server has more visitors than it
// can play to on time: the shows in progress keep their rhythm, newcomers
// wait in line (told their place) or are told the server is full.
//
// The listener decides, on what the shows in progress tell it: each show's
// process reports when it woke more than 2 ms after a moment of its own (a
// frame, a pause's end), at most once each 100 ms. While more than one in a
// hundred of those stretches of the shows in progress were late within the
// last second, the machine has no time for more, and newcomers wait. What
// counts is the shows' own timing, not the machine's load: another program
// on the same cores that leaves the shows on time holds nobody back. (A
// timer of the listener's own is no measure: a process that sleeps almost
// always is woken first and stays on time while every show is late.) A
// hostile visitor's process could claim to be late and hold newcomers back,
// which it could as well by using its CPU; it cannot let anyone in.
//
// A visitor's process whose handshake is done reports show_started and then
// waits for the answer: a realtime signal (`turn_signal()`) whose value is
// `turn_go`, `turn_full` or the place in line (1 is next). The signal is
// blocked in the process from the fork on, so an answer is never lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <libssh/libssh.h>
#include <map>
#include <optional>
#include <sys/types.h>

namespace server {

int turn_signal();
constexpr int turn_go = 0;
constexpr int turn_full = -1;

// The late stretches the shows in progress have reported.
class Lateness {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds window{1000};

    void note_late(Clock::time_point when);
    // Fewer late stretches within the window than one in a hundred of the
    // `playing` shows' (each reports at most ten a second), and no more than
    // two: a hiccup of one show is not a late machine.
    bool on_time(Clock::time_point now, int playing);

  private:
    std::deque<Clock::time_point> late_;
};

// What the shows in progress cost the cores the server may use, from their
// processes' CPU time, a few sampled each round. Lateness alone comes too
// late: with a show's frames as short as they are, frames are late only once
// the cores are all but full, and then one more show makes every show late
// until some end. So a newcomer is let in only while one more show of the
// average cost still fits within `share` of the cores, as well as while the
// shows are on time. Until a show has been sampled twice, or one has ended,
// only lateness counts.
class ShowLoad {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double share = 0.8;
    // How much a newer round's average weighs against what came before.
    static constexpr double weight = 0.3;

    explicit ShowLoad(double cores) : cores_(cores) {}
    // A round of samples: one show's process's CPU time in all, now.
    void sample(pid_t pid, std::chrono::nanoseconds cpu, Clock::time_point now);
    void end_round();
    // A show that has ended: its whole CPU time over the time it played
    // counts in the next round.
    void ended(std::chrono::nanoseconds cpu, Clock::duration played);
    void forget(pid_t pid) { last_.erase(pid); }
    bool room_for_one_more(int playing) const;
    // The cores an average show takes, once known.
    std::optional<double> per_show() const { return per_show_; }

  private:
    struct Seen {
        std::chrono::nanoseconds cpu;
        Clock::time_point when;
    };
    double cores_;
    std::map<pid_t, Seen> last_;
    double round_sum_ = 0;
    int round_count_ = 0;
    std::optional<double> per_show_;
};

// A process's CPU time in all its threads (Linux's /proc/PID/stat); nothing
// when it cannot be read.
std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid);

// The visitors waiting for their turn, first come first served.
class WaitingLine {
  public:
    explicit WaitingLine(int capacity) : capacity_(static_cast<std::size_t>(capacity)) {}

    // The answer to a newcomer: turn_go when nobody waits and the shows are
    // on time, else its place (it joins the line), or turn_full.
    int arrive(pid_t pid, bool on_time);
    // The one whose turn it is, taken out of the line.
    std::optional<pid_t> next();
    // One who went away; whether anyone was behind it (their places moved).
    bool leave(pid_t pid);
    const std::deque<pid_t>& waiting() const { return waiting_; }

  private:
    std::size_t capacity_;
    std::deque<pid_t> waiting_;
};

// In a visitor's process: how its wait for a turn ended.
enum class Turn {
    go,        // at once
    go_waited, // after a wait in line (what was typed meanwhile is not the show's)
    full,      // told so, or the wait outlasted `give_up`
    left,      // the visitor went away while waiting
    stopped    // the server is stopping (`stop_fd` readable), told so
};

// Waits for the listener's answer to the show_started report, telling the
// visitor on the channel where they are in line. The visitor's keys while
// waiting are libssh's channel callbacks' business (the caller drops them).
Turn wait_for_turn(ssh_session session, ssh_channel channel, ssh_event event, int stop_fd,
                   std::chrono::steady_clock::time_point give_up);

// The same without SSH, for a stand-in visitor: the answers as they come;
// nothing when `timeout` passes first.
class TurnAnswers {
  public:
    TurnAnswers();
    ~TurnAnswers();
    TurnAnswers(const TurnAnswers&) = delete;
    TurnAnswers& operator=(const TurnAnswers&) = delete;
    int fd() const { return fd_; }
    // The latest answer that came, without waiting.
    std::optional<int> take();
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

} // namespace server

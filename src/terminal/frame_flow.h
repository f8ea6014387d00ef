// How many frames may be on their way to the terminal. Over a slow link (an
// SSH session over a thin line, a terminal that draws slowly) writes do not
// block until kilobytes are queued in the kernel and the link, and every
// frame then arrives later than the one before: the show would fall seconds
// behind its own time. So each frame is followed by a status question (DSR
// 5, answered by CSI 0 n by every VT100-like terminal: ECMA-48 8.3.35), and
// a new frame goes out only while what is on its way stays small. A frame
// not sent is not queued: the next one that goes out is drawn from the
// screen as it is then, so the latest state always arrives.
//
// The window of bytes on the way follows the link: the smallest round trip
// seen (the answer's way back included) is the link's own delay, and what a
// frame takes beyond it is its bytes' time on the link, which gives the
// link's rate. The window is what that rate carries in one round trip and
// `queue_allowed` more. No I/O of its own: the front end
// tells it what it sent and what came back.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

namespace terminal {

using Nanos = std::chrono::nanoseconds;

class FrameFlow {
  public:
    static constexpr std::string_view question = "\x1b[5n";
    // The link is taken to carry this much until answers say otherwise.
    static constexpr std::size_t assumed_bytes_per_second = 16 * 1024;
    static constexpr std::size_t smallest_window = 512;
    // Below what a pseudo-terminal holds before a write blocks.
    static constexpr std::size_t largest_window = 16 * 1024;
    static constexpr Nanos queue_allowed = std::chrono::milliseconds(100);
    // A question unanswered this long after the link should have carried
    // everything before it is taken as lost (or never to be answered): the
    // terminal is written to as if no frame were on its way.
    static constexpr Nanos answer_lost = std::chrono::seconds(2);

    // For a terminal that has answered nothing at all: no question is asked,
    // and every frame may go.
    void stop_asking() {
        asking_ = false;
        frames_.clear();
        on_the_way_ = 0;
    }
    bool asking() const { return asking_; }
    // Whether a new frame may be written now.
    bool may_send(Nanos now);
    // A frame of `bytes` was written, with `question` after it.
    void sent(std::size_t bytes, Nanos now);
    // An answer to the oldest question came.
    void answered(Nanos now);

    // Whether an answer is still to come (and not yet taken as lost).
    bool awaiting(Nanos now) const {
        return asking_ && !frames_.empty() && now <= frames_.front().lost_after;
    }
    // When the oldest question on its way will be taken as lost (none:
    // nothing on its way), after which may_send() lets a frame go.
    std::optional<Nanos> gives_up_at() const {
        if (!asking_ || frames_.empty()) {
            return std::nullopt;
        }
        return frames_.front().lost_after + Nanos{1};
    }
    std::size_t window() const;
    std::size_t on_the_way() const { return on_the_way_; }
    // Frames whose answer has not come (nor been taken as lost).
    std::size_t frames_on_the_way() const { return frames_.size(); }
    double bytes_per_second() const { return rate_; }

  private:
    struct Frame {
        std::size_t bytes;
        Nanos sent_at;
        Nanos lost_after;
    };
    std::deque<Frame> frames_;
    std::size_t on_the_way_ = 0;
    std::optional<Nanos> shortest_;
    double rate_ = assumed_bytes_per_second;
    bool rate_measured_ = false;
    bool asking_ = true;
};

} // namespace terminal

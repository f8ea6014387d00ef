#include "terminal/frame_flow.h"

#include <algorithm>

namespace terminal {

namespace {

// Shorter than this beyond the shortest round trip is the host's own jitter,
// not time on the link.
constexpr Nanos measurable = std::chrono::milliseconds(3);

double seconds(Nanos t) { return std::chrono::duration<double>(t).count(); }

} // namespace

std::size_t FrameFlow::window() const {
    if (!shortest_) {
        return largest_window; // nothing answered yet: the link is not known
    }
    const double bytes = rate_ * seconds(*shortest_ + queue_allowed);
    return std::clamp(static_cast<std::size_t>(bytes), smallest_window, largest_window);
}

bool FrameFlow::may_send(Nanos now) {
    if (!asking_) {
        return true;
    }
    if (!frames_.empty() && now > frames_.front().lost_after) {
        // Nothing will come for what is out: start afresh, and ask no more
        // of a terminal that has never answered.
        frames_.clear();
        on_the_way_ = 0;
        asking_ = shortest_.has_value();
    }
    return frames_.empty() || on_the_way_ < window();
}

void FrameFlow::sent(std::size_t bytes, Nanos now) {
    if (!asking_) {
        return;
    }
    on_the_way_ += bytes + question.size();
    // Its answer comes once everything on the way has crossed the link.
    const auto crossing = std::chrono::duration_cast<Nanos>(
        std::chrono::duration<double>(static_cast<double>(on_the_way_) / rate_));
    frames_.push_back({bytes + question.size(), now, now + crossing + answer_lost});
}

void FrameFlow::answered(Nanos now) {
    if (frames_.empty()) {
        return; // the answer to a question taken as lost
    }
    const Frame frame = frames_.front();
    frames_.pop_front();
    on_the_way_ -= frame.bytes;
    const Nanos round_trip = now - frame.sent_at;
    if (!shortest_ || round_trip < *shortest_) {
        shortest_ = round_trip;
    }
    // What a frame's round trip has beyond the shortest is its bytes' time
    // on the link (and any wait behind the frames before it, which only
    // makes the rate taken lower than the link's).
    const Nanos on_link = round_trip - *shortest_;
    if (on_link > measurable) {
        const double sample = static_cast<double>(frame.bytes) / seconds(on_link);
        rate_ = rate_measured_ ? (rate_ + sample) / 2 : sample;
        rate_measured_ = true;
    }
}

} // namespace terminal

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
    if (!frames_.empty() && now - frames_.front().sent_at > answer_lost) {
        // Nothing will come for what is out: start afresh.
        frames_.clear();
        on_the_way_ = 0;
    }
    return frames_.empty() || on_the_way_ < window();
}

void FrameFlow::sent(std::size_t bytes, Nanos now) {
    if (!asking_) {
        return;
    }
    frames_.push_back({bytes + question.size(), now});
    on_the_way_ += bytes + question.size();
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
    const Nanos on_link = round_trip - *shortest_;
    if (on_link > queue_allowed) {
        // Frames queue on the link: at most once a round trip, halve.
        if (now - last_halved_ > *shortest_ + queue_allowed) {
            rate_ /= 2;
            last_halved_ = now;
        }
        return;
    }
    if (on_link > measurable) {
        const double sample = static_cast<double>(frame.bytes) / seconds(on_link);
        rate_ = rate_measured_ ? (3 * rate_ + sample) / 4 : sample;
        rate_measured_ = true;
    }
}

} // namespace terminal

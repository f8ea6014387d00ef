#include "session/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <poll.h>
#include <sys/prctl.h>
#include <utility>

namespace session {

namespace {

// How long each look for the answers still on their way lasts, at the end.
constexpr vpc::Nanos answer_look = std::chrono::milliseconds(10);
// What the link said this long ago is news enough for a frame.
constexpr vpc::Nanos fresh_look = std::chrono::milliseconds(1);

timespec timespec_of(vpc::Nanos t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((t - seconds).count())};
}

std::optional<vpc::Nanos> earliest(std::optional<vpc::Nanos> a, std::optional<vpc::Nanos> b) {
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return std::min(*a, *b);
}

} // namespace

Session::Session(vpc::Machine& machine, Link& link, monitor::Monitor& monitor)
    : machine_(machine), link_(link), monitor_(monitor), paced_(machine.clock().paced()) {
    if (paced_ != nullptr) {
        pacer_.emplace(machine, *paced_, static_cast<vpc::PaceHost&>(*this));
        // prctl(2): wake this thread's rests to the microsecond rather than
        // within the default 50 us timer slack (in nanoseconds; 0 would
        // restore the default).
        ::prctl(PR_SET_TIMERSLACK, 1000UL);
    }
}

vpc::Nanos Session::now() const {
    return paced_ != nullptr ? std::max(machine_.now(), paced_->host_time()) : machine_.now();
}

void Session::watch(int fd, std::function<void()> ready) {
    watched_.push_back({fd, std::move(ready)});
}

void Session::on_restore(std::function<void(const std::string&)> publish) {
    publish_ = std::move(publish);
}

vpc::Frame Session::frame_now() const { return machine_.frame(machine_.last_frame()); }

int Session::run(int (*program)()) {
    machine_.bios().set_cursor(monitor_.console_start_row(), 0);
    publish_restore(true);
    // What is already waiting was typed before any question went out: its
    // keys are kept, and nothing of it is taken for an answer.
    take_input();
    send(monitor_.start(frame_now(), now()));
    if (hung_up_) {
        return hung_up_status;
    }
    machine_.on_frame([this](const vpc::Frame& frame) { at_frame(frame); });
    machine_.set_pacer(this);
    running_ = true;
    const vpc::RunResult result = machine_.run(program);
    running_ = false;
    if (!hung_up_) {
        poll_now();
        apply_resume();
        apply_resize();
        send(monitor_.show(frame_now(), now(), true));
        // A signal that came while the last frame was written is not lost
        // (a resize then wants the frame again, whatever the link has on its
        // way).
        poll_now();
        apply_resume();
        apply_resize();
        if (const vpc::Frame last = frame_now(); monitor_.changed(last)) {
            send(monitor_.show(last, now(), true));
        }
        give_back();
    }
    machine_.on_frame({});
    machine_.set_pacer(nullptr);
    return hung_up_ ? hung_up_status : result.exit_status;
}

void Session::at_frame(const vpc::Frame& frame) {
    if (seen_) {
        seen_(frame);
    }
    // What the terminal sent and the signals are taken after the frame, at
    // the machine's next look: a frame only shows.
    apply_resume();
    apply_resize();
    send(monitor_.show(frame, now()));
    look_due_ = true;
}

void Session::look_after_frame() {
    // A frame shown on time follows a rest, which has just read the link: a
    // look of its own only when the host has not rested for a while.
    if (std::exchange(look_due_, false) &&
        (!pacer_ || paced_->host_time() - looked_at_ > fresh_look)) {
        poll_now();
    }
}

void Session::polled(std::uint16_t port, vpc::Nanos time, vpc::Nanos steady_until) {
    look_after_frame();
    if (pacer_) {
        pacer_->polled(port, time, steady_until);
    }
}

void Session::blocked(vpc::Nanos time, vpc::Nanos until) {
    look_after_frame();
    if (pacer_) {
        pacer_->blocked(time, until);
    } else {
        wait(until);
    }
}

void Session::awaiting_key(vpc::Nanos time, vpc::Nanos until) {
    look_after_frame();
    if (pacer_) {
        pacer_->awaiting_key(time, until);
    } else {
        wait(until);
    }
}

void Session::output(vpc::Nanos time) {
    if (pacer_) {
        pacer_->output(time);
    }
}

bool Session::rest(vpc::Nanos until) { return wait(until); }

void Session::await_key(std::optional<vpc::Nanos> until) {
    // The retraces due meanwhile pass when the session wakes.
    wait(until);
}

std::optional<vpc::Nanos> Session::next_change(vpc::Nanos) {
    // A terminal draws no blinks: what it shows changes only with a frame
    // that differs from the one drawn last (or one held back for the link),
    // a new size, or the monitor's own deadline.
    if (look_due_ || new_size_ || resume_ || monitor_.changed(frame_now())) {
        return machine_.next_retrace();
    }
    return monitor_.next_deadline();
}

bool Session::wait(std::optional<vpc::Nanos> until, bool watch_others) {
    if (acted_for_ && late_ && paced_ != nullptr &&
        paced_->host_time() - *acted_for_ > late_wake) {
        late_(paced_->host_time() - *acted_for_);
    }
    acted_for_.reset();
    std::optional<vpc::Nanos> deadline = monitor_.next_deadline();
    if (deadline && *deadline <= now()) {
        expire_due();
        // A frame held for the link that is due now is drawn at the next
        // retrace: the wait does not end at once for it again and again.
        deadline = monitor_.next_deadline();
        if (deadline && *deadline <= now()) {
            deadline.reset();
        }
    }
    const std::optional<vpc::Nanos> end = until;
    until = earliest(until, deadline);
    if (!pacer_) {
        // Simulated time: nothing to sleep on, the clock jumps.
        take_input();
        if (until) {
            machine_.clock().skip_to(*until);
        }
        return true;
    }
    PollSet set = poll_set(watch_others);
    if (!until && set.count == 0) {
        return true;
    }
    timespec timeout{};
    if (until) {
        timeout = timespec_of(std::max(vpc::Nanos{0}, *until - paced_->host_time()));
    }
    ++waits_;
    const int ready = ::ppoll(set.fds.data(), set.count, until ? &timeout : nullptr, nullptr);
    looked_at_ = paced_->host_time();
    // The moment this wait was for, once the wait ends there: what the
    // show does for it is done when the next wait begins.
    acted_for_ = ready == 0 ? until : std::nullopt;
    if (ready > 0 || link_.fd() < 0) {
        // A link without a descriptor of its own is read whenever the wait
        // ends; a closed one once more, to see it gone.
        if (!set.on_link || set.fds[0].revents != 0) {
            take_input();
        }
        serve_watched(set);
        return ready <= 0 && end && paced_->host_time() >= *end;
    }
    expire_due();
    // A deadline of the monitor's that ended the wait may change what it
    // shows: the machine looks again.
    return !end || until == end;
}

void Session::poll_now() {
    // A link without a descriptor of its own is read at every chance.
    if (!pacer_ || link_.fd() < 0) {
        take_input();
    }
    if (!pacer_) {
        return;
    }
    PollSet set = poll_set(true);
    if (set.count == 0 || ::poll(set.fds.data(), set.count, 0) <= 0) {
        expire_due();
        return;
    }
    if (set.on_link && set.fds[0].revents != 0) {
        take_input();
    }
    // The frame that follows shows what a signal changed.
    serve_watched(set);
}

Session::PollSet Session::poll_set(bool watch_others) const {
    PollSet set;
    set.on_link = link_.fd() >= 0 && !link_.closed();
    if (set.on_link) {
        set.fds[set.count++] = {link_.fd(), POLLIN, 0};
    }
    if (watch_others) {
        for (const Watched& w : watched_) {
            if (set.count < set.fds.size()) {
                set.fds[set.count++] = {w.fd, POLLIN, 0};
            }
        }
    }
    return set;
}

void Session::serve_watched(const PollSet& set) {
    for (nfds_t i = set.on_link ? 1 : 0; i < set.count; ++i) {
        if (set.fds[i].revents != 0) {
            watched_[i - (set.on_link ? 1 : 0)].ready();
        }
    }
}

void Session::take_input() {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        const std::size_t got = link_.read_some(buffer);
        if (got == 0) {
            break;
        }
        send(monitor_.input(std::span(buffer.data(), got), now(), keys_));
        if (got < buffer.size()) {
            break;
        }
    }
    expire_due();
    if (link_.closed()) {
        hang_up();
    }
}

void Session::expire_due() {
    if (const std::optional<vpc::Nanos> deadline = monitor_.next_deadline();
        deadline && *deadline <= now()) {
        send(monitor_.expire(now(), keys_));
    }
    // Between frames: the machine takes them in at its next look.
    for (const vpc::Keystroke& key : keys_) {
        machine_.keyboard().press(key, machine_.now());
    }
    keys_.clear();
}

void Session::send(const std::string& bytes) {
    if (bytes.empty() || hung_up_) {
        return;
    }
    publish_restore(false);
    if (!link_.write(bytes)) {
        hang_up();
    }
}

void Session::publish_restore(bool always) {
    if (!publish_) {
        return;
    }
    std::string restore = monitor_.restore_bytes();
    if (always || restore != published_) {
        published_ = std::move(restore);
        publish_(published_);
    }
}

void Session::hang_up() {
    hung_up_ = true;
    if (running_ && !given_back_) {
        // A dead terminal is not a slow one: the show ends now.
        running_ = false;
        machine_.end_program(hung_up_status);
    }
}

void Session::give_back() {
    if (given_back_) {
        return;
    }
    // Taken back and given back again before a frame came: the monitor
    // resumes first, so that it leaves from what it shows.
    apply_resume();
    given_back_ = true;
    send(monitor_.leave(frame_now(), now()));
    while (!hung_up_ && !link_.closed() && monitor_.awaiting_answers(now())) {
        wait(now() + answer_look, false);
    }
}

void Session::end_show(int status) {
    give_back();
    if (running_) {
        running_ = false;
        machine_.end_program(status);
    }
}

void Session::take_back(int columns, int rows, bool after_own_give_back) {
    given_back_ = false;
    new_size_.reset();
    publish_restore(true);
    // Drawn anew at the next frame: a storm of continues (SIGCONT) redraws
    // once a frame, not once a signal.
    const bool own = after_own_give_back || (resume_ && resume_->after_own_give_back);
    resume_ = Resume{columns, rows, own};
    if (!running_) {
        apply_resume();
    }
    if (hung_up_ && running_) {
        hang_up();
    }
}

void Session::apply_resume() {
    if (const std::optional<Resume> resume = std::exchange(resume_, std::nullopt)) {
        send(monitor_.resume(frame_now(), now(), resume->columns, resume->rows,
                             resume->after_own_give_back));
    }
}

void Session::resize(int columns, int rows) {
    // Taken at the next retrace: a storm of size changes blacks the window
    // once a frame, not once a signal.
    new_size_ = {columns, rows};
}

void Session::apply_resize() {
    if (const std::optional<std::pair<int, int>> size = std::exchange(new_size_, std::nullopt)) {
        send(monitor_.resize(size->first, size->second, now()));
    }
}

} // namespace session

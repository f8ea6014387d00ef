/*
 * Runs the waits of an undrawn show, and keeps what must be undone on its terminals. The rest loop
 * sleeps in ppoll; when a wake-up comes before the deadline, pending signals are handled first and
 * typed bytes are then pressed into the emulated keyboard. Output bytes pass through the rendition
 * tracker, whose undo string is republished for the emergency path whenever it changes. `taken_`
 * ties these together: it is set by start() and cleared on every give-back.
 */
#include "host/plain_terminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace host {

using terminal::SignalGuard;

PlainTerminal::PlainTerminal(vpc::Machine& machine, terminal::Tty* keyboard, int output_fd)
    : machine_(machine), keyboard_(keyboard), output_fd_(output_fd) {}

PlainTerminal::~PlainTerminal() {
    if (taken_) {
        give_back_keyboard();
    }
}

void PlainTerminal::start() { take(); }

bool PlainTerminal::rest_until(const vpc::PacedClock& clock, std::optional<vpc::Nanos> until) {
    // Until the terminals are taken the set stays empty, so this is a plain sleep.
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    if (taken_) {
        fds[count++] = {signals_.wake_fd(), POLLIN, 0};
        if (keyboard_ != nullptr) {
            fds[count++] = {keyboard_->fd(), POLLIN, 0};
        }
    }
    if (rest_on(std::span(fds.data(), count), clock, until)) {
        return true;
    }
    handle_signals();
    take_keys();
    return false;
}

bool rest_on(std::span<pollfd> fds, const vpc::PacedClock& clock, std::optional<vpc::Nanos> until) {
    timespec timeout{};
    if (until) {
        // A deadline already past becomes a zero timeout, as ppoll rejects a negative one. With
        // 1.5 s left, `seconds` is 1 and the remainder 500,000,000 ns.
        const vpc::Nanos left = std::max(vpc::Nanos{0}, *until - clock.host_time());
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        timeout = {static_cast<time_t>(seconds.count()),
                   static_cast<long>((left - seconds).count())};
    }
    // Only a timeout returns 0; a ready descriptor or an interrupted call (-1) counts as an early
    // end.
    return ::ppoll(fds.data(), fds.size(), until ? &timeout : nullptr, nullptr) == 0;
}

void PlainTerminal::finish() {
    if (!taken_) {
        return;
    }
    handle_signals();
    give_back_keyboard();
    // Catches a termination that arrived after handle_signals() while the modes were being
    // restored.
    if (const int signal = signals_.take().terminate; signal != 0) {
        SignalGuard::die_by(signal);
    }
}

void PlainTerminal::written(std::span<const std::uint8_t> bytes) {
    rendition_.feed(bytes);
    // Most writes leave the undo string as it was, so the emergency data is replaced only when it
    // differs.
    if (taken_ && rendition_.give_back() != published_) {
        publish();
    }
}

void PlainTerminal::take() {
    if (keyboard_ != nullptr) {
        keyboard_->take();
    }
    taken_ = true;
    publish();
}

void PlainTerminal::give_back() {
    write_output(rendition_.give_back());
    give_back_keyboard();
}

void PlainTerminal::give_back_keyboard() {
    signals_.clear_emergency();
    if (keyboard_ != nullptr) {
        keyboard_->give_back();
    }
    taken_ = false;
}

void PlainTerminal::publish() {
    published_ = output_fd_ >= 0 ? rendition_.give_back() : "";
    if (keyboard_ != nullptr) {
        signals_.set_emergency(keyboard_->fd(), keyboard_->saved_modes(), published_,
                               output_fd_ >= 0 ? output_fd_ : keyboard_->fd());
    } else {
        signals_.set_emergency(-1, termios{}, published_, output_fd_);
    }
}

void PlainTerminal::write_output(std::string_view bytes) const {
    while (output_fd_ >= 0 && !bytes.empty()) {
        const ssize_t written = ::write(output_fd_, bytes.data(), bytes.size());
        // An interrupted write is retried and a short one continues with the rest; any other
        // failure drops the remainder.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PlainTerminal::take_keys() {
    if (keyboard_ == nullptr) {
        return;
    }
    std::array<std::uint8_t, 64> bytes{};
    const std::size_t got = keyboard_->read_some(bytes, 0, -1);
    for (std::size_t i = 0; i < got; ++i) {
        machine_.keyboard().press(vpc::keys::character(bytes[i]), machine_.now());
    }
}

void PlainTerminal::handle_signals() {
    const SignalGuard::Events events = signals_.take();
    if (events.terminate != 0) {
        give_back();
        SignalGuard::die_by(events.terminate);
    }
    if (events.stop) {
        give_back();
        SignalGuard::stop_now();
        // Discards events gathered across the stop, so that this continuation is not handled again
        // as `resumed`.
        signals_.take();
        take();
        // The shell wrote in its own rendition meanwhile: the show's goes
        // on where it was, and so does a sequence the stop cut short.
        write_output(rendition_.take_back());
        return;
    }
    if (events.resumed) {
        // Continued after a stop not its own (SIGSTOP): the shell may have
        // set its own modes and rendition meanwhile.
        take();
        // No reset was written before this stop, so it goes first here.
        write_output(rendition_.give_back() + rendition_.take_back());
    }
}

} // namespace host

#include "server/channel_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace server {

namespace {

// What one write hands libssh at most: one packet of the largest size
// OpenSSH's client takes.
constexpr std::size_t largest_write = 32 * 1024 - 64;

} // namespace

ChannelLink::ChannelLink(ssh_session session, ssh_channel channel, ssh_event event,
                         std::string early_input)
    : session_(session), channel_(channel), event_(event), socket_fd_(ssh_get_fd(session)),
      input_(std::move(early_input)) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket_fd_, &watch);
    input_ready_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ready{};
    ready.events = EPOLLIN;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, input_ready_fd_, &ready);
    // Keys typed ahead, before the show's first output, are read at once.
    signal_input();
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &ChannelLink::on_data;
    callbacks_.channel_eof_function = &ChannelLink::on_eof;
    callbacks_.channel_close_function = &ChannelLink::on_close;
    callbacks_.channel_pty_window_change_function = &ChannelLink::on_window_change;
    ssh_callbacks_init(&callbacks_);
    ssh_add_channel_callbacks(channel_, &callbacks_);
}

ChannelLink::~ChannelLink() {
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    ::close(input_ready_fd_);
    ::close(epoll_fd_);
}

void ChannelLink::signal_input() {
    const bool ready = !input_.empty() || closed_;
    if (ready == input_signalled_) {
        return;
    }
    std::uint64_t count = 1;
    const ssize_t done = ready ? ::write(input_ready_fd_, &count, sizeof count)
                               : ::read(input_ready_fd_, &count, sizeof count);
    // Only a counter that changed is remembered: a call that failed is made
    // again at the next look.
    if (done == static_cast<ssize_t>(sizeof count)) {
        input_signalled_ = ready;
    }
}

int ChannelLink::on_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr,
                         void* user) {
    auto* link = static_cast<ChannelLink*>(user);
    if (is_stderr == 0) {
        const std::size_t room = input_capacity - std::min(input_capacity, link->input_.size());
        const std::size_t taken = std::min<std::size_t>(room, length);
        link->input_.append(static_cast<const char*>(data), taken);
        link->input_dropped_ += length - taken;
        link->signal_input();
    }
    // All of it is taken, kept or not: libssh must hold none of it.
    return static_cast<int>(length);
}

void ChannelLink::on_eof(ssh_session, ssh_channel, void*) {
    // The visitor sends nothing more (ssh's input was at its end); the
    // show goes on, for the visitor still reads.
}

void ChannelLink::on_close(ssh_session, ssh_channel, void* user) {
    auto* link = static_cast<ChannelLink*>(user);
    link->closed_ = true;
    link->signal_input();
}

int ChannelLink::on_window_change(ssh_session, ssh_channel, int width, int height, int, int,
                                  void* user) {
    auto* link = static_cast<ChannelLink*>(user);
    // A window of no size, or of a size no terminal has, is not followed.
    if (width < 1 || height < 1 || width > 1000 || height > 1000) {
        return -1;
    }
    link->new_columns_ = width;
    link->new_rows_ = height;
    link->resized_ = true;
    return 0;
}

void ChannelLink::pump(int timeout_ms) {
    if (!closed_) {
        if (ssh_event_dopoll(event_, timeout_ms) == SSH_ERROR) {
            closed_ = true;
        }
        if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
            closed_ = true;
        }
        if (ssh_channel_is_closed(channel_)) {
            closed_ = true;
        }
    }
    send_queued();
    if (resized_) {
        resized_ = false;
        if (resize_) {
            resize_(new_columns_, new_rows_);
        }
    }
}

std::size_t ChannelLink::read_some(std::span<std::uint8_t> buffer) {
    pump(0);
    const std::size_t count = std::min(buffer.size(), input_.size());
    std::memcpy(buffer.data(), input_.data(), count);
    input_.erase(0, count);
    signal_input();
    return count;
}

void ChannelLink::say(std::string_view text) {
    if (!closed_ && drain(1000)) {
        const std::size_t count =
            std::min<std::size_t>(text.size(), ssh_channel_window_size(channel_));
        ssh_channel_write_stderr(channel_, text.data(), static_cast<std::uint32_t>(count));
    }
}

bool ChannelLink::write(std::string_view bytes) {
    if (closed_) {
        return false;
    }
    if (output_.size() + bytes.size() > output_capacity) {
        closed_ = true;
        return false;
    }
    output_.append(bytes);
    send_queued();
    return !closed_;
}

bool ChannelLink::libssh_holds_output() {
    // A flush that waits for nothing: sends what libssh holds as far as the
    // socket takes it, and tells whether anything is left.
    const int status = ssh_blocking_flush(session_, 0);
    if (status == SSH_ERROR) {
        closed_ = true;
        return false;
    }
    return status == SSH_AGAIN;
}

void ChannelLink::send_queued() {
    while (!closed_ && !output_.empty()) {
        if (libssh_holds_output()) {
            break;
        }
        const std::size_t window = ssh_channel_window_size(channel_);
        const std::size_t count = std::min({window, output_.size(), largest_write});
        if (count == 0) {
            break;
        }
        const int written =
            ssh_channel_write(channel_, output_.data(), static_cast<std::uint32_t>(count));
        if (written < 0) {
            closed_ = true;
            break;
        }
        output_.erase(0, static_cast<std::size_t>(written));
        if (written == 0) {
            break;
        }
    }
    watch_output();
}

void ChannelLink::watch_output() {
    const bool want = !closed_ && libssh_holds_output();
    // A send may have read what the visitor sent, or found the link gone.
    signal_input();
    if (want == watching_output_) {
        return;
    }
    watching_output_ = want;
    epoll_event watch{};
    watch.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, socket_fd_, &watch);
}

bool ChannelLink::drain(int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        send_queued();
        const bool all_sent = output_.empty() && !libssh_holds_output();
        if (all_sent || closed_) {
            return all_sent;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pump(static_cast<int>(std::min<long long>(left, 50)));
    }
}

} // namespace server

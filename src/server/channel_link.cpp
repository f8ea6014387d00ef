#include "server/channel_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <libssh/server.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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
    if (keepalive_fd_ >= 0) {
        ::close(keepalive_fd_);
    }
    ::close(input_ready_fd_);
    ::close(epoll_fd_);
}

void ChannelLink::end_when_readable(int fd, EndRequest request) {
    epoll_event watch{};
    watch.events = EPOLLIN;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &watch);
    end_sources_.push_back({fd, std::move(request)});
}

void ChannelLink::keep_alive(std::chrono::seconds interval, int misses,
                             const ssh_counter_struct* counter) {
    if (interval.count() <= 0 || counter == nullptr || keepalive_fd_ >= 0) {
        return;
    }
    keepalive_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (keepalive_fd_ < 0) {
        return;
    }
    itimerspec every{};
    every.it_value.tv_sec = static_cast<time_t>(interval.count());
    every.it_interval = every.it_value;
    ::timerfd_settime(keepalive_fd_, 0, &every, nullptr);
    epoll_event watch{};
    watch.events = EPOLLIN;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, keepalive_fd_, &watch);
    keepalive_allowed_ = misses;
    counter_ = counter;
    bytes_in_seen_ = counter->in_bytes;
}

void ChannelLink::keepalive_tick() {
    std::uint64_t expirations = 0;
    if (keepalive_fd_ < 0 || closed_ ||
        ::read(keepalive_fd_, &expirations, sizeof expirations) != sizeof expirations) {
        return;
    }
    if (counter_->in_bytes != bytes_in_seen_) {
        bytes_in_seen_ = counter_->in_bytes;
        keepalive_misses_ = 0;
    } else if (++keepalive_misses_ >= keepalive_allowed_) {
        // Nothing at all for so long, not even the answers asked for: the
        // client is gone without a word (its machine or its network).
        end_ = EndRequest{Ending::vanished, {}, 0};
        closed_ = true;
        signal_input();
        return;
    }
    // Asks for an answer: the client must send one, whatever it is.
    ssh_send_keepalive(session_);
}

void ChannelLink::check_ends() {
    if (!end_ && !end_sources_.empty()) {
        std::array<pollfd, 4> fds{};
        const std::size_t count = std::min(fds.size(), end_sources_.size());
        for (std::size_t i = 0; i < count; ++i) {
            fds[i] = {end_sources_[i].fd, POLLIN, 0};
        }
        if (::poll(fds.data(), count, 0) > 0) {
            for (std::size_t i = 0; i < count && !end_; ++i) {
                if (fds[i].revents != 0) {
                    end_ = end_sources_[i].request;
                }
            }
        }
        if (end_) {
            // Readable for good: the link's descriptor no longer wakes for it.
            for (const EndSource& source : end_sources_) {
                ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, source.fd, nullptr);
            }
        }
    }
    // An end with no word for the visitor is one where the link is gone.
    if (!end_ || end_->line.empty() || in_end_handler_) {
        return;
    }
    if (!end_handler_) {
        closed_ = true;
        signal_input();
        return;
    }
    // The handler may unwind (it ends the program): the flag is put back
    // however it leaves.
    struct Entered {
        bool& flag;
        explicit Entered(bool& f) : flag(f) { flag = true; }
        ~Entered() { flag = false; }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
    } entered(in_end_handler_);
    end_handler_(*end_);
}

std::size_t ChannelLink::input_allowance() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - tokens_at_).count();
    tokens_at_ = now;
    input_tokens_ = std::min<double>(static_cast<double>(input_capacity),
                                     input_tokens_ + seconds * static_cast<double>(input_rate));
    const std::size_t room = input_capacity - std::min(input_capacity, input_.size());
    return std::min(room, static_cast<std::size_t>(input_tokens_));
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
    if (is_stderr != 0) {
        return static_cast<int>(length); // a client's stderr: not the show's
    }
    if (length > held_limit) {
        // Far past any window libssh gave: the peer does not play by SSH's
        // rules, and what it sent is not kept.
        link->end_ = EndRequest{Ending::protocol_error, {}, 0};
        link->closed_ = true;
        link->signal_input();
        return static_cast<int>(length);
    }
    // `length` is all libssh holds unread: what is not taken now stays
    // there, is offered again with the next data, and keeps the window shut
    // while it is more than half of it.
    const std::size_t taken = std::min<std::size_t>(link->input_allowance(), length);
    link->input_.append(static_cast<const char*>(data), taken);
    link->input_tokens_ -= static_cast<double>(taken);
    link->signal_input();
    return static_cast<int>(taken);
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
    keepalive_tick();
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
    check_ends();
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

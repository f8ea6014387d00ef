// One visitor's terminal as the show's byte stream: the data of an SSH
// session channel, read and written through libssh without ever blocking.
//
// libssh keeps what it cannot send yet in a buffer of its own that grows
// without bound, and it takes whatever a peer sends, past the window it
// granted too. Neither is left to libssh here: the channel's data is taken
// into a buffer of `input_capacity` at once (more is dropped: nothing a
// terminal answers or a person types comes that fast), and writes go to
// libssh only as far as the peer's window allows and only once libssh has
// sent what it had; the rest waits here, up to `output_capacity`. A visitor
// who never reads fills that, and the show, which asks the link how much is
// queued (pending()), sends no frame while it is full: frames are dropped,
// never queued. Nothing past the capacity is ever kept.
//
// fd() is an epoll descriptor: readable when the socket is, or writable
// while libssh has bytes to send, so a poll on it for reading also wakes
// when output can move on; and readable while input taken from libssh waits
// here to be read, or the channel is closed. libssh reads the socket
// whenever it is asked to send (and the visitor's first keys come before
// the link exists): bytes it has taken leave the socket with nothing more
// to read, and a poll on the socket alone would sleep on them until the
// visitor sent something else.
#pragma once

#include "session/link.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <span>
#include <string>
#include <string_view>

namespace server {

class ChannelLink final : public session::Link {
  public:
    static constexpr std::size_t input_capacity = 16 * 1024;
    static constexpr std::size_t output_capacity = 256 * 1024;

    // The session's socket must be in non-blocking mode; the link becomes
    // the channel's data, close and window-change handler.
    // `early_input`: what the visitor sent before the link took over.
    ChannelLink(ssh_session session, ssh_channel channel, ssh_event event,
                std::string early_input = {});
    ~ChannelLink() override;
    ChannelLink(const ChannelLink&) = delete;
    ChannelLink& operator=(const ChannelLink&) = delete;

    int fd() const override { return epoll_fd_; }
    // Lets libssh read and send, then gives what the visitor sent.
    std::size_t read_some(std::span<std::uint8_t> buffer) override;
    // Queues `bytes` and sends what the window allows; false once the
    // visitor has gone (or when the queue would pass its capacity: then
    // nothing of `bytes` is kept, and the link counts as gone).
    bool write(std::string_view bytes) override;
    bool closed() const override { return closed_; }
    // A message for the visitor, on the channel's error stream.
    void say(std::string_view text);
    // Bytes queued here, not yet handed to libssh.
    std::size_t pending() const { return output_.size(); }
    // Called with the new columns and rows when the visitor's window changes.
    void on_resize(std::function<void(int columns, int rows)> handler) {
        resize_ = std::move(handler);
    }
    // Lets libssh read and send for up to `timeout_ms`: what the link does
    // between reads, and what the end of the show waits in.
    void pump(int timeout_ms);
    // Sends what is queued, for up to `timeout_ms`; whether all of it went.
    bool drain(int timeout_ms);
    // Bytes dropped because the visitor sent faster than the show reads.
    std::uint64_t input_dropped() const { return input_dropped_; }

  private:
    static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr,
                       void* user);
    static void on_eof(ssh_session, ssh_channel, void* user);
    static void on_close(ssh_session, ssh_channel, void* user);
    static int on_window_change(ssh_session, ssh_channel, int width, int height, int, int,
                                void* user);
    void send_queued();
    bool libssh_holds_output();
    void watch_output();
    // fd() polls readable while read_some() has something to say.
    void signal_input();

    ssh_session session_;
    ssh_channel channel_;
    ssh_event event_;
    ssh_channel_callbacks_struct callbacks_{};
    int socket_fd_;
    int epoll_fd_ = -1;
    int input_ready_fd_ = -1; // an eventfd, set while input_ holds bytes
    bool input_signalled_ = false;
    bool watching_output_ = false;
    std::string input_;
    std::string output_;
    std::uint64_t input_dropped_ = 0;
    bool closed_ = false;
    int new_columns_ = 0;
    int new_rows_ = 0;
    bool resized_ = false;
    std::function<void(int, int)> resize_;
};

} // namespace server

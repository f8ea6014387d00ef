// One visitor's terminal as the show's byte stream: the data of an SSH
// session channel, read and written through libssh without ever blocking.
//
// libssh keeps what it cannot send yet in a buffer of its own that grows
// without bound, and it takes whatever a peer sends, past the window it
// granted too. Neither is left to libssh here. The channel's data is taken
// into a buffer of `input_capacity`, at most `input_rate` bytes a second
// (more than a person types or a terminal answers); what is not taken stays
// in libssh's buffer, and libssh opens the window again only as that
// empties: a visitor who sends faster is held back by SSH's own window, and
// costs the server nothing until the show takes more. A peer that sends
// past its window (more than `held_limit` unread) is cut off
// (Ending::protocol_error). Writes go to
// libssh only as far as the peer's window allows and only once libssh has
// sent what it had; the rest waits here, up to `output_capacity`. The show
// keeps well below that by itself: a frame goes out only while the
// terminal's answers show little on its way (terminal/frame_flow.h), and a
// frame not sent is never queued. A visitor who never reads still fills it
// in the end, and a write past it closes the link: nothing past the
// capacity is ever kept.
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

#include "server/session_record.h"
#include "session/link.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class ChannelLink final : public session::Link {
  public:
    static constexpr std::size_t input_capacity = 16 * 1024;
    static constexpr std::size_t input_rate = 8 * 1024;
    static constexpr std::size_t held_limit = 4 * 1024 * 1024;
    static constexpr std::size_t output_capacity = 256 * 1024;

    // Why the show must end now, whatever it is doing, and what the
    // visitor is told of it (nothing, where no one is there to read it).
    struct EndRequest {
        Ending why = Ending::stopped;
        std::string line;
        int exit_status = 0;
    };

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
    // Called with the new columns and rows when the visitor's window changes.
    void on_resize(std::function<void(int columns, int rows)> handler) {
        resize_ = std::move(handler);
    }
    // Lets libssh read and send for up to `timeout_ms`: what the link does
    // between reads, and what the end of the show waits in.
    void pump(int timeout_ms);
    // Sends what is queued, for up to `timeout_ms`; whether all of it went.
    bool drain(int timeout_ms);

    // The show ends with `request` once `fd` polls readable (a signal
    // descriptor, a timer): the link's descriptor wakes for it, and the
    // next read calls the handler given to on_end(), outside libssh (the
    // handler may end the show by unwinding the program); without a handler
    // the link closes. `fd` stays the caller's; what makes it readable is
    // not read here.
    void end_when_readable(int fd, EndRequest request);
    void on_end(std::function<void(const EndRequest&)> handler) {
        end_handler_ = std::move(handler);
    }
    // The end asked for, if one was.
    const std::optional<EndRequest>& end_request() const { return end_; }
    // A client that sends nothing for `interval` is asked for an answer
    // (keepalive@openssh.com, which every client must answer); after
    // `misses` intervals with no byte from it, it has vanished and the link
    // closes with Ending::vanished. `counter` is the session's.
    void keep_alive(std::chrono::seconds interval, int misses, const ssh_counter_struct* counter);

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
    // How much input may be taken now, at input_rate.
    std::size_t input_allowance();
    void check_ends();
    void keepalive_tick();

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
    bool closed_ = false;
    int new_columns_ = 0;
    int new_rows_ = 0;
    bool resized_ = false;
    std::function<void(int, int)> resize_;
    struct EndSource {
        int fd;
        EndRequest request;
    };
    std::vector<EndSource> end_sources_;
    std::optional<EndRequest> end_;
    std::function<void(const EndRequest&)> end_handler_;
    bool in_end_handler_ = false;
    double input_tokens_ = input_capacity;
    std::chrono::steady_clock::time_point tokens_at_ = std::chrono::steady_clock::now();
    int keepalive_fd_ = -1; // a timerfd
    int keepalive_misses_ = 0;
    int keepalive_allowed_ = 0;
    const ssh_counter_struct* counter_ = nullptr;
    std::uint64_t bytes_in_seen_ = 0;
};

} // namespace server

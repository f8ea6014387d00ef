// skenzatron under a pseudo-terminal whose output libvterm interprets, with
// keys sent as a person types them. The terminal answers what xterm answers:
// cursor position, DA1, DECRQSS and DECRQM (libvterm itself) and the colour
// queries OSC 4/10/11 (here), and it applies OSC 4/10/11/104/110/111.
#pragma once

#include "support/vterm_screen.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>
#include <vterm.h>

namespace skenzatron_test {

using Clock = std::chrono::steady_clock;

// What the terminal does with the queries it is sent.
enum class Answers { like_xterm, never, garbage };

// How one of the show's standard streams is set up instead of the terminal.
enum class Redirect { none, closed, null_device, reader_gone };

struct SessionOptions {
    // What runs in the terminal instead of skenzatron (a client that plays
    // it from elsewhere): the program, then its arguments, looked up in PATH.
    std::vector<std::string> command;
    int columns = 100;
    int rows = 30;
    std::string term = "xterm-256color";
    bool term_unset = false;
    std::string lang = "C.UTF-8"; // LANG (LC_ALL and LC_CTYPE unset)
    // Written to the screen before the show starts, as the shell left it.
    std::string before = "user@host:~$ skenzatron\r\n";
    // Standard output to this file instead of the terminal.
    std::optional<std::string> stdout_file;
    Redirect stdin_redirect = Redirect::none;
    Redirect stdout_redirect = Redirect::none;
    // The show in a session of its own: the terminal is its standard
    // streams but not its controlling terminal.
    bool own_session = false;
    Answers answers = Answers::like_xterm;
    // The terminal's output stopped from the start (see hold_output).
    bool output_held = false;
    // The far end of a slow link: every reply reaches the show this long
    // after the terminal read the query (a round trip), and the terminal
    // reads at most `read_rate` bytes a second of the show's output (0: as
    // fast as it comes; the rest waits in the pty, as in a link's buffers).
    std::chrono::milliseconds reply_delay{0};
    std::size_t read_rate = 0;
    // The show this many times at once, each one's standard output the next
    // one's input, in one process group: `skenzatron | skenzatron`. The
    // shell's status is the last one's.
    int pipeline = 1;
};

// What of a stream of output libvterm may be given now: libvterm 0.1
// passes on only the last part of an OSC or DCS string that comes in two
// writes, and shows a UTF-8 character cut in two as two U+FFFD, so an
// unfinished string or character waits for the rest.
class WholeStrings {
  public:
    std::string take(std::string_view bytes);

  private:
    std::string held_;
};

class VtermSession {
  public:
    explicit VtermSession(SessionOptions options = {});
    ~VtermSession();
    VtermSession(const VtermSession&) = delete;
    VtermSession& operator=(const VtermSession&) = delete;

    // Reads the program's output for up to `timeout`, until `done` holds.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // One read of up to `timeout_ms`; whether the program has ended.
    bool pump_once(int timeout_ms);
    // Writes a line of the shell's into the pseudo-terminal, on a line of
    // its own as a shell writes it (so it comes after all the program
    // wrote), and reads until it has come through; whether it did. Not
    // while the output is held.
    bool
    shell_line_through_pty(std::string_view line,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void send(std::string_view bytes);
    // The window takes a new size, as a user drags it: the terminal's
    // screen and the pty's size, and SIGWINCH to its foreground job.
    void resize(int columns, int rows);
    // Output of whatever runs next (the shell), straight into the terminal.
    void write_as_shell(std::string_view bytes);
    void signal(int signal);
    // Waits for the program to end and for all it wrote to reach the
    // terminal (the shell's mark after it); its wait status.
    std::optional<int>
    wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    bool exited() const { return status_.has_value(); }
    std::optional<int> status() const { return status_; }
    // Whether the process is stopped (after SIGTSTP).
    bool stopped();
    // Whether `signal`, sent to the show, has been taken from its pending
    // signals (delivered, or the show is gone).
    bool signal_taken(int signal) const;

    std::string row_text(int row) const;
    CellView cell(int row, int column) const;
    VTermPos cursor() const;
    bool cursor_visible() const { return cursor_visible_; }
    int cursor_shape() const { return cursor_shape_; }
    bool cursor_blink() const { return cursor_blink_; }
    bool alternate_screen() const { return alternate_screen_; }
    // Stops (and starts again) the terminal's output, as XOFF/XON would: the
    // program's next write to it blocks.
    void hold_output(bool held);
    // The terminal goes away: its side of the pseudo-terminal is closed, as
    // when a terminal window is closed or an SSH link drops.
    void hang_up();
    pid_t show_pid() const { return show_pid_; }
    ColourState colours() const;
    termios pty_modes() const;
    const termios& modes_at_start() const { return modes_at_start_; }
    std::size_t bytes_received() const { return bytes_; }
    std::size_t scrollback_lines() const { return scrollback_; }
    int columns() const { return options_.columns; }
    int rows() const { return options_.rows; }
    bool screen_contains(std::string_view text) const;

    // Time stamps of reads and their sizes, for the figures.
    struct Chunk {
        Clock::time_point at;
        std::string bytes;
    };
    const std::vector<Chunk>& chunks() const { return chunks_; }
    Clock::time_point started_at() const { return started_; }
    // Every OSC the program sent, with when it came.
    struct Osc {
        Clock::time_point at;
        std::string command;
        std::size_t chunk = 0; // the read it came in (chunks())
    };
    const std::vector<Osc>& oscs() const { return oscs_; }
    // Every reply the terminal gave, with when it was made and when it was
    // written to the show.
    struct Reply {
        Clock::time_point made;
        Clock::time_point delivered;
        std::string bytes;
    };
    const std::vector<Reply>& replies() const { return replies_; }
    // Replies made and not yet written to the show.
    std::size_t replies_on_the_way() const { return on_the_way_.size(); }

    // The colours the terminal is given before the show: not the VGA's.
    static ColourState user_colours();

  private:
    static void on_output(const char* s, std::size_t len, void* user);
    static int on_osc(const char* command, std::size_t len, void* user);
    static int on_settermprop(VTermProp prop, VTermValue* value, void* user);
    static int on_pushline(int cols, const VTermScreenCell* cells, void* user);
    void handle_osc(std::string_view command);
    void answer(std::string_view reply);
    void reap(bool block);
    void read_available(int timeout_ms);
    void deliver_due_replies();
    // How many bytes the reader may take now (its rate); and how long until
    // it may take some.
    std::size_t read_allowance();
    int milliseconds_until_readable() const;
    bool output_waiting() const;

    SessionOptions options_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermState* state_ = nullptr;
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;      // the shell
    pid_t show_pid_ = -1; // skenzatron
    std::optional<int> status_;
    bool shell_mark_seen_ = false;
    termios modes_at_start_{};
    bool cursor_visible_ = true;
    int cursor_shape_ = 0;
    bool cursor_blink_ = false;
    bool alternate_screen_ = false;
    std::size_t garbage_sent_ = 0;
    std::size_t bytes_ = 0;
    std::size_t scrollback_ = 0;
    std::vector<Chunk> chunks_;
    std::vector<Osc> oscs_;
    std::vector<Reply> replies_;
    std::vector<Reply> on_the_way_; // in the order made, due at made + delay
    WholeStrings whole_;
    double read_tokens_ = 0;
    Clock::time_point tokens_at_;
    Clock::time_point started_;
    VTermScreenCallbacks callbacks_{};
    VTermParserCallbacks fallbacks_{};
};

std::string skenzatron_path();

} // namespace skenzatron_test

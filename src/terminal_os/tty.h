// The controlling terminal: its modes, its size, reading and writing it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <termios.h>
#include <utility>

namespace terminal {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The Linux console's 16 colours (GIO_CMAP: red, green, blue of each, in
// the console's ANSI order), if `fd` is a virtual console.
std::optional<std::array<std::uint8_t, 48>> read_console_palette(int fd);

// Whether the Linux console is drawn on a framebuffer (fbcon), which does
// not repaint what is drawn when a colour of its palette changes.
bool console_on_framebuffer();

// The 16 colours the console `fd` shows (ANSI order, as above), where it is
// the console in front, in text mode, drawn on /dev/fb0, and that may be
// read (root, the video group): fbcon writes the console's own palette, the
// one ESC ] P changes and GIO_CMAP does not read, into the framebuffer's
// colour map. None anywhere else.
std::optional<std::array<std::uint8_t, 48>> read_shown_console_palette(int fd);

class Tty {
  public:
    // The controlling terminal, if the process has one.
    static std::optional<Tty> open_controlling();
    // The terminal `fd` is (standard input, say), if it is one.
    static std::optional<Tty> of(int fd);

    int fd() const { return fd_.get(); }
    const termios& saved_modes() const { return saved_; }

    // Non-canonical, no echo, no flow control, no CR/NL translation of
    // input: every key reaches the show as typed, Ctrl-C included, but for
    // the user's suspend and quit keys, which stop and quit as ever.
    void take();
    // The modes as they were, with unread input thrown away.
    void give_back();
    bool taken() const { return taken_; }

    // Writes everything, however long the terminal takes; false if it has
    // gone.
    bool write_all(std::string_view bytes) const;
    // Waits up to `timeout_ms` (-1: for ever) for input on the terminal or
    // on `wake_fd`; reads what there is.
    std::size_t read_some(std::span<std::uint8_t> buffer, int timeout_ms, int wake_fd) const;
    // Columns and rows; 80x24 if the terminal does not say.
    std::pair<int, int> size() const;

  private:
    explicit Tty(UniqueFd fd, termios saved) : fd_(std::move(fd)), saved_(saved) {}
    termios taken_modes() const;

    UniqueFd fd_;
    termios saved_{};
    bool taken_ = false;
};

// Gives `modes` back to the terminal `fd`, throwing away unread input. The
// one way the modes are given back, at the end or from a signal handler
// (it makes only async-signal-safe calls).
void restore_modes(int fd, const termios& modes);

// Whether `fd` is the process's controlling terminal.
bool is_controlling_terminal(int fd);

} // namespace terminal

#include "terminal_os/tty.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/major.h>
#include <linux/vt.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace terminal {

std::optional<std::array<std::uint8_t, 48>> read_console_palette(int fd) {
    std::array<std::uint8_t, 48> palette{};
    if (::ioctl(fd, GIO_CMAP, palette.data()) != 0) {
        return std::nullopt;
    }
    return palette;
}

namespace {

// The virtual console `fd` is (1-63), if it is one: the device behind it
// (/dev/tty stands for the controlling terminal, whatever it is).
std::optional<int> console_number(int fd) {
    unsigned int device = 0;
    if (::ioctl(fd, TIOCGDEV, &device) != 0) {
        struct stat about {};
        if (::fstat(fd, &about) != 0 || !S_ISCHR(about.st_mode)) {
            return std::nullopt;
        }
        device = static_cast<unsigned int>(about.st_rdev);
    }
    if (major(device) != TTY_MAJOR) {
        return std::nullopt;
    }
    const auto number = static_cast<int>(minor(device));
    return number >= 1 && number < MAX_NR_CONSOLES ? std::optional<int>(number) : std::nullopt;
}

} // namespace

std::optional<std::array<std::uint8_t, 48>> read_shown_console_palette(int fd) {
    const std::optional<int> number = console_number(fd);
    vt_stat state{};
    int mode = 0;
    if (!number || ::ioctl(fd, VT_GETSTATE, &state) != 0 || state.v_active != *number ||
        ::ioctl(fd, KDGETMODE, &mode) != 0 || mode != KD_TEXT) {
        return std::nullopt;
    }
    const UniqueFd framebuffer(::open("/dev/fb0", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    fb_con2fbmap mapping{static_cast<__u32>(*number), 0};
    fb_var_screeninfo screen{};
    if (!framebuffer || ::ioctl(framebuffer.get(), FBIOGET_CON2FBMAP, &mapping) != 0 ||
        mapping.framebuffer != 0 || ::ioctl(framebuffer.get(), FBIOGET_VSCREENINFO, &screen) != 0 ||
        screen.bits_per_pixel < 8) {
        return std::nullopt; // below 8 bits fbcon keeps the default map there
    }
    std::array<__u16, 16> red{};
    std::array<__u16, 16> green{};
    std::array<__u16, 16> blue{};
    fb_cmap map{0, 16, red.data(), green.data(), blue.data(), nullptr};
    if (::ioctl(framebuffer.get(), FBIOGETCMAP, &map) != 0) {
        return std::nullopt;
    }
    // fbcon writes ANSI colour i at the map's entry of VGA colour i (red
    // and blue trade places).
    constexpr std::array<std::size_t, 16> vga_entry = {0, 4,  2,  6,  1, 5,  3,  7,
                                                       8, 12, 10, 14, 9, 13, 11, 15};
    std::array<std::uint8_t, 48> palette{};
    for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t entry = vga_entry[i];
        palette[3 * i] = static_cast<std::uint8_t>(red[entry] >> 8);
        palette[3 * i + 1] = static_cast<std::uint8_t>(green[entry] >> 8);
        palette[3 * i + 2] = static_cast<std::uint8_t>(blue[entry] >> 8);
    }
    return palette;
}

bool console_on_framebuffer() {
    // The consoles the kernel draws with, each bound (1) or not.
    for (int i = 0; i < 8; ++i) {
        const std::string folder = "/sys/class/vtconsole/vtcon" + std::to_string(i) + "/";
        std::ifstream name(folder + "name");
        std::ifstream bind(folder + "bind");
        std::string text;
        int bound = 0;
        if (!name || !std::getline(name, text) || !(bind >> bound)) {
            continue;
        }
        if (bound == 1 && text.find("frame buffer") != std::string::npos) {
            return true;
        }
    }
    return false;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<Tty> Tty::open_controlling() {
    UniqueFd fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    termios modes{};
    if (::tcgetattr(fd.get(), &modes) != 0) {
        return std::nullopt;
    }
    return Tty(std::move(fd), modes);
}

std::optional<Tty> Tty::of(int fd) {
    termios modes{};
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &modes) != 0) {
        return std::nullopt;
    }
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        return std::nullopt;
    }
    return Tty(std::move(own), modes);
}

termios Tty::taken_modes() const {
    termios modes = saved_;
    // The line discipline keeps raising the user's suspend and quit keys
    // (VSUSP, VQUIT) as SIGTSTP and SIGQUIT, as in every terminal program,
    // so they never reach the show as keys; the interrupt key is the DOS
    // program's Ctrl-C and comes as a byte. Linux has no delayed suspend
    // (VDSUSP) or status key (VSTATUS) to mind (termios(3)).
    modes.c_lflag |= ISIG;
    modes.c_cc[VINTR] = _POSIX_VDISABLE;
    // A signal key would otherwise throw away what the show has written
    // and the terminal not yet read, cutting a sequence in two (Linux's
    // n_tty isig()); the keys typed before it are dropped when the terminal
    // is given back.
    modes.c_lflag |= NOFLSH;
    // No literal-next (VLNEXT) and the rest of the extended keys: Ctrl-V
    // and Ctrl-O are the show's keys.
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    modes.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP));
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    return modes;
}

void Tty::take() {
    const termios modes = taken_modes();
    ::tcsetattr(fd(), TCSANOW, &modes);
    taken_ = true;
}

void Tty::give_back() {
    restore_modes(fd(), saved_);
    taken_ = false;
}

void restore_modes(int fd, const termios& modes) {
    // Half a key typed during the show must not reach the shell.
    ::tcflush(fd, TCIFLUSH);
    ::tcsetattr(fd, TCSANOW, &modes);
}

bool Tty::write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd(), bytes.data(), bytes.size());
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::size_t Tty::read_some(std::span<std::uint8_t> buffer, int timeout_ms, int wake_fd) const {
    std::array<pollfd, 2> fds{{{fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, timeout_ms) <= 0) {
        return 0;
    }
    if ((fds[0].revents & POLLIN) == 0) {
        return 0;
    }
    const ssize_t got = ::read(fd(), buffer.data(), buffer.size());
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::pair<int, int> Tty::size() const {
    winsize size{};
    if (::ioctl(fd(), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        return {size.ws_col, size.ws_row};
    }
    return {80, 24};
}

bool is_controlling_terminal(int fd) {
    // Only the controlling terminal tells the session it belongs to.
    return ::isatty(fd) != 0 && ::tcgetsid(fd) == ::getsid(0);
}

} // namespace terminal

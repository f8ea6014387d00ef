// Runs inside the emulated PC, on the Linux console: asks the console the
// questions the show's behaviour there depends on, and watches for the
// show's title. Reports go to the serial port, one "key value" line each.
//
//   console_probe facts TTY VCSA REPORT     the console's behaviour
//   console_probe title VCS VCSA REPORT     waits for the title, dumps it
//   console_probe set_cmap TTY HEX REPORT   the user's palette (PIO_CMAP)
//   console_probe get_cmap TTY KEY REPORT   the palette as GIO_CMAP reads it
//   console_probe fb_cmap KEY REPORT        /dev/fb0's colour map
//   console_probe relay TTY LOG PROGRAM     runs PROGRAM on a pseudo-terminal
//                                           relayed to TTY, every byte it
//                                           writes kept in LOG
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<unsigned char> read_file(const char* path) {
    std::vector<unsigned char> out;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return out;
    }
    std::array<unsigned char, 65536> buffer{};
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    close(fd);
    return out;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string hex(const unsigned char* data, std::size_t size) {
    std::string out;
    char byte[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}

class Report {
  public:
    explicit Report(const char* path) : fd_(open(path, O_WRONLY | O_NOCTTY)) {}
    ~Report() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    void line(const std::string& key, const std::string& value) {
        write_all(fd_, "probe " + key + " " + value + "\n");
    }

  private:
    int fd_;
};

// The attribute bytes of the first cells of the console (vcsa: a 4-byte
// header of rows, columns and cursor, then character and attribute).
std::string cells(const char* vcsa, std::size_t count) {
    const auto page = read_file(vcsa);
    if (page.size() < 4 + 2 * count) {
        return "unreadable";
    }
    return hex(page.data() + 4, 2 * count);
}

// The host takes its picture at a mark and then types a key: the probe goes
// on at that key, not after a fixed time, so the picture is of the step it
// names however slow the host is. The key is read with echo off, so nothing
// of it reaches the screen, and nothing of it is left for the show.
class Marks {
  public:
    explicit Marks(int fd) : fd_(fd), saved_ok_(tcgetattr(fd, &saved_) == 0) {
        if (saved_ok_) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            quiet.c_cc[VMIN] = 1;
            quiet.c_cc[VTIME] = 0;
            tcsetattr(fd_, TCSANOW, &quiet);
        }
    }
    ~Marks() {
        tcflush(fd_, TCIFLUSH);
        if (saved_ok_) {
            tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;

    // Reports the mark and waits for the host's key (at most 60 s: a host
    // that never answers gets a report without its pictures, not a hang).
    void at(Report& report, const std::string& name) {
        report.line("mark", name);
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 60000) > 0) {
            char key = 0;
            if (read(fd_, &key, 1) < 0) {
                report.line("mark_key", "unreadable");
            }
        }
    }

  private:
    int fd_;
    termios saved_{};
    bool saved_ok_;
};

// The first 16 entries of /dev/fb0's colour map, 8 bits a channel, in the
// map's own order; or why not.
std::string framebuffer_cmap() {
    const int fb = open("/dev/fb0", O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
        return std::string("no /dev/fb0: ") + std::strerror(errno);
    }
    std::array<__u16, 16> red{};
    std::array<__u16, 16> green{};
    std::array<__u16, 16> blue{};
    fb_cmap map{0, 16, red.data(), green.data(), blue.data(), nullptr};
    const int result = ioctl(fb, FBIOGETCMAP, &map);
    const int error = errno;
    close(fb);
    if (result != 0) {
        return std::string("FBIOGETCMAP fails: ") + std::strerror(error);
    }
    std::array<unsigned char, 48> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        out[3 * i] = static_cast<unsigned char>(red[i] >> 8);
        out[3 * i + 1] = static_cast<unsigned char>(green[i] >> 8);
        out[3 * i + 2] = static_cast<unsigned char>(blue[i] >> 8);
    }
    return hex(out.data(), out.size());
}

int facts(const char* tty, const char* vcsa, const char* report_path) {
    Report report(report_path);
    const int fd = open(tty, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        report.line("error", "no tty");
        return 1;
    }
    // Bright colours by 90-97 and the dark ones after them: the cells'
    // characters and attributes.
    write_all(fd, "\x1b[H\x1b[2J\x1b[0m\x1b[90mA\x1b[31mB\x1b[0mC\x1b[91mD\x1b[22;31mE\x1b[0m");
    std::this_thread::sleep_for(100ms);
    report.line("sgr", cells(vcsa, 5));
    // The palette: read, changed, read back, put back, read back.
    std::array<unsigned char, 48> palette{};
    if (ioctl(fd, GIO_CMAP, palette.data()) != 0) {
        report.line("gio_cmap", std::string("fails: ") + std::strerror(errno));
    } else {
        report.line("gio_cmap", hex(palette.data(), palette.size()));
        std::array<unsigned char, 48> changed = palette;
        changed[3] = 0x12;
        changed[4] = 0x34;
        changed[5] = 0x56;
        std::array<unsigned char, 48> back{};
        ioctl(fd, PIO_CMAP, changed.data());
        ioctl(fd, GIO_CMAP, back.data());
        report.line("pio_cmap_readback", hex(back.data(), back.size()));
        // OSC P sets an entry too, and is read back by GIO_CMAP.
        write_all(fd, "\x1b]P1abcdef");
        std::this_thread::sleep_for(50ms);
        ioctl(fd, GIO_CMAP, back.data());
        report.line("osc_p_readback", hex(back.data(), back.size()));
        // The framebuffer's colour map: fbcon writes the console's own
        // palette (the one ESC ] P changes) into it, for the console in
        // front; root may read it.
        report.line("fb_cmap_after_osc_p", framebuffer_cmap());
        ioctl(fd, PIO_CMAP, palette.data());
        ioctl(fd, GIO_CMAP, back.data());
        report.line("restored_readback", hex(back.data(), back.size()));
    }
    // UTF-8 mode off (ESC % @) and on (ESC % G): the full block's three
    // bytes, then the CP437 byte of the same block.
    write_all(fd, "\x1b[H\x1b[2J\x1b%@\xe2\x96\x88|\xdb|\x1b%G\xe2\x96\x88|\xdb|");
    std::this_thread::sleep_for(100ms);
    report.line("utf8_mode", cells(vcsa, 10));
    // Does a palette change repaint what is drawn? Blue cells, a change of
    // entry 4 (blue) to red, then more blue cells: the host takes a picture at
    // each mark.
    {
        Marks marks(fd);
        write_all(fd, "\x1b[H\x1b[2J\x1b[44m          \x1b[0m\r\n");
        std::this_thread::sleep_for(300ms);
        marks.at(report, "palette-before");
        write_all(fd, "\x1b]P4ff0000");
        std::this_thread::sleep_for(300ms);
        marks.at(report, "palette-changed");
        write_all(fd, "\r\n\x1b[44m          \x1b[0m\r\n");
        std::this_thread::sleep_for(300ms);
        marks.at(report, "palette-redrawn");
    }
    write_all(fd, "\x1b]R\x1b[H\x1b[2J");
    report.line("facts", "done");
    close(fd);
    return 0;
}

bool from_hex(std::string_view text, unsigned char* out, std::size_t size) {
    if (text.size() != 2 * size) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        unsigned value = 0;
        if (std::sscanf(std::string(text.substr(2 * i, 2)).c_str(), "%2x", &value) != 1) {
            return false;
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

// The user's own palette, as setvtrgb sets it (PIO_CMAP), before the show;
// and the palette as GIO_CMAP reads it after.
int set_cmap(const char* tty, const char* hexed, const char* report_path) {
    Report report(report_path);
    std::array<unsigned char, 48> palette{};
    const int fd = open(tty, O_RDWR | O_NOCTTY);
    if (fd < 0 || !from_hex(hexed, palette.data(), palette.size()) ||
        ioctl(fd, PIO_CMAP, palette.data()) != 0) {
        report.line("user_cmap", "not set");
        return 1;
    }
    ioctl(fd, GIO_CMAP, palette.data());
    report.line("user_cmap", hex(palette.data(), palette.size()));
    close(fd);
    return 0;
}

int get_cmap(const char* tty, const char* key, const char* report_path) {
    Report report(report_path);
    std::array<unsigned char, 48> palette{};
    const int fd = open(tty, O_RDWR | O_NOCTTY);
    if (fd < 0 || ioctl(fd, GIO_CMAP, palette.data()) != 0) {
        report.line(key, "unreadable");
        return 1;
    }
    report.line(key, hex(palette.data(), palette.size()));
    close(fd);
    return 0;
}

int title(const char* vcs, const char* vcsa, const char* report_path) {
    Report report(report_path);
    constexpr std::string_view prompt = "press any key to continue";
    for (int i = 0; i < 600; ++i) {
        const auto text = read_file(vcs);
        if (std::string_view(reinterpret_cast<const char*>(text.data()), text.size())
                .find(prompt) != std::string_view::npos) {
            // The title is drawn over a few frames: read once the screen has
            // stood still for half a second.
            auto page = read_file(vcsa);
            for (int still = 0, tries = 0; still < 5 && tries < 100; ++tries) {
                std::this_thread::sleep_for(100ms);
                auto now = read_file(vcsa);
                still = now == page ? still + 1 : 0;
                page = std::move(now);
            }
            report.line("title_vcsa", hex(page.data(), page.size()));
            report.line("mark", "title");
            return 0;
        }
        std::this_thread::sleep_for(50ms);
    }
    report.line("title_vcsa", "never");
    return 1;
}

// The show on a pseudo-terminal whose other side is the console: what the
// show writes goes to the console and to the log, what the console answers
// (and what is typed) back to the show.
int relay(const char* tty, const char* log_path, const char* program) {
    const int console = open(tty, O_RDWR | O_NOCTTY);
    const int log = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (console < 0 || log < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return 1;
    }
    winsize size{};
    ioctl(console, TIOCGWINSZ, &size);
    ioctl(master, TIOCSWINSZ, &size);
    termios raw{};
    tcgetattr(console, &raw);
    termios saved = raw;
    cfmakeraw(&raw);
    tcsetattr(console, TCSANOW, &raw);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int slave = open(ptsname(master), O_RDWR);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::array<char, 4096> buffer{};
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {console, POLLIN, 0}};
        if (poll(fds, 2, 200) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(master, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            write_all(console, {buffer.data(), static_cast<std::size_t>(n)});
            write_all(log, {buffer.data(), static_cast<std::size_t>(n)});
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(console, buffer.data(), buffer.size());
            if (n > 0) {
                write_all(master, {buffer.data(), static_cast<std::size_t>(n)});
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    tcsetattr(console, TCSANOW, &saved);
    close(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "facts" && argc == 5) {
        return facts(argv[2], argv[3], argv[4]);
    }
    if (mode == "title" && argc == 5) {
        return title(argv[2], argv[3], argv[4]);
    }
    if (mode == "set_cmap" && argc == 5) {
        return set_cmap(argv[2], argv[3], argv[4]);
    }
    if (mode == "get_cmap" && argc == 5) {
        return get_cmap(argv[2], argv[3], argv[4]);
    }
    if (mode == "fb_cmap" && argc == 4) {
        Report report(argv[3]);
        report.line(argv[2], framebuffer_cmap());
        return 0;
    }
    if (mode == "relay" && argc == 5) {
        return relay(argv[2], argv[3], argv[4]);
    }
    std::fprintf(stderr, "usage: console_probe facts TTY VCSA REPORT | title VCS VCSA REPORT\n");
    return 2;
}

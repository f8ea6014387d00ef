#include "host/terminal_lock.h"

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace host {

namespace {

// The controlling terminal's device number: field 7 (tty_nr) of
// /proc/self/stat (proc(5)); 0 when there is none. /dev/tty itself is an
// alias with a device number of its own, so the real device is looked for.
dev_t controlling_device() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The command name, in parentheses, may hold spaces: read after it.
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(paren + 1));
    std::string state;
    long long parent = 0;
    long long group = 0;
    long long session = 0;
    long long tty = 0;
    fields >> state >> parent >> group >> session >> tty;
    return tty > 0 ? static_cast<dev_t>(tty) : 0;
}

bool is_device(const std::string& path, dev_t device) {
    struct stat node {};
    return ::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device;
}

// The device's path: the name of a standard stream on it, or its place in
// /dev/pts (Unix 98 pseudo-terminals, majors 136-143) or /dev/ttyN (the
// virtual consoles, major 4 below minor 64), checked against the number.
std::optional<std::string> device_path(dev_t device) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        std::array<char, PATH_MAX> name{};
        if (::isatty(fd) != 0 && ::fstat(fd, &stream) == 0 && stream.st_rdev == device &&
            ::ttyname_r(fd, name.data(), name.size()) == 0 && is_device(name.data(), device)) {
            return std::string(name.data());
        }
    }
    const unsigned major_number = major(device);
    const unsigned minor_number = minor(device);
    std::string path;
    if (major_number >= 136 && major_number <= 143) {
        path = "/dev/pts/" + std::to_string((major_number - 136) * 256 + minor_number);
    } else if (major_number == 4 && minor_number < 64) {
        path = "/dev/tty" + std::to_string(minor_number);
    }
    if (!path.empty() && is_device(path, device)) {
        return path;
    }
    return std::nullopt;
}

} // namespace

std::pair<TerminalLock::Outcome, std::optional<TerminalLock>> TerminalLock::take() {
    const dev_t device = controlling_device();
    const std::optional<std::string> path = device ? device_path(device) : std::nullopt;
    if (!path) {
        return {Outcome::not_found, std::nullopt};
    }
    // Opened for the lock alone: no controlling terminal is acquired, and a
    // line with modem control does not hold the open up.
    terminal::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return {Outcome::not_found, std::nullopt};
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return {errno == EWOULDBLOCK ? Outcome::held : Outcome::not_found, std::nullopt};
    }
    return {Outcome::taken, TerminalLock(std::move(fd))};
}

} // namespace host

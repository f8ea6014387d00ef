#include "host/host_stdio.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    // As on DOS, a failed write is not the program's concern: a full disk or
    // a reader that has gone leaves the show running.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

std::optional<std::uint8_t> read_byte(int fd) {
    for (;;) {
        std::uint8_t byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got == 1) {
            return byte;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;
    }
}

} // namespace

StreamKind classify(int fd) {
    if (::isatty(fd) != 0) {
        return StreamKind::terminal;
    }
    struct stat stream {};
    struct stat null_device {};
    if (::fstat(fd, &stream) == 0 && ::stat("/dev/null", &null_device) == 0 &&
        same_file(stream, null_device)) {
        return StreamKind::null_device;
    }
    return StreamKind::file;
}

long long local_seconds_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return static_cast<long long>(now) + local.tm_gmtoff;
}

HostStdio::HostStdio(vpc::Machine& machine, StdioOptions options) : machine_(machine) {
    StreamKind output = classify(STDOUT_FILENO);
    if (output == StreamKind::terminal && !options.console_on_terminal) {
        output = StreamKind::file;
    }
    switch (output) {
    case StreamKind::terminal: machine.dos().bind_output({vpc::Device::console, {}}); break;
    case StreamKind::null_device: machine.dos().bind_output({vpc::Device::nul, {}}); break;
    case StreamKind::file:
        machine.dos().bind_output({vpc::Device::file, [](std::span<const std::uint8_t> bytes) {
                                       write_all(STDOUT_FILENO, bytes);
                                   }});
        break;
    }
    switch (classify(STDIN_FILENO)) {
    case StreamKind::terminal: {
        machine.dos().bind_input({vpc::Device::console, {}});
        if (options.keyboard_from_front_end) {
            break;
        }
        termios modes{};
        if (::tcgetattr(STDIN_FILENO, &modes) == 0) {
            saved_input_modes_ = modes;
            modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
            modes.c_cc[VMIN] = 1;
            modes.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
        }
        machine.on_wait_for_input(
            [this](std::optional<vpc::Nanos> until) { wait_for_keys(until); });
        break;
    }
    case StreamKind::null_device: machine.dos().bind_input({vpc::Device::nul, {}}); break;
    case StreamKind::file:
        machine.dos().bind_input({vpc::Device::file, [] { return read_byte(STDIN_FILENO); }});
        break;
    }
    machine.dos().set_local_time_at_power_on(local_seconds_now());
}

HostStdio::~HostStdio() {
    if (saved_input_modes_) {
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_input_modes_);
    }
}

void HostStdio::wait_for_keys(std::optional<vpc::Nanos> until) {
    int timeout_ms = -1;
    if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - machine_.now());
        timeout_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, timeout_ms) <= 0) {
        return;
    }
    std::array<std::uint8_t, 64> bytes{};
    const ssize_t got = ::read(STDIN_FILENO, bytes.data(), bytes.size());
    for (ssize_t i = 0; i < got; ++i) {
        machine_.keyboard().press(vpc::keys::character(bytes[static_cast<std::size_t>(i)]),
                                  machine_.now());
    }
}

} // namespace host

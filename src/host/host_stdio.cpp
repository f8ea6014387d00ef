/*
 * Sorts the host's descriptors 0 and 1 into terminal, null device or file, and binds a matching
 * DOS device for each. File output goes through write_all and then to the optional observer. File
 * input is drawn a byte at a time, each request waiting no longer than the machine's clock allows.
 * The input callback holds a reference to the machine, so the machine must outlive the binding.
 */
#include "host/host_stdio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace host {

namespace {

// An inode number is unique only within its device, so both fields have to match.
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
        // A write may take only part of the bytes: if 4 of 10 are accepted, the next pass offers
        // the remaining 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

// Rounding down keeps the nanosecond part between 0 and 999,999,999: 1.5 s becomes {1, 500000000}.
timespec timespec_of(vpc::Nanos t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((t - seconds).count())};
}

// Waits for the stream to have something until `until` on the machine's
// clock; a signal ends the wait early.
bool readable_by(int fd, const vpc::Machine& machine, vpc::Nanos until) {
    // A deadline already past becomes a zero timeout, which looks once and returns; ppoll rejects
    // a negative one.
    const timespec timeout = timespec_of(std::max(vpc::Nanos{0}, until - machine.now()));
    pollfd stream{fd, POLLIN, 0};
    return ::ppoll(&stream, 1, &timeout, nullptr) > 0;
}

vpc::FileRead read_byte(int fd, const vpc::Machine& machine, vpc::Nanos until) {
    if (!readable_by(fd, machine, until)) {
        return vpc::FileRead::later();
    }
    std::uint8_t byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) {
        return vpc::FileRead::of(byte);
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return vpc::FileRead::later();
    }
    // Zero bytes is the end of the stream, and a read error other than the two above ends the
    // input in the same way.
    return vpc::FileRead::end();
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
    // The offset is added so that the count reads as local time: two hours east of UTC adds 7200.
    return static_cast<long long>(now) + local.tm_gmtoff;
}

void bind_stdio(vpc::Machine& machine, StdioOptions options) {
    StreamKind output = classify(STDOUT_FILENO);
    if (output == StreamKind::terminal && !options.console_on_terminal) {
        output = StreamKind::file;
    }
    // Tested after the terminal case so that a held output becomes NUL whatever the descriptor is.
    if (options.output_held) {
        output = StreamKind::null_device;
    }
    switch (output) {
    case StreamKind::terminal: machine.dos().bind_output({vpc::Device::console, {}}); break;
    case StreamKind::null_device: machine.dos().bind_output({vpc::Device::nul, {}}); break;
    case StreamKind::file:
        machine.dos().bind_output({vpc::Device::file, [written = std::move(options.output_written)](
                                                          std::span<const std::uint8_t> bytes) {
                                       write_all(STDOUT_FILENO, bytes);
                                       if (written) {
                                           written(bytes);
                                       }
                                   }});
        break;
    }
    switch (options.input_held ? StreamKind::null_device : classify(STDIN_FILENO)) {
    case StreamKind::terminal: machine.dos().bind_input({vpc::Device::console, {}}); break;
    case StreamKind::null_device: machine.dos().bind_input({vpc::Device::nul, {}}); break;
    case StreamKind::file:
        machine.dos().bind_input({vpc::Device::file, [&machine](vpc::Nanos until) {
                                      return read_byte(STDIN_FILENO, machine, until);
                                  }});
        break;
    }
    machine.dos().set_local_time_at_power_on(local_seconds_now());
}

} // namespace host

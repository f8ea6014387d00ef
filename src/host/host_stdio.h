// The host's standard input and output as the virtual PC's DOS handles 0 and 1.
#pragma once

#include "virtual_pc/machine.h"

#include <optional>
#include <termios.h>

namespace host {

enum class StreamKind { terminal, null_device, file };

// What a host file descriptor is, in DOS terms.
StreamKind classify(int fd);

struct StdioOptions {
    // A front end shows the console on the terminal that standard output is,
    // and feeds the keyboard from it; without one, a terminal on standard
    // output gets the exact DOS bytes, as a file would.
    bool console_on_terminal = false;
    bool keyboard_from_front_end = false;
};

// Binds the host's standard streams to the machine for its lifetime: a file
// or pipe receives exactly the bytes DOS writes, /dev/null is NUL, and a
// terminal on standard input becomes the keyboard, read without echo (by
// the front end when there is one, else at every retrace).
class HostStdio {
  public:
    explicit HostStdio(vpc::Machine& machine, StdioOptions options = {});
    ~HostStdio();
    HostStdio(const HostStdio&) = delete;
    HostStdio& operator=(const HostStdio&) = delete;

  private:
    // At a retrace: the keys typed since the last one go into the buffer.
    void take_keys();

    vpc::Machine& machine_;
    std::optional<termios> saved_input_modes_;
};

// Local time now, in seconds since 1970 as the local clock reads.
long long local_seconds_now();

} // namespace host

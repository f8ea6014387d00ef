// The host's standard input and output as the virtual PC's DOS handles 0 and 1.
#pragma once

#include "virtual_pc/machine.h"

#include <cstdint>
#include <functional>
#include <span>

namespace host {

enum class StreamKind { terminal, null_device, file };

// What a host file descriptor is, in DOS terms.
StreamKind classify(int fd);

struct StdioOptions {
    // A front end shows the console on the terminal that standard output
    // is; without one, a terminal on standard output gets the exact DOS
    // bytes, as a file would.
    bool console_on_terminal = false;
    // The stream is a terminal that another show owns: it is the NUL
    // device, so nothing is written to it or read from it.
    bool input_held = false;
    bool output_held = false;
    // Told of the DOS bytes once they are written to standard output where
    // it gets them as a file does.
    std::function<void(std::span<const std::uint8_t>)> output_written;
};

// Binds the host's standard streams to the machine: a file or pipe receives
// exactly the bytes DOS writes, /dev/null is NUL, and a terminal on standard
// input becomes the keyboard, fed by whoever has the terminal (the front
// end, or the plain keyboard), which alone changes its modes.
void bind_stdio(vpc::Machine& machine, StdioOptions options = {});

// Local time now, in seconds since 1970 as the local clock reads.
long long local_seconds_now();

} // namespace host

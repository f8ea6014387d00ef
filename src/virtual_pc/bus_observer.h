// What the program does to the machine, for whoever watches: a test's
// recorder, a tracing tool. A machine without an observer builds no event.
#pragma once

#include "virtual_pc/clock.h"

#include <cstdint>
#include <span>

namespace vpc {

struct Event {
    enum class Kind {
        port_read,
        port_write,
        text_write,
        dos_write,
        dos_device_info,
        dos_read_key,
        dos_date_time,
        bios_cursor_shape,
        bios_video_mode,
        bios_last_row,
    };
    Nanos at;
    Kind kind;
    std::uint16_t address = 0; // port, cell or handle
    std::uint16_t value = 0;   // byte, word, shape or count
    // What a DOS write passed; valid only during the call to seen().
    std::span<const std::uint8_t> bytes;
};

class BusObserver {
  public:
    virtual ~BusObserver() = default;
    // Called as the program makes each access or call, before the machine
    // answers a write or after it answers a read.
    virtual void seen(const Event& event) = 0;
};

} // namespace vpc

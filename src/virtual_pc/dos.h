// The DOS services the program calls: handles 0 and 1, the console device
// with its Ctrl-Z and Ctrl-C rules, key input and the calendar clock.
//
//   int 21h AH=40h    write to a handle; the cooked console stops at Ctrl-Z
//                     and reports the short count; a Ctrl-C waiting in the
//                     keyboard buffer is seen at a console write (break)
//   int 21h AX=4400h  device information in DX: bit 7 character device;
//                     for a device bit 0 standard input, 1 standard output,
//                     2 NUL, 3 clock, 4 int 29h output, 5 raw (binary) mode,
//                     6 not at end of file; for a file bits 5-0 the drive
//                     (0 = A:), bit 6 not yet written
//   int 21h AH=07h    one byte of standard input, no echo, no Ctrl-C check
//   int 21h AH=2Ah/2Ch  the calendar date and the time of day
// Source: the DOS interrupt list (int 21h functions 07h, 2Ah, 2Ch, 40h,
// 4400h). The words the console (80D3h) and a redirected file (0002h) give
// were read in DOSBox 0.74 by tests/dos/probe.cpp.
#pragma once

#include "virtual_pc/ansi_console.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/keyboard.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vpc {

enum class Device { console, nul, file };

struct OutputBinding {
    Device device = Device::console;
    // Receives every byte written when the handle is a file.
    std::function<void(std::span<const std::uint8_t>)> file;
};

// One try at the next byte of a redirected input.
struct FileRead {
    enum class Result { byte, not_yet, ended };
    Result result = Result::ended;
    std::uint8_t byte = 0;
    static FileRead of(std::uint8_t b) { return {Result::byte, b}; }
    static FileRead later() { return {Result::not_yet, 0}; }
    static FileRead end() { return {Result::ended, 0}; }
};

struct InputBinding {
    Device device = Device::console;
    // Gives the next byte of a redirected input, waiting for it no later
    // than `until` (machine time); a pipe may have none yet.
    std::function<FileRead(Nanos until)> file;
};

struct LocalDateTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Local date and time of a count of seconds since 1970-01-01 00:00.
LocalDateTime local_date_time(long long local_seconds);

class Machine;

class Dos {
  public:
    static constexpr std::uint8_t ctrl_z = 0x1A;
    static constexpr std::uint8_t ctrl_c = 0x03;
    static constexpr int break_exit_status = 130;
    // What function 07h returns at the end of a redirected input.
    static constexpr std::uint8_t end_of_input = ctrl_z;

    explicit Dos(Machine& machine) : machine_(machine) {}

    void bind_output(OutputBinding binding) { output_ = std::move(binding); }
    Device output_device() const { return output_.device; }
    void bind_input(InputBinding binding) { input_ = std::move(binding); }
    // The wall clock: local time in seconds since 1970 at power-on; it then
    // runs with the machine's clock.
    void set_local_time_at_power_on(long long local_seconds) {
        local_time_at_power_on_ = local_seconds;
    }

    std::uint16_t write(std::uint16_t handle, std::span<const std::uint8_t> bytes);
    std::uint16_t device_info(std::uint16_t handle) const;
    std::uint8_t read_char_no_echo();
    LocalDateTime date_time() const;

  private:
    std::uint16_t write_console(std::span<const std::uint8_t> bytes);
    // Puts bytes through the ANSI driver, each at the time it takes.
    void paint(std::span<const std::uint8_t> bytes);
    std::uint8_t read_file_byte();
    void check_break();

    Machine& machine_;
    OutputBinding output_;
    InputBinding input_;
    long long local_time_at_power_on_ = 0;
    // The scan code of an extended key whose leading 0 was already read.
    std::optional<std::uint8_t> pending_scan_;
};

} // namespace vpc

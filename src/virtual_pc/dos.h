// The DOS services the program calls: handles 0 and 1, the console device
// with its Ctrl-Z and Ctrl-C rules, key input and the calendar clock.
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

#include "virtual_pc/dos.h"

#include "virtual_pc/machine.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace vpc {

namespace {

// Device information words as DOS reports them: the console (character
// device, standard input and output), NUL, and a file on drive C.
constexpr std::uint16_t console_info = 0x80D3;
constexpr std::uint16_t nul_info = 0x8084;
constexpr std::uint16_t file_info = 0x0002;

// What console output costs the machine, measured in DOSBox 0.74 at its
// default cycles (auto: 3,000 cycles a millisecond for a real-mode program)
// with the PIT, by tests/dos/console_timing.cpp through the show's own
// formatted writer (80-byte runs to function 40h, ANSI driver in DOS):
//   the 23 title rows, 2,198 bytes with 286 sequences:  29.08 ms in all,
//     rows 0.58 to 1.89 ms (the same to the microsecond over three runs);
//   80 letters: 1.195 ms (0.35 to 0.65 ms of it DOS alone, by function 40h);
//   10 x ESC[1;33m by function 40h: 0.38 ms; 10 x ESC[5C: 0.26 ms.
// A least-squares fit over those rows and letters gives the three figures
// below (worst row off by 0.12 ms; the title 29.05 ms, within 0.1 %): about
// 9 us of each byte is the program's own formatting, which the virtual PC
// runs at host speed and so charges here, with the console's own work.
constexpr Nanos console_byte_time = std::chrono::nanoseconds(11'970);
// On top, for a byte taken as text (a character drawn, CR or LF)...
constexpr Nanos console_text_byte_time = std::chrono::nanoseconds(2'870);
// ...and for each escape sequence the ANSI driver carries out.
constexpr Nanos ansi_sequence_time = std::chrono::nanoseconds(2'330);

std::uint16_t info_of(Device device) {
    switch (device) {
    case Device::console: return console_info;
    case Device::nul: return nul_info;
    case Device::file: return file_info;
    }
    return 0;
}

} // namespace

LocalDateTime local_date_time(long long local_seconds) {
    using namespace std::chrono;
    const sys_seconds when{seconds(local_seconds)};
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss clock{when - day};
    return {static_cast<int>(date.year()),
            static_cast<int>(unsigned(date.month())),
            static_cast<int>(unsigned(date.day())),
            static_cast<int>(clock.hours().count()),
            static_cast<int>(clock.minutes().count()),
            static_cast<int>(clock.seconds().count())};
}

std::uint16_t Dos::write(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
    // Standard error is always the console; handle 0 writes go to the
    // console too when input is the keyboard.
    const bool to_console = handle == 2 || (handle == 0 && input_.device == Device::console) ||
                            (handle == 1 && output_.device == Device::console);
    const auto count = static_cast<std::uint16_t>(bytes.size());
    if (to_console) {
        return write_console(bytes);
    }
    if (handle != 1) {
        return 0;
    }
    if (output_.device == Device::file && output_.file) {
        output_.file(bytes);
    }
    return count;
}

std::uint16_t Dos::write_console(std::span<const std::uint8_t> bytes) {
    check_break();
    // The cooked console ends a write at Ctrl-Z and reports the short count.
    const auto end = std::find(bytes.begin(), bytes.end(), ctrl_z);
    const auto shown = bytes.first(static_cast<std::size_t>(end - bytes.begin()));
    paint(shown);
    return static_cast<std::uint16_t>(shown.size());
}

void Dos::paint(std::span<const std::uint8_t> bytes) {
    // Each byte lands at its time: a retrace that comes in the middle of a
    // write shows the screen as far as it has been drawn, and the program
    // goes on only once the whole write is done.
    AnsiConsole& console = machine_.console();
    Nanos done = machine_.now();
    for (const std::uint8_t byte : bytes) {
        if (done >= machine_.next_retrace()) {
            machine_.block_until(done);
        }
        const std::uint64_t text_before = console.text_bytes();
        const std::uint64_t sequences_before = console.sequences();
        console.write(byte);
        done += console_byte_time;
        if (console.text_bytes() != text_before) {
            done += console_text_byte_time;
        }
        if (console.sequences() != sequences_before) {
            done += ansi_sequence_time;
        }
    }
    machine_.block_until(done);
}

void Dos::check_break() {
    Keyboard& keyboard = machine_.keyboard();
    keyboard.arrive(machine_.now());
    const std::optional<Keystroke> next = keyboard.peek();
    if (!next || next->character != ctrl_c) {
        return;
    }
    keyboard.take();
    constexpr std::array<std::uint8_t, 4> caret_c = {'^', 'C', '\r', '\n'};
    paint(caret_c);
    machine_.end_program(break_exit_status);
}

std::uint16_t Dos::device_info(std::uint16_t handle) const {
    switch (handle) {
    case 0: return info_of(input_.device);
    case 1: return info_of(output_.device);
    case 2: return console_info;
    default: return 0;
    }
}

std::uint8_t Dos::read_char_no_echo() {
    if (input_.device == Device::nul) {
        return end_of_input;
    }
    if (input_.device == Device::file) {
        return read_file_byte();
    }
    if (pending_scan_) {
        const std::uint8_t scan = *pending_scan_;
        pending_scan_.reset();
        return scan;
    }
    Keyboard& keyboard = machine_.keyboard();
    for (;;) {
        keyboard.arrive(machine_.now());
        if (!keyboard.empty()) {
            const Keystroke key = keyboard.take();
            if (key.character == 0) {
                pending_scan_ = key.scan;
            }
            return key.character;
        }
        machine_.wait_for_key();
    }
}

std::uint8_t Dos::read_file_byte() {
    if (!input_.file) {
        return end_of_input;
    }
    // The host's stream is read up to the next retrace at a time, so the
    // screen goes on being shown while a pipe keeps the program waiting.
    for (;;) {
        const Nanos until = machine_.next_retrace();
        const FileRead read = input_.file(until);
        switch (read.result) {
        case FileRead::Result::byte: return read.byte;
        case FileRead::Result::ended: return end_of_input;
        case FileRead::Result::not_yet: machine_.block_until(until); break;
        }
    }
}

LocalDateTime Dos::date_time() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(machine_.now());
    return local_date_time(local_time_at_power_on_ + elapsed.count());
}

} // namespace vpc

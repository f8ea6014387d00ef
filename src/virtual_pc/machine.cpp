#include "virtual_pc/machine.h"

#include <utility>

namespace vpc {

namespace {

Machine* current_machine = nullptr;

// Polls of input status #1 with the same retrace bit before the machine
// sleeps, and how early it wakes before the bit changes, to spin the rest
// and not oversleep the 64 us retrace.
constexpr int polls_before_idle = 8;
constexpr Nanos wake_before_edge = std::chrono::microseconds(200);
constexpr Nanos shortest_idle = std::chrono::microseconds(500);
// PIT reads in a row, with nothing else between them, before the machine
// sleeps a quantum: short enough to keep every pause within a millisecond.
constexpr int timer_polls_before_idle = 48;
constexpr Nanos timer_quantum = std::chrono::microseconds(500);

} // namespace

Machine::Machine(Clock& clock, MachineOptions options)
    : clock_(clock), timing_(options.has_retrace), console_(text_, bios_), dos_(*this) {
    next_retrace_frame_ = timing_.frame_number(clock_.now());
}

RunResult Machine::run(int (*program)()) {
    const MachineBinding binding(*this);
    RunResult result;
    try {
        result.exit_status = program();
    } catch (const ProgramEnded& ended) {
        result.exit_status = ended.status;
    } catch (const MachineHalted& halted) {
        result.halted = true;
        result.halt_reason = halted.reason;
    }
    return result;
}

void Machine::end_program(int status) { throw ProgramEnded{status}; }

void Machine::record(Event event) { events_.push_back(std::move(event)); }

void Machine::catch_up() {
    const Nanos now = clock_.now();
    keyboard_.arrive(now);
    while (DisplayTiming::retrace_start(next_retrace_frame_) <= now) {
        const long long frame = next_retrace_frame_++;
        if (retrace_hook_) {
            retrace_hook_(frame);
        }
    }
}

void Machine::wait_for_key() {
    const std::optional<Nanos> next = keyboard_.next_arrival();
    if (clock_.simulated()) {
        if (!next) {
            throw MachineHalted{"waiting for a key, and no key is coming"};
        }
        // Nothing happens on screen between now and the key but retraces:
        // pass them one by one so a viewer still sees every frame.
        while (clock_.now() < *next) {
            clock_.idle_until(std::min(*next, DisplayTiming::retrace_start(next_retrace_frame_)));
            catch_up();
        }
        return;
    }
    if (input_wait_hook_) {
        input_wait_hook_(next);
    } else {
        clock_.idle_until(next.value_or(clock_.now() + std::chrono::milliseconds(10)));
    }
    catch_up();
}

std::uint8_t Machine::port_read(std::uint16_t port) {
    clock_.bus_cycle();
    catch_up();
    const Nanos now = clock_.now();
    std::uint8_t value = 0xFF;
    if (VgaDac::owns(port)) {
        value = dac_.read_port(port);
    } else if (AttributeController::owns(port)) {
        value = attributes_.read_port(port);
    } else if (port == DisplayTiming::input_status_port) {
        attributes_.reset_flip_flop();
        value = timing_.input_status(now);
        if (!clock_.simulated()) {
            value = idle_on_status_poll(value);
        }
    } else if (Pit::owns(port)) {
        value = pit_.read_port(port, now);
        if (!clock_.simulated()) {
            idle_on_timer_poll();
        }
    }
    if (!Pit::owns(port)) {
        timer_polls_in_a_row_ = 0;
    }
    if (traced_ports_.contains(port)) {
        record({now, Event::Kind::port_read, port, value, {}});
    }
    return value;
}

std::uint8_t Machine::idle_on_status_poll(std::uint8_t status) {
    const Nanos now = clock_.now();
    const std::optional<Nanos> previous = last_status_poll_;
    last_status_poll_ = now;
    if (!timing_.has_retrace()) {
        return status;
    }
    const std::uint8_t retrace_bit = status & DisplayTiming::vertical_retrace;
    if (retrace_bit == 0 && previous && timing_.next_retrace_start(*previous) <= now) {
        // A whole retrace went by between two polls (the host was busy, or
        // slept late): show it now, late, rather than let a waiting program
        // miss a frame.
        unchanged_status_polls_ = 0;
        return status | DisplayTiming::vertical_retrace;
    }
    unchanged_status_polls_ = retrace_bit == last_retrace_bit_ ? unchanged_status_polls_ + 1 : 0;
    last_retrace_bit_ = retrace_bit;
    if (retrace_bit != 0 || unchanged_status_polls_ < polls_before_idle) {
        return status;
    }
    const Nanos retrace = timing_.next_retrace_start(now);
    if (retrace - now < shortest_idle + wake_before_edge) {
        return status;
    }
    clock_.idle_until(retrace - wake_before_edge);
    unchanged_status_polls_ = 0;
    catch_up();
    return status;
}

void Machine::idle_on_timer_poll() {
    if (++timer_polls_in_a_row_ < timer_polls_before_idle) {
        return;
    }
    timer_polls_in_a_row_ = 0;
    clock_.idle_until(clock_.now() + timer_quantum);
    catch_up();
}

void Machine::port_write(std::uint16_t port, std::uint8_t value) {
    clock_.bus_cycle();
    catch_up();
    const Nanos now = clock_.now();
    if (VgaDac::owns(port)) {
        dac_.write_port(port, value);
    } else if (AttributeController::owns(port)) {
        attributes_.write_port(port, value);
    } else if (Pit::owns(port)) {
        pit_.write_port(port, value, now);
    }
    if (traced_ports_.contains(port)) {
        record({now, Event::Kind::port_write, port, value, {}});
    }
}

std::uint16_t Machine::text_memory_read(std::uint16_t cell) { return text_.read(cell); }

void Machine::text_memory_write(std::uint16_t cell, std::uint16_t value) {
    text_.write(cell, value);
    record({clock_.now(), Event::Kind::text_write, cell, value, {}});
}

std::uint16_t Machine::dos_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
    catch_up();
    record({clock_.now(), Event::Kind::dos_write, handle, static_cast<std::uint16_t>(bytes.size()),
            std::string(bytes.begin(), bytes.end())});
    return dos_.write(handle, bytes);
}

std::uint16_t Machine::dos_device_info(std::uint16_t handle) {
    const std::uint16_t info = dos_.device_info(handle);
    record({clock_.now(), Event::Kind::dos_device_info, handle, info, {}});
    return info;
}

std::uint8_t Machine::dos_read_char_no_echo() {
    catch_up();
    const std::uint8_t byte = dos_.read_char_no_echo();
    record({clock_.now(), Event::Kind::dos_read_key, 0, byte, {}});
    return byte;
}

LocalDateTime Machine::dos_date_time() {
    record({clock_.now(), Event::Kind::dos_date_time, 0, 0, {}});
    return dos_.date_time();
}

void Machine::bios_set_cursor_shape(std::uint16_t shape) {
    bios_.set_cursor_shape(shape);
    record({clock_.now(), Event::Kind::bios_cursor_shape, 0, shape, {}});
}

std::uint8_t Machine::bios_video_mode() {
    record({clock_.now(), Event::Kind::bios_video_mode, 0, bios_.video_mode(), {}});
    return bios_.video_mode();
}

std::uint8_t Machine::bios_last_row() {
    record({clock_.now(), Event::Kind::bios_last_row, 0, bios_.last_row(), {}});
    return bios_.last_row();
}

MachineBinding::MachineBinding(Machine& machine) : previous_(current_machine) {
    current_machine = &machine;
}

MachineBinding::~MachineBinding() { current_machine = previous_; }

Machine& bound_machine() { return *current_machine; }

} // namespace vpc

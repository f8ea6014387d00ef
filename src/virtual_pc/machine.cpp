#include "virtual_pc/machine.h"

#include <algorithm>
#include <utility>

namespace vpc {

namespace {

Machine* current_machine = nullptr;

// What a write to text memory and an access to the DAC take on the machine,
// measured in DOSBox 0.74 at its default cycles with the PIT around the
// show's own loops (tests/dos/console_timing.cpp): blank_text_screen, 2,000
// cells, 10.7 ms; restore_palette, 256 entries of an index and three data
// writes, 5.56 ms; save_palette, 256 entries of an index write and three
// data reads, 4.37 ms. As with the console, most of it is the program's own
// loop, which the virtual PC runs at host speed and so charges here. A fade
// pass, a save and a restore in one, takes 9.9 ms of the 14.3 ms frame; the
// screen stays black from the last pass to the title for as long as on the
// machine, about three frames, not the one a host-speed pass, blank and
// restore would leave.
constexpr Nanos text_write_time = std::chrono::nanoseconds(5'350);
constexpr Nanos dac_write_time = std::chrono::nanoseconds(5'430);
constexpr Nanos dac_read_time = std::chrono::nanoseconds(3'880);

} // namespace

Machine::Machine(Clock& clock, MachineOptions options)
    : clock_(clock), simulated_(clock.simulated()), timing_(options.has_retrace),
      console_(text_, bios_), dos_(*this) {
    next_retrace_frame_ = timing_.frame_number(clock_.now());
    next_retrace_at_ = DisplayTiming::retrace_start(next_retrace_frame_);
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

void Machine::catch_up(Nanos now) {
    keyboard_.arrive(now);
    if (next_retrace_at_ > now) {
        return;
    }
    while (next_retrace_at_ <= now) {
        next_retrace_at_ = DisplayTiming::retrace_start(++next_retrace_frame_);
    }
    if (frame_hook_) {
        frame_hook_(frame(next_retrace_frame_ - 1));
    }
}

const TextPalette& Machine::text_palette() const {
    if (dac_.generation() != palette_dac_generation_ ||
        attributes_.generation() != palette_attribute_generation_) {
        palette_ = vpc::text_palette(attributes_, dac_);
        palette_dac_generation_ = dac_.generation();
        palette_attribute_generation_ = attributes_.generation();
    }
    return palette_;
}

Frame Machine::frame(long long number) const {
    Frame f;
    const std::span<const std::uint16_t> page = text_.page();
    std::copy(page.begin(), page.end(), f.page.begin());
    f.cursor_row = bios_.row();
    f.cursor_column = bios_.column();
    f.cursor_shape = bios_.cursor_shape();
    f.cursor_shape_changes = bios_.shape_changes();
    f.colours = text_palette();
    f.blink_enabled = attributes_.blink_enabled();
    f.line_graphics = attributes_.line_graphics();
    return f.at(number);
}

Nanos Machine::next_retrace() const { return next_retrace_at_; }

void Machine::block_until(Nanos until) { block(until, Waiting::for_time); }

void Machine::block(Nanos until, Waiting waiting) {
    for (;;) {
        const Nanos now = clock_.now();
        catch_up(now);
        // A key the host brought in during the wait ends a wait for one.
        if (now >= until || (waiting == Waiting::for_key && !keyboard_.empty())) {
            return;
        }
        // Retraces go on passing, each at its time, while the program waits.
        const Nanos step = std::min(until, next_retrace());
        if (pacer_ != nullptr) {
            if (waiting == Waiting::for_key) {
                pacer_->awaiting_key(now, step);
            } else {
                pacer_->blocked(now, step);
            }
        }
        clock_.skip_to(step);
    }
}

void Machine::wait_for_key() {
    const std::optional<Nanos> next = keyboard_.next_arrival();
    // A pacer on simulated time (a test's terminal session) brings keys of
    // its own between retraces.
    if (clock_.simulated() && !next && pacer_ == nullptr) {
        throw MachineHalted{"waiting for a key, and no key is coming"};
    }
    // On a real clock keys come from a viewer at a retrace; a key already
    // scheduled may come sooner.
    block(next ? std::min(*next, next_retrace()) : next_retrace(), Waiting::for_key);
}

bool Machine::tells_time(std::uint16_t port) {
    return port == DisplayTiming::input_status_port || Pit::owns(port);
}

bool Machine::sees_time(std::uint16_t port) const {
    // On simulated time every access moves the clock, and retraces pass
    // exactly when due. On a real clock the DAC and the attribute
    // controller answer the same whenever they are asked: only the ports
    // that tell time read the host's clock (a retrace due meanwhile passes
    // at the next of those, well within a pass over the DAC).
    return simulated_ || observer_ != nullptr || tells_time(port);
}

Nanos Machine::begin_port_access(std::uint16_t port) {
    // A port that tells time sees the time the program's writes took (a
    // latch of the timer's count holds it too). The DAC's own data reads do
    // not: paying there would rest the host once an entry through every pass
    // of a fade.
    if (tells_time(port)) {
        pay_time_owed();
    }
    clock_.bus_cycle();
    if (!sees_time(port)) {
        return Nanos{};
    }
    const Nanos now = clock_.now();
    catch_up(now);
    return now;
}

std::uint8_t Machine::port_read(std::uint16_t port) {
    Nanos now = begin_port_access(port);
    if (pacer_ != nullptr &&
        (port == DisplayTiming::input_status_port || port == Pit::channel0_port)) {
        if (port == Pit::channel0_port) {
            // A latched status shows the output pin, which stays put until
            // the count reloads; a count moves with every clock. A rest
            // stops at the next retrace all the same: its frame is shown
            // on time.
            pacer_->polled(port, now,
                           pit_.status_latched()
                               ? std::min(pit_.output_steady_until(now), next_retrace_at_)
                               : now);
        } else if (timing_.has_retrace()) {
            pacer_->polled(port, now, timing_.next_retrace_edge(now));
        }
        now = clock_.now();
        catch_up(now);
    }
    std::uint8_t value = 0xFF;
    if (VgaDac::owns(port)) {
        value = dac_.read_port(port);
        if (port == VgaDac::data_port) {
            take_time(dac_read_time);
        }
    } else if (AttributeController::owns(port)) {
        value = attributes_.read_port(port);
    } else if (port == DisplayTiming::input_status_port) {
        attributes_.reset_flip_flop();
        value = read_input_status(now);
    } else if (Pit::owns(port)) {
        value = pit_.read_port(port, now);
    }
    record({now, Event::Kind::port_read, port, value, {}});
    return value;
}

std::uint8_t Machine::read_input_status(Nanos now) {
    const std::uint8_t status = timing_.input_status(now);
    const std::optional<Nanos> previous = std::exchange(last_status_poll_, now);
    if (!simulated_ && timing_.has_retrace() && (status & DisplayTiming::vertical_retrace) == 0 &&
        previous && timing_.next_retrace_start(*previous) <= now) {
        // A whole retrace went by between two polls (the host was busy, or
        // rested late): show it now, late, rather than let a waiting program
        // miss a frame.
        return status | DisplayTiming::vertical_retrace;
    }
    return status;
}

void Machine::port_write(std::uint16_t port, std::uint8_t value) {
    const Nanos now = begin_port_access(port);
    if (VgaDac::owns(port)) {
        dac_.write_port(port, value);
    } else if (AttributeController::owns(port)) {
        attributes_.write_port(port, value);
    } else if (Pit::owns(port)) {
        pit_.write_port(port, value, now);
    }
    record({now, Event::Kind::port_write, port, value, {}});
    if (port == VgaDac::read_index_port || port == VgaDac::write_index_port ||
        port == VgaDac::data_port) {
        take_time(dac_write_time);
    }
}

void Machine::take_time(Nanos time) {
    // Owed time is let pass in one go when it reaches the next retrace, so
    // that each frame shows the writes the machine would have made by then.
    // A real clock rests for it: a rest for each write would cost the host
    // more than the write.
    owed_ += time;
    if (clock_.now() + owed_ >= next_retrace_at_) {
        pay_time_owed();
    }
}

void Machine::pay_time_owed() {
    if (owed_ <= Nanos{0}) {
        return;
    }
    const Nanos until = clock_.now() + owed_;
    owed_ = Nanos{0};
    block_until(until);
}

std::uint16_t Machine::text_memory_read(std::uint16_t cell) { return text_.read(cell); }

void Machine::text_memory_write(std::uint16_t cell, std::uint16_t value) {
    text_.write(cell, value);
    if (observer_ != nullptr) {
        record({clock_.now(), Event::Kind::text_write, cell, value, {}});
    }
    take_time(text_write_time);
}

std::uint16_t Machine::dos_write(std::uint16_t handle, std::span<const std::uint8_t> bytes) {
    pay_time_owed();
    const Nanos now = clock_.now();
    catch_up(now);
    record({now, Event::Kind::dos_write, handle, static_cast<std::uint16_t>(bytes.size()), bytes});
    if (pacer_ != nullptr && dos_.output_device() == Device::file) {
        pacer_->output(now);
    }
    return dos_.write(handle, bytes);
}

std::uint16_t Machine::dos_device_info(std::uint16_t handle) {
    const std::uint16_t info = dos_.device_info(handle);
    if (observer_ != nullptr) {
        record({clock_.now(), Event::Kind::dos_device_info, handle, info, {}});
    }
    return info;
}

std::uint8_t Machine::dos_read_char_no_echo() {
    pay_time_owed();
    catch_up(clock_.now());
    const std::uint8_t byte = dos_.read_char_no_echo();
    if (observer_ != nullptr) {
        record({clock_.now(), Event::Kind::dos_read_key, 0, byte, {}});
    }
    return byte;
}

LocalDateTime Machine::dos_date_time() {
    if (observer_ != nullptr) {
        record({clock_.now(), Event::Kind::dos_date_time, 0, 0, {}});
    }
    return dos_.date_time();
}

void Machine::bios_set_cursor_shape(std::uint16_t shape) {
    pay_time_owed();
    bios_.set_cursor_shape(shape);
    if (observer_ != nullptr) {
        record({clock_.now(), Event::Kind::bios_cursor_shape, 0, shape, {}});
    }
}

std::uint8_t Machine::bios_video_mode() {
    if (observer_ != nullptr) {
        record({clock_.now(), Event::Kind::bios_video_mode, 0, bios_.video_mode(), {}});
    }
    return bios_.video_mode();
}

std::uint8_t Machine::bios_last_row() {
    if (observer_ != nullptr) {
        record({clock_.now(), Event::Kind::bios_last_row, 0, bios_.last_row(), {}});
    }
    return bios_.last_row();
}

MachineBinding::MachineBinding(Machine& machine) : previous_(current_machine) {
    current_machine = &machine;
}

MachineBinding::~MachineBinding() { current_machine = previous_; }

Machine& bound_machine() { return *current_machine; }

} // namespace vpc

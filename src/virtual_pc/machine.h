// The virtual PC: one clock, the devices that read it, and the binding that
// lets the program's platform calls reach them.
#pragma once

#include "virtual_pc/ansi_console.h"
#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/bios.h"
#include "virtual_pc/bus_observer.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/display_timing.h"
#include "virtual_pc/dos.h"
#include "virtual_pc/frame.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/pacer.h"
#include "virtual_pc/pit.h"
#include "virtual_pc/text_memory.h"
#include "virtual_pc/text_palette.h"
#include "virtual_pc/vga_dac.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vpc {

struct MachineOptions {
    // false: input status #1 never shows a retrace.
    bool has_retrace = true;
};

// Thrown through the program's frames when it ends before returning.
struct ProgramEnded {
    int status;
};

// Thrown when the program waits for something that can never come on a
// simulated machine (a key after the last scheduled one).
struct MachineHalted {
    std::string reason;
};

struct RunResult {
    int exit_status = 0;
    bool halted = false;
    std::string halt_reason;
};

class Machine {
  public:
    explicit Machine(Clock& clock, MachineOptions options = {});
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs a program bound to this machine until it returns or ends.
    RunResult run(int (*program)());

    Clock& clock() { return clock_; }
    Nanos now() const { return clock_.now(); }
    VgaDac& dac() { return dac_; }
    AttributeController& attributes() { return attributes_; }
    const DisplayTiming& timing() const { return timing_; }
    const VgaDac& dac() const { return dac_; }
    const AttributeController& attributes() const { return attributes_; }
    TextMemory& text() { return text_; }
    const TextMemory& text() const { return text_; }
    Bios& bios() { return bios_; }
    const Bios& bios() const { return bios_; }
    Pit& pit() { return pit_; }
    Keyboard& keyboard() { return keyboard_; }
    AnsiConsole& console() { return console_; }
    // The 16 text colours as shown now, worked out again only after the DAC
    // or the attribute controller changed: a viewer asks at every retrace.
    const TextPalette& text_palette() const;
    Dos& dos() { return dos_; }

    // Called with the frame a monitor shows, after the retraces due have
    // passed: on simulated time at every retrace, at its time; on a real
    // clock once for a run of retraces passed together (a host that rested
    // late), since nothing changed on the screen between them. The one
    // output of the machine: a viewer presents the frame, and nothing else.
    // Keys go into the keyboard between frames, from a pacer's wait, never
    // from here.
    void on_frame(std::function<void(const Frame&)> hook) { frame_hook_ = std::move(hook); }
    // The screen as the monitor would show it now, as frame `number`.
    Frame frame(long long number) const;
    // The number of the last retrace passed (-1 before the first).
    long long last_frame() const { return next_retrace_frame_ - 1; }

    // Who watches the program's accesses and calls (none by default: then
    // no event is even built). The observer must outlive the machine's runs.
    void attach(BusObserver* observer) { observer_ = observer; }
    // Who rests the host while the program waits, on a real clock (none by
    // default: the machine then runs flat out). Must outlive the runs.
    void set_pacer(Pacer* pacer) { pacer_ = pacer; }

    // The platform calls, as the program makes them.
    std::uint8_t port_read(std::uint16_t port);
    void port_write(std::uint16_t port, std::uint8_t value);
    std::uint16_t text_memory_read(std::uint16_t cell);
    void text_memory_write(std::uint16_t cell, std::uint16_t value);
    std::uint16_t dos_write(std::uint16_t handle, std::span<const std::uint8_t> bytes);
    std::uint16_t dos_device_info(std::uint16_t handle);
    std::uint8_t dos_read_char_no_echo();
    LocalDateTime dos_date_time();
    void bios_set_cursor_shape(std::uint16_t shape);
    std::uint8_t bios_video_mode();
    std::uint8_t bios_last_row();

    // For the DOS device: lets time pass while the program blocks on a key,
    // up to the key or the next retrace.
    void wait_for_key();
    // Lets time pass up to `until` while the program cannot go on, passing
    // every retrace on the way at its time.
    void block_until(Nanos until);
    // When the next retrace the machine has not passed yet begins.
    Nanos next_retrace() const;
    // Ends the running program with an exit status.
    [[noreturn]] void end_program(int status);

  private:
    enum class Waiting { for_time, for_key };
    // Writes the program makes take the machine's time: owed, and let pass
    // at the next retrace or before the program next reads the time (a
    // timer count, the retrace bit), writes to DOS, reads a key or sets the
    // cursor.
    void take_time(Nanos time);
    void pay_time_owed();
    void block(Nanos until, Waiting waiting);
    // Lets devices that count on time catch up: keys arrive, retraces pass.
    void catch_up(Nanos now);
    // Passes the event on when someone watches (an event is a few words;
    // nothing is kept).
    void record(const Event& event) {
        if (observer_ != nullptr) {
            observer_->seen(event);
        }
    }
    bool sees_time(std::uint16_t port) const;
    // What every port access does first: pays the time owed where the port
    // tells time, takes a bus cycle, and lets the devices catch up where the
    // access sees time; the time it sees (zero where it sees none).
    Nanos begin_port_access(std::uint16_t port);
    // The ports whose answers move with time: input status #1, the timer.
    static bool tells_time(std::uint16_t port);
    // Input status #1 as the program reads it at `now`.
    std::uint8_t read_input_status(Nanos now);

    Clock& clock_;
    bool simulated_;
    Nanos owed_{0};
    VgaDac dac_;
    AttributeController attributes_;
    DisplayTiming timing_;
    TextMemory text_;
    Bios bios_;
    Pit pit_;
    Keyboard keyboard_;
    AnsiConsole console_;
    Dos dos_;

    std::function<void(const Frame&)> frame_hook_;
    long long next_retrace_frame_ = 0;
    Nanos next_retrace_at_{0};
    mutable TextPalette palette_{};
    mutable std::uint64_t palette_dac_generation_ = ~0ull;
    mutable std::uint64_t palette_attribute_generation_ = ~0ull;
    std::optional<Nanos> last_status_poll_;
    BusObserver* observer_ = nullptr;
    Pacer* pacer_ = nullptr;
};

// Makes `machine` the one the platform functions reach, for its lifetime.
class MachineBinding {
  public:
    explicit MachineBinding(Machine& machine);
    ~MachineBinding();
    MachineBinding(const MachineBinding&) = delete;
    MachineBinding& operator=(const MachineBinding&) = delete;

  private:
    Machine* previous_;
};

Machine& bound_machine();

} // namespace vpc

// The virtual PC: one clock, the devices that read it, and the binding that
// lets the program's platform calls reach them.
#pragma once

#include "virtual_pc/ansi_console.h"
#include "virtual_pc/attribute_controller.h"
#include "virtual_pc/bios.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/display_timing.h"
#include "virtual_pc/dos.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/pit.h"
#include "virtual_pc/text_memory.h"
#include "virtual_pc/vga_dac.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vpc {

struct MachineOptions {
    // false: input status #1 never shows a retrace.
    bool has_retrace = true;
};

// What the program did, for tests to read back. Port accesses are recorded
// only for the ports asked for; everything else always.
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
    std::string bytes;         // what a DOS write passed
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
    Dos& dos() { return dos_; }

    // Called at the start of every vertical retrace the machine passes,
    // with the frame's number: where a viewer presents the screen and the
    // host's keys are fed in.
    void on_retrace(std::function<void(long long frame)> hook) { retrace_hook_ = std::move(hook); }
    // On a real clock: wait for host input until `until` (or for ever);
    // returns early once a key has been pressed.
    void on_wait_for_input(std::function<void(std::optional<Nanos> until)> hook) {
        input_wait_hook_ = std::move(hook);
    }

    // Called before the program blocks on a redirected input, which on the
    // host may be a pipe that keeps it waiting: what it drew must be seen.
    void on_blocking_read(std::function<void()> hook) { blocking_read_hook_ = std::move(hook); }
    void before_blocking_read() {
        if (blocking_read_hook_) {
            blocking_read_hook_();
        }
    }

    void trace_ports(std::set<std::uint16_t> ports) { traced_ports_ = std::move(ports); }
    const std::vector<Event>& events() const { return events_; }
    void clear_events() { events_.clear(); }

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

    // For the DOS device: lets time pass while the program blocks on a key.
    void wait_for_key();
    // Ends the running program with an exit status.
    [[noreturn]] void end_program(int status);
    void record(Event event);

  private:
    // Lets devices that count on time catch up: keys arrive, retraces pass.
    void catch_up();
    // On a real clock, a program polling a port whose answer cannot change
    // for a while is put to sleep instead of burning a host core.
    std::uint8_t idle_on_status_poll(std::uint8_t status);
    void idle_on_timer_poll();

    Clock& clock_;
    VgaDac dac_;
    AttributeController attributes_;
    DisplayTiming timing_;
    TextMemory text_;
    Bios bios_;
    Pit pit_;
    Keyboard keyboard_;
    AnsiConsole console_;
    Dos dos_;

    std::function<void(long long)> retrace_hook_;
    std::function<void(std::optional<Nanos>)> input_wait_hook_;
    std::function<void()> blocking_read_hook_;
    long long next_retrace_frame_ = 0;
    int unchanged_status_polls_ = 0;
    std::uint8_t last_retrace_bit_ = 0;
    std::optional<Nanos> last_status_poll_;
    int timer_polls_in_a_row_ = 0;
    std::set<std::uint16_t> traced_ports_;
    std::vector<Event> events_;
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

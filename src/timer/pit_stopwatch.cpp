#include "timer/pit_stopwatch.h"

#include "platform/platform.h"

namespace {

constexpr uint16_t pit_channel0 = 0x40;
constexpr uint16_t pit_command = 0x43;
constexpr uint8_t latch_channel0 = 0x00;
// Read-back: latch the status of channel 0 only (count bits left alone).
constexpr uint8_t read_back_status_channel0 = 0xE2;

uint16_t latched_count() {
    port_write(pit_command, latch_channel0);
    const uint8_t low = port_read(pit_channel0);
    const uint8_t high = port_read(pit_channel0);
    return static_cast<uint16_t>(low | (high << 8));
}

uint8_t channel0_status() {
    port_write(pit_command, read_back_status_channel0);
    return port_read(pit_channel0);
}

uint8_t channel0_mode() {
    const uint8_t mode = (channel0_status() >> 1) & 0x07;
    return mode >= 6 ? mode - 4 : mode; // modes 6 and 7 are aliases of 2 and 3
}

constexpr uint8_t output_pin = 0x80;
// Status reads between looks at the count while waiting for the output to
// flip: a timer whose output never moves cannot hold the pause for more
// than a fraction of a half cycle.
constexpr uint16_t status_polls_per_count = 64;

// Units the count has to fall from `count` to its reload (0 stands for
// 65,536).
uint32_t units_to_reload(uint16_t count) { return count == 0 ? 65536u : count; }

} // namespace

void pit_stopwatch_wait_for_flip(PitStopwatch& watch) {
    const uint8_t output = channel0_status() & output_pin;
    for (uint16_t polls = 1;; ++polls) {
        if ((channel0_status() & output_pin) != output) {
            // The count reloaded once since it was last read: what it had
            // left then, and what it has fallen since.
            const uint16_t count = latched_count();
            watch.elapsed_units +=
                units_to_reload(watch.last_count) + static_cast<uint16_t>(0u - count);
            watch.last_count = count;
            return;
        }
        if (polls % status_polls_per_count == 0) {
            const uint16_t before = watch.last_count;
            pit_stopwatch_clocks(watch);
            if (units_to_reload(watch.last_count) > units_to_reload(before)) {
                return;
            }
        }
    }
}

void pit_stopwatch_start(PitStopwatch& watch) {
    watch.step_shift = channel0_mode() == 3 ? 1 : 0;
    watch.elapsed_units = 0;
    watch.last_count = latched_count();
}

uint32_t pit_stopwatch_clocks(PitStopwatch& watch) {
    const uint16_t count = latched_count();
    watch.elapsed_units += static_cast<uint16_t>(watch.last_count - count);
    watch.last_count = count;
    return watch.elapsed_units >> watch.step_shift;
}

uint32_t pit_clocks_for_ms(uint16_t ms) {
    return static_cast<uint32_t>(ms) * (pit_hz / 1000) +
           static_cast<uint32_t>(ms) * (pit_hz % 1000) / 1000;
}

uint32_t pit_stopwatch_clocks_to_flip(const PitStopwatch& watch) {
    return units_to_reload(watch.last_count) >> 1;
}

#include "show/pause.h"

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

uint8_t channel0_mode() {
    port_write(pit_command, read_back_status_channel0);
    const uint8_t status = port_read(pit_channel0);
    const uint8_t mode = (status >> 1) & 0x07;
    return mode >= 6 ? mode - 4 : mode; // modes 6 and 7 are aliases of 2 and 3
}

} // namespace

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

void pause_ms(uint16_t ms) {
    const uint32_t target = pit_clocks_for_ms(ms);
    PitStopwatch watch;
    pit_stopwatch_start(watch);
    while (pit_stopwatch_clocks(watch) < target) {
    }
}

#include "probe.h"

#include "platform/platform.h"
#include "show/pause.h"
#include "timer/pit_stopwatch.h"

namespace {

constexpr uint16_t pit_channel0 = 0x40;
constexpr uint16_t pit_command = 0x43;
constexpr uint16_t input_status_1 = 0x3DA;
constexpr uint8_t vertical_retrace = 0x08;
constexpr uint16_t attribute_address = 0x3C0;
constexpr uint16_t attribute_read = 0x3C1;
// Keeps the palette address source bit set so the screen stays on.
constexpr uint8_t palette_address_source = 0x20;
// Polls before a wait on the retrace bit is given up (no retrace at all).
constexpr uint32_t poll_limit = 1000000;

ProbeReport report;

uint16_t latched_count() {
    port_write(pit_command, 0x00);
    const uint8_t low = port_read(pit_channel0);
    const uint8_t high = port_read(pit_channel0);
    return static_cast<uint16_t>(low | high << 8);
}

void probe_pit() {
    port_write(pit_command, 0xE2); // read-back: status of channel 0
    report.pit_status = port_read(pit_channel0);
    report.counts_all_even = 1;
    for (int i = 0; i < 512; ++i) {
        const uint16_t count = latched_count();
        if ((count & 1) != 0) {
            report.counts_all_even = 0;
        }
    }
}

bool retrace() { return (port_read(input_status_1) & vertical_retrace) != 0; }

bool wait_for_retrace(bool state) {
    for (uint32_t polls = 0; polls < poll_limit; ++polls) {
        if (retrace() == state) {
            return true;
        }
    }
    return false;
}

// Edges of the retrace bit timed on the PIT. The count is read once right
// after each edge is seen, so the delay of seeing it and of the read itself
// is the same at both ends and drops out of the differences.
void probe_retrace() {
    PitStopwatch watch;
    pit_stopwatch_start(watch);
    if (!wait_for_retrace(false) || !wait_for_retrace(true)) {
        return;
    }
    uint32_t rise = pit_stopwatch_clocks(watch);
    for (int frame = 0; frame < probe_frames; ++frame) {
        if (!wait_for_retrace(false)) {
            return;
        }
        const uint32_t fall = pit_stopwatch_clocks(watch);
        if (!wait_for_retrace(true)) {
            return;
        }
        const uint32_t next_rise = pit_stopwatch_clocks(watch);
        report.retrace_clocks[frame] = static_cast<uint16_t>(fall - rise);
        report.frame_clocks[frame] = static_cast<uint16_t>(next_rise - rise);
        rise = next_rise;
    }
}

void probe_dac() {
    for (uint16_t index = 0; index < 256; ++index) {
        port_write(0x3C7, static_cast<uint8_t>(index));
        for (uint16_t component = 0; component < 3; ++component) {
            report.dac[index * 3 + component] = port_read(0x3C9);
        }
    }
}

void probe_attributes() {
    for (uint8_t index = 0; index < sizeof report.attribute; ++index) {
        port_read(input_status_1); // the next 0x3C0 write is an index
        port_write(attribute_address, static_cast<uint8_t>(index | palette_address_source));
        report.attribute[index] = port_read(attribute_read);
    }
    port_read(input_status_1);
}

// The pause waits out whole half cycles on the output pin, so the pin must
// flip just as the count reloads: pauses short enough for the count to be
// read between them are timed on the count.
void probe_pause() {
    PitStopwatch watch;
    pit_stopwatch_start(watch);
    uint32_t clocks = 0;
    for (int i = 0; i < 25; ++i) {
        pause_ms(20);
        clocks = pit_stopwatch_clocks(watch);
    }
    report.paused_ms = static_cast<uint16_t>(clocks / (pit_hz / 1000));
}

} // namespace

int probe_main() {
    probe_pit();
    probe_pause();
    probe_retrace();
    probe_dac();
    probe_attributes();
    report.video_mode = bios_video_mode();
    report.last_row = bios_last_row();
    report.stdin_info = dos_device_info(dos_stdin);
    report.stdout_info = dos_device_info(dos_stdout);
    dos_write(dos_stdout, reinterpret_cast<const char*>(&report), sizeof report);
    return 0;
}

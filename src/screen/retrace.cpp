/*
 * Times the wait for a VGA vertical retrace by polling a status port, with one stopwatch bounding
 * both loops together.
 */
#include "platform/platform.h"
#include "screen/screen.h"
#include "timer/pit_stopwatch.h"

namespace {

constexpr uint16_t input_status_1 = 0x3DA;
constexpr uint8_t vertical_retrace = 0x08;
// Two periods of the 70.086 Hz text-mode frame, in PIT input clocks.
constexpr uint32_t retrace_give_up_clocks = 2 * (pit_hz / 70);

bool in_retrace() { return (port_read(input_status_1) & vertical_retrace) != 0; }

} // namespace

void wait_vertical_retrace() {
    PitStopwatch watch;
    pit_stopwatch_start(watch);
    // A retrace already under way is waited out first, so the second loop meets the next one at
    // its start.
    while (in_retrace()) {
        if (pit_stopwatch_clocks(watch) >= retrace_give_up_clocks) {
            return;
        }
    }
    while (!in_retrace()) {
        if (pit_stopwatch_clocks(watch) >= retrace_give_up_clocks) {
            return;
        }
    }
}

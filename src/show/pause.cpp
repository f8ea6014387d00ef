#include "show/pause.h"

#include "timer/pit_stopwatch.h"

void pause_ms(uint16_t ms) {
    const uint32_t target = pit_clocks_for_ms(ms);
    PitStopwatch watch;
    pit_stopwatch_start(watch);
    for (uint32_t elapsed = pit_stopwatch_clocks(watch); elapsed < target;
         elapsed = pit_stopwatch_clocks(watch)) {
        // Whole half cycles of the square wave are waited out on the output
        // pin; the part of the pause after the last of them on the count.
        if (pit_stopwatch_square_wave(watch) &&
            target - elapsed > pit_stopwatch_clocks_to_flip(watch)) {
            pit_stopwatch_wait_for_flip(watch);
        }
    }
}

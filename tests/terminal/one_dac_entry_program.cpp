// A program of its own on the virtual PC, for the monitor's tests: it writes
// a word in each of two colours, lowers the DAC entry of one of them, waits
// some frames, puts the entry back and waits for a key. Only the terminal
// colour that shows that entry may change.
#include "console/console.h"
#include "host/play.h"
#include "platform/platform.h"
#include "screen/screen.h"

namespace {

constexpr uint16_t dac_write_index = 0x3C8;
constexpr uint16_t dac_data = 0x3C9;
// Text colour 1 (blue) is DAC entry 1 in mode 3's attribute palette.
constexpr uint8_t blue_entry = 1;

void set_entry(uint8_t entry, uint8_t red, uint8_t green, uint8_t blue) {
    port_write(dac_write_index, entry);
    port_write(dac_data, red);
    port_write(dac_data, green);
    port_write(dac_data, blue);
}

void wait_frames(int frames) {
    for (int i = 0; i < frames; ++i) {
        wait_vertical_retrace();
    }
}

int one_dac_entry() {
    console_start();
    console_write("%s", "\x1b[34mblue\x1b[0m \x1b[32mgreen\x1b[0m\n");
    wait_frames(10);
    set_entry(blue_entry, 0, 0, 10); // the VGA's blue is (0, 0, 42)
    wait_frames(20);
    set_entry(blue_entry, 0, 0, 42);
    wait_frames(10);
    wait_key();
    console_finish();
    return 0;
}

} // namespace

int main() { return host::play(one_dac_entry); }

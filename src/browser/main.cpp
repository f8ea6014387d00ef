// skenzatron in a web page: the show on the virtual PC, with the page's
// clock as the machine's, its canvas as the monitor and its keys as the
// keyboard.
#include "browser/keys.h"
#include "browser/page.h"
#include "browser/page_clock.h"
#include "browser/page_pacer.h"
#include "show/show.h"
#include "vga_picture/picture.h"
#include "virtual_pc/machine.h"

#include <chrono>
#include <cmath>
#include <optional>

namespace {

// The keys typed since the last look reach the PC's keyboard now.
void feed_keys(vpc::Machine& machine) {
    while (const std::optional<browser::page::TypedKey> typed = browser::page::take_key()) {
        if (const auto keystroke = browser::keystroke_for(typed->key, typed->modifiers)) {
            machine.keyboard().press(*keystroke, machine.now());
        }
    }
}

// After the program DOS waits at its prompt: the picture stays, and the
// cursor goes on blinking.
[[noreturn]] void keep_blinking(vpc::Machine& machine, browser::PageClock& clock,
                                vga_picture::Picture& picture) {
    constexpr long long a_minute_of_frames = 70 * 60;
    for (;;) {
        const long long now = machine.timing().frame_number(machine.now());
        const long long frame =
            picture.shows(machine, now)
                ? picture.next_change_after(now).value_or(now + a_minute_of_frames)
                : now + 1;
        clock.sleep_until(vpc::DisplayTiming::retrace_start(frame));
        if (picture.draw(machine, frame)) {
            browser::page::present(picture.rgba(), frame);
        }
    }
}

// The program's last output reaches the canvas at the next retrace.
void show_the_end(vpc::Machine& machine, browser::PageClock& clock, vga_picture::Picture& picture) {
    const long long frame = machine.timing().frame_number(machine.now()) + 1;
    clock.sleep_until(vpc::DisplayTiming::retrace_start(frame));
    if (picture.draw(machine, frame)) {
        browser::page::present(picture.rgba(), frame);
    }
    browser::page::announce_end();
}

} // namespace

int main() {
    const browser::page::WallClock wall = browser::page::wall_clock();
    // The machine is switched on at the wall clock's last whole second, so
    // that its DOS clock turns to the next second when the wall clock does.
    const double into_second = std::fmod(wall.utc_ms, 1000.0);
    browser::PageClock clock(wall.page_ms - into_second);
    vpc::Machine machine(clock);
    browser::PagePacer pacer(clock);
    machine.set_pacer(&pacer);
    machine.dos().set_local_time_at_power_on(
        static_cast<long long>(std::floor(wall.utc_ms / 1000.0)) +
        static_cast<long long>(wall.minutes_east_of_utc) * 60);

    vga_picture::Picture picture;
    machine.on_retrace([&](long long frame) {
        feed_keys(machine);
        if (picture.draw(machine, frame)) {
            browser::page::present(picture.rgba(), frame);
        }
    });
    // What the program wrote after the last retrace is shown at the next;
    // after that only a blink changes the picture.
    pacer.watch_picture([&](vpc::Nanos now) -> std::optional<vpc::Nanos> {
        const long long frame = machine.timing().frame_number(now);
        if (!picture.shows(machine, frame)) {
            return machine.next_retrace();
        }
        const std::optional<long long> change = picture.next_change_after(frame);
        if (!change) {
            return std::nullopt;
        }
        return vpc::DisplayTiming::retrace_start(*change);
    });
    machine.run(program_main);
    show_the_end(machine, clock, picture);
    keep_blinking(machine, clock, picture);
}

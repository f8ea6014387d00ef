// skenzatron in a web page: the show on the virtual PC, with the page's
// clock as the machine's, its canvas as the monitor, its keys and taps as
// the keyboard, and its words read out. When the program ends, DOS's prompt
// stands under it, and a key or a tap plays the show again on a machine
// switched on afresh.
#include "browser/keys.h"
#include "browser/page.h"
#include "browser/page_clock.h"
#include "browser/page_pacer.h"
#include "browser/screen_text.h"
#include "show/show.h"
#include "vga_picture/picture.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using vpc::DisplayTiming;

double to_ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

// The keys typed since the last look reach the PC's keyboard now.
void feed_keys(vpc::Machine& machine) {
    while (const std::optional<browser::page::TypedKey> typed = browser::page::take_key()) {
        if (const auto keystroke = browser::keystroke_for(typed->key, typed->modifiers)) {
            machine.keyboard().press(*keystroke, machine.now());
        }
    }
}

void tell(const std::vector<std::string>& rows) {
    for (const std::string& words : rows) {
        browser::page::say(words);
    }
}

// What COMMAND.COM shows when a program has ended: its prompt, on a line of
// its own.
void show_prompt(vpc::Machine& machine) {
    constexpr std::string_view new_line = "\r\n";
    constexpr std::string_view prompt = "C:\\>";
    if (machine.bios().column() != 0) {
        machine.console().write(
            std::span(reinterpret_cast<const std::uint8_t*>(new_line.data()), new_line.size()));
    }
    machine.console().write(
        std::span(reinterpret_cast<const std::uint8_t*>(prompt.data()), prompt.size()));
}

// After the end only the blinks change the picture, and only inside one
// box: the box as each phase of the blinks shows it (the cursor's turns
// every 8 frames, the characters' every 16: four phases of 8 frames), so
// that the page redraws that box alone, with nothing to do in between.
struct EndBlinks {
    std::vector<std::uint8_t> phases;
    browser::page::Blinks blinks{};
};

EndBlinks end_blinks(const vpc::Frame& last, const vpc::PacedClock& clock,
                     vga_picture::Picture& picture) {
    constexpr int phase_count = 4;
    constexpr long long frames_a_phase = 8;
    const long long first = (last.number / frames_a_phase + 1) * frames_a_phase;
    std::array<std::vector<std::uint8_t>, phase_count> pictures;
    for (int k = 0; k < phase_count; ++k) {
        picture.draw(last.at(first + k * frames_a_phase));
        pictures[static_cast<std::size_t>(k)].assign(picture.rgba().begin(), picture.rgba().end());
    }
    int left = vga_picture::width;
    int top = vga_picture::height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < vga_picture::height; ++y) {
        for (int x = 0; x < vga_picture::width; ++x) {
            const auto at = static_cast<std::size_t>((y * vga_picture::width + x) * 4);
            for (int k = 1; k < phase_count; ++k) {
                if (!std::equal(pictures[0].begin() + static_cast<std::ptrdiff_t>(at),
                                pictures[0].begin() + static_cast<std::ptrdiff_t>(at + 4),
                                pictures[static_cast<std::size_t>(k)].begin() +
                                    static_cast<std::ptrdiff_t>(at))) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
    }
    EndBlinks end;
    if (right < 0) {
        return end; // nothing blinks
    }
    const int width = right - left + 1;
    const int height = bottom - top + 1;
    for (const std::vector<std::uint8_t>& whole : pictures) {
        for (int y = top; y <= bottom; ++y) {
            const auto row = whole.begin() + (y * vga_picture::width + left) * 4;
            end.phases.insert(end.phases.end(), row, row + width * 4);
        }
    }
    end.blinks = {end.phases,
                  phase_count,
                  left,
                  top,
                  width,
                  height,
                  to_ms(DisplayTiming::retrace_start(first) - clock.host_time()),
                  to_ms(DisplayTiming::retrace_start(first + frames_a_phase) -
                        DisplayTiming::retrace_start(first))};
    return end;
}

// One show, from switching the machine on to the key or tap that asks for
// the next.
void play_once() {
    // A page opened in the background starts its show when first seen.
    browser::page::when_shown();
    const browser::page::WallClock wall = browser::page::wall_clock();
    // The machine is switched on at the wall clock's last whole second, so
    // that its DOS clock turns to the next second when the wall clock does.
    const double into_second = std::fmod(wall.utc_ms, 1000.0);
    vpc::PacedClock clock(browser::page_time(wall.page_ms - into_second));
    vpc::Machine machine(clock);
    machine.dos().set_local_time_at_power_on(
        static_cast<long long>(std::floor(wall.utc_ms / 1000.0)) +
        static_cast<long long>(wall.minutes_east_of_utc) * 60);

    vga_picture::Picture picture;
    browser::ScreenText text;
    machine.on_frame([&](const vpc::Frame& frame) {
        if (picture.draw(frame)) {
            browser::page::present(picture.rgba(), frame.number, picture.changed());
        }
        tell(text.at_frame(frame));
    });
    browser::PageView view;
    // What the program wrote after the last retrace is shown at the next;
    // after that only a blink changes the picture, and the words are read
    // out once the screen has held still.
    view.next_change = [&](vpc::Nanos now) -> std::optional<vpc::Nanos> {
        const long long frame = machine.timing().frame_number(now);
        if (!picture.shows(machine.frame(frame))) {
            return machine.next_retrace();
        }
        std::optional<long long> change = picture.next_change_after(frame);
        if (const std::optional<long long> due = text.due_frame()) {
            change = std::min(change.value_or(*due + 1), std::max(*due, frame + 1));
        }
        if (!change) {
            return std::nullopt;
        }
        return DisplayTiming::retrace_start(*change);
    };
    view.key_wait = [&] { tell(text.now(machine.frame(machine.last_frame()).page)); };
    // Keys typed since the last look, between frames.
    view.take_keys = [&] { feed_keys(machine); };
    browser::PageHost host(clock, std::move(view));
    vpc::AheadPacer pacer(machine, clock, host);
    machine.set_pacer(&pacer);
    machine.run(program_main);
    machine.on_frame({});

    show_prompt(machine);
    const long long frame = machine.timing().frame_number(machine.now()) + 1;
    browser::rest_until(clock, DisplayTiming::retrace_start(frame));
    clock.run_ahead_to(DisplayTiming::retrace_start(frame));
    const vpc::Frame last = machine.frame(frame);
    if (picture.draw(last)) {
        browser::page::present(picture.rgba(), frame, picture.changed());
    }
    tell(text.now(last.page));
    browser::page::announce_end();
    const EndBlinks end = end_blinks(last, clock, picture);
    browser::page::wait_for_replay(end.blinks);
}

} // namespace

int main() {
    for (;;) {
        play_once();
    }
}

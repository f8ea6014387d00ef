// The show as a VGA monitor shows it, frame by frame: the program on the
// virtual PC in simulated time, each retrace's picture drawn by the VGA
// picture's rasterizer.
//
//   show_frames video            every frame of a whole show (a key at the
//                                title, then two seconds of the end), raw
//                                720x400 RGBA at 70.087 Hz on standard output
//   show_frames title FILE       the picture while the title waits for its key
//   show_frames cells FILE       the text page while the title waits for its
//                                key: 80x25 cells of character, attribute
//                                (the layout of the Linux console's vcsa
//                                without its header)
//   show_frames verdict SECONDS FILE
//                                the picture at the end of a show whose key
//                                comes in that local second (seconds since
//                                1970); prints the doctor's line
#include "show/show.h"
#include "vga_picture/picture.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/machine.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The show reaches its title in about 4.2 s; the key comes well after.
constexpr vpc::Nanos key_at = 6s;
constexpr vpc::Nanos end_held_for = 2s;

struct SimulatedShow {
    explicit SimulatedShow(long long local_seconds_at_power_on) : machine(clock) {
        machine.dos().set_local_time_at_power_on(local_seconds_at_power_on);
        machine.keyboard().press(vpc::keys::enter, key_at);
    }

    vpc::SimulatedClock clock;
    vpc::Machine machine;
    vga_picture::Picture picture;
};

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_frame(std::span<const std::uint8_t> bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

int video() {
    SimulatedShow show(1'766'000'000);
    vpc::Frame last_frame;
    show.machine.on_frame([&](const vpc::Frame& frame) {
        show.picture.draw(frame);
        write_frame(show.picture.rgba());
        last_frame = frame;
    });
    show.machine.run(program_main);
    // The end stays on the screen, its cursor blinking, as at a DOS prompt.
    const vpc::Frame end = show.machine.frame(last_frame.number);
    const long long last = show.machine.timing().frame_number(show.clock.now() + end_held_for);
    for (long long frame = last_frame.number + 1; frame <= last; ++frame) {
        show.picture.draw(end.at(frame));
        write_frame(show.picture.rgba());
    }
    return 0;
}

int title(const std::string& path) {
    SimulatedShow show(1'766'000'000);
    bool taken = false;
    show.machine.on_frame([&](const vpc::Frame& frame) {
        if (!taken && show.clock.now() + 100ms >= key_at) {
            show.picture.draw(frame);
            write_file(path, show.picture.rgba());
            taken = true;
        }
    });
    show.machine.run(program_main);
    return taken ? 0 : 1;
}

int cells(const std::string& path) {
    SimulatedShow show(1'766'000'000);
    bool taken = false;
    std::vector<std::uint8_t> page;
    show.machine.on_frame([&](const vpc::Frame& frame) {
        if (!taken && show.clock.now() + 100ms >= key_at) {
            for (const std::uint16_t word : frame.page) {
                page.push_back(static_cast<std::uint8_t>(word & 0xFF));
                page.push_back(static_cast<std::uint8_t>(word >> 8));
            }
            taken = true;
        }
    });
    show.machine.run(program_main);
    write_file(path, page);
    return taken ? 0 : 1;
}

int verdict(long long key_second, const std::string& path) {
    const long long seconds_before_key =
        std::chrono::duration_cast<std::chrono::seconds>(key_at).count();
    SimulatedShow show(key_second - seconds_before_key);
    show.machine.run(program_main);
    const vpc::Frame end = show.machine.frame(show.machine.timing().frame_number(show.clock.now()));
    show.picture.draw(end);
    write_file(path, show.picture.rgba());
    std::string line;
    for (int column = 0; column < vpc::screen_columns; ++column) {
        line += static_cast<char>(end.page[static_cast<std::size_t>(
                                      (vpc::screen_rows - 2) * vpc::screen_columns + column)] &
                                  0xFF);
    }
    std::cout << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "video" && argc == 2) {
        return video();
    }
    if (mode == "title" && argc == 3) {
        return title(argv[2]);
    }
    if (mode == "cells" && argc == 3) {
        return cells(argv[2]);
    }
    if (mode == "verdict" && argc == 4) {
        return verdict(std::stoll(argv[2]), argv[3]);
    }
    std::cerr << "usage: show_frames video | title FILE | cells FILE | verdict SECONDS FILE\n";
    return 2;
}

// The .COM in DOSBox against the Linux build and the virtual PC: the bytes it
// writes to a file, the screen it leaves, and the machine facts both rely on.
#include "console_timing.h"
#include "dosbox_session.h"
#include "probe.h"
#include "screen_dump.h"
#include "show/show.h"
#include "support/missing_tool.h"
#include "virtual_pc/machine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* key_file = "KEY.TXT";
constexpr const char* key_bytes = "x";
constexpr int title_rows = 23;
constexpr int doctor_row = 23;
constexpr int columns = 80;
constexpr std::uint16_t normal_cursor = 0x0607;
// The DOS clock is read in whole seconds and DOSBox sets it from the host at
// boot, so the host's window is widened by a second on each side.
constexpr std::int64_t clock_slack = 1;
// From the start of the show to its key: the prank's pauses (3.2 s) and the
// 64 retraces of the fade, timed by the machine's own clock.
constexpr std::int64_t start_to_key_seconds = 4;

std::optional<fs::path> built_file(const char* path) {
    if (path[0] == '\0' || !fs::exists(path)) {
        return std::nullopt;
    }
    return fs::path(path);
}

template <typename T> std::optional<T> decode(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->size() != sizeof(T)) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
}

std::string console_text(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            out += '\r';
        }
        out += *p;
    }
    return out;
}

// A verdict as it stands on the screen, without its line feed.
std::string verdict_text(int position) {
    const std::string text = verdicts[position];
    return text.substr(0, text.size() - 1);
}

// Consecutive seeds that all give one verdict, with two seeds on either
// side, worked out apart from the program's code (steady_verdicts.py writes
// the generator and the walk out again from their definition). A run's clock
// is set so that its key comes inside the stretch: its verdict is then known
// exactly, not as one of the verdicts of a few seconds.
struct SteadyVerdict {
    std::uint16_t first_seed;
    std::array<int, 9> verdicts; // of first_seed .. first_seed + 8
};
constexpr SteadyVerdict dos_stretch{51124, {1, 4, 0, 0, 0, 0, 0, 2, 7}};
constexpr SteadyVerdict linux_stretch{19069, {0, 6, 3, 3, 3, 3, 3, 7, 9}};

// Seconds since 1970 of a local date and time, counted as if it were UTC:
// the seed's seconds, by the standard library's calendar.
std::int64_t civil_seconds(int year, unsigned month, unsigned day, int hour, int minute,
                           int second) {
    using namespace std::chrono;
    const sys_days date{std::chrono::year{year} / std::chrono::month{month} /
                        std::chrono::day{day}};
    return date.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
}

std::int64_t dump_seconds(const ScreenDump& dump) {
    return civil_seconds(dump.year, dump.month, dump.day, dump.hour, dump.minute, dump.second);
}

// How far local time must run ahead of UTC (within half of 2^16 seconds
// either way) for UTC second `utc` to be a local second whose low 16 bits are
// `seed`, and the POSIX time zone that does it.
struct ClockPlan {
    std::int64_t ahead;
    std::string zone;
};

ClockPlan clock_at(std::int64_t utc, std::int64_t seed) {
    std::int64_t ahead = ((seed - utc) % 65536 + 65536) % 65536;
    if (ahead >= 32768) {
        ahead -= 65536;
    }
    // POSIX counts the offset westwards: local = UTC - offset.
    const std::int64_t west = -ahead;
    const std::int64_t size = west < 0 ? -west : west;
    char zone[32];
    std::snprintf(zone, sizeof zone, "SKZ%c%02d:%02d:%02d", west < 0 ? '-' : '+',
                  static_cast<int>(size / 3600), static_cast<int>(size / 60 % 60),
                  static_cast<int>(size % 60));
    return {ahead, zone};
}

// The verdict of the key, which came in the local seconds from..to: known
// when every one of them lies in the stretch and gives its verdict.
struct KeyVerdict {
    std::optional<int> verdict;
    std::string why_not;
};

KeyVerdict key_verdict(const SteadyVerdict& stretch, std::int64_t from, std::int64_t to) {
    std::set<int> found;
    for (std::int64_t second = from; second <= to; ++second) {
        const std::int64_t at = (second % 65536 + 65536) % 65536 - stretch.first_seed;
        if (at < 0 || at >= static_cast<std::int64_t>(stretch.verdicts.size())) {
            return {std::nullopt, "the key came at local second " + std::to_string(second) +
                                      " (seed " + std::to_string(second % 65536) +
                                      "), outside the planned stretch from seed " +
                                      std::to_string(stretch.first_seed)};
        }
        found.insert(stretch.verdicts[static_cast<std::size_t>(at)]);
    }
    if (found.size() != 1) {
        return {std::nullopt, "the seconds " + std::to_string(from % 65536) + " to " +
                                  std::to_string(to % 65536) +
                                  " around the key give more than one verdict"};
    }
    return {*found.begin(), ""};
}

// A show's output split after the doctor's lead-in; the rest must be one
// verdict line. Returns the verdict's position, or -1.
struct SplitOutput {
    std::string head;
    int verdict = -1;
    std::string tail;
};

SplitOutput split_output(const std::string& bytes) {
    SplitOutput split;
    const std::size_t at = bytes.find(doctor_prefix);
    if (at == std::string::npos) {
        split.head = bytes;
        return split;
    }
    const std::size_t end = at + std::strlen(doctor_prefix);
    split.head = bytes.substr(0, end);
    split.tail = bytes.substr(end);
    for (int position = 0; position < verdict_count; ++position) {
        if (split.tail == console_text(verdicts[position])) {
            split.verdict = position;
        }
    }
    return split;
}

std::string first_difference(const std::string& dos, const std::string& host) {
    const auto [d, h] = std::mismatch(dos.begin(), dos.end(), host.begin(), host.end());
    const auto offset = static_cast<std::size_t>(d - dos.begin());
    std::ostringstream out;
    out << "first difference at byte " << offset << " of " << dos.size() << " (DOSBox) and "
        << host.size() << " (Linux build): DOSBox has \"" << dos.substr(offset, 24)
        << "\", the Linux build \"" << host.substr(offset, 24) << "\"";
    return out.str();
}

// The DAC as the BIOS leaves it in mode 3: the EGA rgbRGB rule for 0-63.
std::array<std::uint8_t, 768> boot_dac() {
    std::array<std::uint8_t, 768> dac{};
    for (int i = 0; i < 64; ++i) {
        const auto level = [i](int high, int low) {
            return static_cast<std::uint8_t>(42 * ((i >> high) & 1) + 21 * ((i >> low) & 1));
        };
        dac[static_cast<std::size_t>(i * 3)] = level(2, 5);
        dac[static_cast<std::size_t>(i * 3 + 1)] = level(1, 4);
        dac[static_cast<std::size_t>(i * 3 + 2)] = level(0, 3);
    }
    return dac;
}

std::array<std::uint8_t, 768> machine_dac(vpc::Machine& machine) {
    std::array<std::uint8_t, 768> dac{};
    for (int i = 0; i < 256; ++i) {
        const vpc::DacColor color = machine.dac().entry(i);
        const auto at = static_cast<std::size_t>(i * 3);
        dac[at] = color.red;
        dac[at + 1] = color.green;
        dac[at + 2] = color.blue;
    }
    return dac;
}

std::string cell_text(std::uint16_t word) {
    std::ostringstream out;
    out << std::hex << "char 0x" << (word & 0xFF) << " attr 0x" << (word >> 8);
    return out.str();
}

// Feeds one byte of redirected input, then reports its end.
vpc::InputBinding key_file_input() {
    auto given = std::make_shared<bool>(false);
    return {vpc::Device::file, [given](vpc::Nanos) {
                if (*given) {
                    return vpc::FileRead::end();
                }
                *given = true;
                return vpc::FileRead::of(static_cast<std::uint8_t>(key_bytes[0]));
            }};
}

class DosBoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto found = dosbox::find_dosbox();
        if (!found) {
            SKIP_FOR_MISSING_TOOL("dosbox is not installed");
        }
        dosbox_ = *found;
        const auto com = built_file(SKENZA_COM_PATH);
        const auto dump = built_file(DUMP_COM_PATH);
        if (!com || !dump) {
            SKIP_FOR_MISSING_TOOL("the DOS .COM files were not built (no g++ -m16)");
        }
        skenza_com_ = *com;
        dump_com_ = *dump;
    }

    fs::path dosbox_;
    fs::path skenza_com_;
    fs::path dump_com_;
};

// A run planned on the clock: what it left behind, and the verdict its key's
// seconds give (none when the run missed its plan).
template <typename Run> struct PlannedRun {
    Run run;
    KeyVerdict expected;
};

// Runs `attempt` until its key falls in the planned stretch, at most three
// times. A run that misses its plan (a machine too busy to start on time)
// says nothing of the program, so it is planned again and run again; only a
// run that met its plan is compared.
template <typename Attempt> auto run_as_planned(Attempt attempt) {
    constexpr int attempts = 3;
    auto planned = attempt();
    for (int tried = 1; tried < attempts && !planned.expected.verdict; ++tried) {
        std::fprintf(stderr, "the run missed its planned clock (%s): planned again\n",
                     planned.expected.why_not.c_str());
        planned = attempt();
    }
    return planned;
}

// The local second a run's clock is set to at the moment it is planned, so
// that its key comes at the middle of the stretch (four seconds past its
// first seed). DOSBox sets the DOS clock from the host's when its BIOS starts,
// about 0.6 s after launch, and in whole seconds times 18.2 ticks, rounded
// down: after the first timer tick the clock reads the host's second at that
// start (usually the one after the plan's), before it the second before; a
// slow boot on a busy machine starts it a second later still. From the
// middle, any of these leaves the key inside the stretch; a run further off
// is planned again.
std::int64_t planned_start(const SteadyVerdict& stretch, std::int64_t seconds_to_clock_start) {
    return stretch.first_seed + 4 - start_to_key_seconds - seconds_to_clock_start;
}
constexpr std::int64_t dosbox_clock_start = 1;
constexpr std::int64_t host_clock_start = 0;

// The verdict a DOSBox run's key must give, from the dumps taken before and
// after its show.
KeyVerdict dos_key_verdict(const std::optional<ScreenDump>& start,
                           const std::optional<ScreenDump>& end) {
    if (!start || !end) {
        return {std::nullopt, "DUMP.COM wrote no dump"};
    }
    return key_verdict(dos_stretch, dump_seconds(*start) + start_to_key_seconds,
                       dump_seconds(*end));
}

struct DosFileRun {
    std::unique_ptr<dosbox::Session> session;
    bool ran = false;
    ClockPlan clock;
    std::optional<std::string> status;
    std::optional<std::string> out;
    std::optional<ScreenDump> start;
    std::optional<ScreenDump> end;
};

TEST_F(DosBoxTest, FileOutputMatchesTheLinuxBuildUpToTheVerdict) {
    const auto host = built_file(HOST_SKENZATRON_PATH);
    ASSERT_TRUE(host) << "the Linux build's executable is missing";

    const auto dos_attempt = [&] {
        PlannedRun<DosFileRun> planned{};
        DosFileRun& run = planned.run;
        run.session = std::make_unique<dosbox::Session>(dosbox_);
        dosbox::Session& session = *run.session;
        session.copy_in(skenza_com_, "SKENZA.COM");
        session.copy_in(dump_com_, "DUMP.COM");
        session.write_file(key_file, key_bytes);
        run.clock =
            clock_at(dosbox::host_seconds(), planned_start(dos_stretch, dosbox_clock_start));
        session.set_time_zone(run.clock.zone);
        run.ran = session.run({"DUMP.COM > START.BIN", "SKENZA.COM < KEY.TXT > OUT.TXT",
                               "IF ERRORLEVEL 1 ECHO BAD > RC.TXT",
                               "IF NOT ERRORLEVEL 1 ECHO OK > RC.TXT", "DUMP.COM > TIME.BIN"});
        run.status = session.read_file("RC.TXT");
        run.out = session.read_file("OUT.TXT");
        run.start = decode<ScreenDump>(session.read_file("START.BIN"));
        run.end = decode<ScreenDump>(session.read_file("TIME.BIN"));
        planned.expected = dos_key_verdict(run.start, run.end);
        return planned;
    };
    const PlannedRun<DosFileRun> dos_run = run_as_planned(dos_attempt);
    const DosFileRun& ran = dos_run.run;
    dosbox::Session& session = *ran.session;
    ASSERT_TRUE(ran.ran) << session.log();
    ASSERT_TRUE(ran.status) << "the show did not finish\n" << session.log();
    EXPECT_EQ(ran.status->substr(0, 2), "OK") << "ERRORLEVEL was not 0";
    ASSERT_TRUE(ran.out);
    ASSERT_TRUE(ran.start && ran.end) << "DUMP.COM wrote no dump";

    // The Linux build, run the same way beside it, its clock set likewise.
    struct HostRun {
        int status = -1;
        std::optional<std::string> out;
    };
    const auto host_attempt = [&] {
        PlannedRun<HostRun> planned{};
        const std::int64_t started = dosbox::host_seconds();
        const ClockPlan clock = clock_at(started, planned_start(linux_stretch, host_clock_start));
        const std::string command = "cd '" + session.drive().string() + "' && TZ='" + clock.zone +
                                    "' '" + host->string() + "' < KEY.TXT > HOST.OUT";
        planned.run.status = std::system(command.c_str());
        const std::int64_t ended = dosbox::host_seconds();
        planned.run.out = session.read_file("HOST.OUT");
        planned.expected = key_verdict(linux_stretch, started + clock.ahead + start_to_key_seconds,
                                       ended + clock.ahead);
        return planned;
    };
    const PlannedRun<HostRun> host_run = run_as_planned(host_attempt);
    ASSERT_EQ(host_run.run.status, 0);
    ASSERT_TRUE(host_run.run.out);

    const SplitOutput dos = split_output(*ran.out);
    const SplitOutput linux_build = split_output(*host_run.run.out);
    EXPECT_TRUE(dos.head == linux_build.head) << first_difference(dos.head, linux_build.head);
    ASSERT_NE(dos.verdict, -1) << "not one of the verdicts: \"" << dos.tail << "\"";
    EXPECT_NE(linux_build.verdict, -1) << "not one of the verdicts: \"" << linux_build.tail << "\"";

    const dosbox::RunWindow window = session.window();
    const std::int64_t dumped = dump_seconds(*ran.end);
    EXPECT_GE(dumped, window.started + ran.clock.ahead - clock_slack)
        << "the DOS clock is not the host's local time";
    EXPECT_LE(dumped, window.ended + ran.clock.ahead + clock_slack)
        << "the DOS clock is not the host's local time";
    ASSERT_TRUE(dos_run.expected.verdict)
        << "three runs in a row missed their planned clock: " << dos_run.expected.why_not;
    EXPECT_EQ(dos.verdict, *dos_run.expected.verdict) << "DOSBox's verdict";
    ASSERT_TRUE(host_run.expected.verdict)
        << "three runs in a row missed their planned clock: " << host_run.expected.why_not;
    EXPECT_EQ(linux_build.verdict, *host_run.expected.verdict) << "the Linux build's verdict";
}

struct DosScreenRun {
    std::unique_ptr<dosbox::Session> session;
    bool ran = false;
    std::optional<ScreenDump> start;
    std::optional<ScreenDump> end;
};

TEST_F(DosBoxTest, ScreenAfterTheShowMatchesTheVirtualPc) {
    const auto attempt = [&] {
        PlannedRun<DosScreenRun> planned{};
        DosScreenRun& run = planned.run;
        run.session = std::make_unique<dosbox::Session>(dosbox_);
        dosbox::Session& session = *run.session;
        session.copy_in(skenza_com_, "SKENZA.COM");
        session.copy_in(dump_com_, "DUMP.COM");
        session.write_file(key_file, key_bytes);
        session.set_time_zone(
            clock_at(dosbox::host_seconds(), planned_start(dos_stretch, dosbox_clock_start)).zone);
        run.ran =
            session.run({"DUMP.COM > START.BIN", "SKENZA.COM < KEY.TXT", "DUMP.COM > SCREEN.BIN"});
        run.start = decode<ScreenDump>(session.read_file("START.BIN"));
        run.end = decode<ScreenDump>(session.read_file("SCREEN.BIN"));
        planned.expected = dos_key_verdict(run.start, run.end);
        return planned;
    };
    const PlannedRun<DosScreenRun> planned = run_as_planned(attempt);
    ASSERT_TRUE(planned.run.ran) << planned.run.session->log();
    ASSERT_TRUE(planned.run.start && planned.run.end) << "DUMP.COM wrote no dump\n"
                                                      << planned.run.session->log();
    const std::optional<ScreenDump>& dump = planned.run.end;

    vpc::SimulatedClock clock;
    vpc::Machine machine(clock);
    const vpc::MachineBinding binding(machine);
    machine.dos().bind_input(key_file_input());
    const vpc::RunResult result = machine.run(&program_main);
    ASSERT_FALSE(result.halted) << result.halt_reason;
    ASSERT_EQ(result.exit_status, 0);

    const auto virtual_cell = [&machine](int row, int column) {
        return vpc::cell_word(machine.text().at(row, column));
    };
    const auto dos_cell = [&dump](int row, int column) {
        return dump->cells[static_cast<std::size_t>(row * columns + column)];
    };
    std::vector<std::string> differences;
    const auto compare_cell = [&](int row, int column) {
        if (dos_cell(row, column) != virtual_cell(row, column) && differences.size() < 12) {
            differences.push_back("row " + std::to_string(row) + " column " +
                                  std::to_string(column) + ": DOSBox " +
                                  cell_text(dos_cell(row, column)) + ", virtual PC " +
                                  cell_text(virtual_cell(row, column)));
        }
    };
    for (int row = 0; row < title_rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            compare_cell(row, column);
        }
    }
    for (int column = 0; column < columns; ++column) {
        compare_cell(vpc::screen_rows - 1, column);
    }
    std::string all;
    for (const std::string& difference : differences) {
        all += difference + "\n";
    }
    EXPECT_TRUE(differences.empty()) << all;

    // The doctor's line: the lead-in and a verdict of the right seconds, in
    // the attributes the virtual PC gives it.
    std::string doctor_line;
    for (int column = 0; column < columns; ++column) {
        doctor_line += static_cast<char>(dos_cell(doctor_row, column) & 0xFF);
        EXPECT_EQ(dos_cell(doctor_row, column) >> 8, virtual_cell(doctor_row, column) >> 8)
            << "attribute at column " << column << " of the doctor's line";
    }
    doctor_line.erase(doctor_line.find_last_not_of(' ') + 1);
    const std::string prefix = doctor_prefix;
    ASSERT_EQ(doctor_line.substr(0, prefix.size()), prefix)
        << "row 24 holds \"" << doctor_line << "\"";
    ASSERT_TRUE(planned.expected.verdict)
        << "three runs in a row missed their planned clock: " << planned.expected.why_not;
    EXPECT_EQ(doctor_line, prefix + verdict_text(*planned.expected.verdict));

    EXPECT_EQ(dump->cursor_row, machine.bios().row());
    EXPECT_EQ(dump->cursor_column, machine.bios().column());
    EXPECT_EQ(dump->cursor_shape, normal_cursor);
    EXPECT_EQ(machine.bios().cursor_shape(), normal_cursor);
    const std::array<std::uint8_t, 768> boot = boot_dac();
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), std::begin(dump->dac)))
        << "the DAC in DOSBox is not its boot state";
    EXPECT_EQ(machine_dac(machine), boot) << "the virtual PC's DAC is not its boot state";
}

// What one machine shows of the facts the show depends on.
struct Measured {
    ProbeReport probe;
    std::uint16_t boot_cursor_shape;
};

std::uint16_t median(std::span<const std::uint16_t> values) {
    std::vector<std::uint16_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

std::string hex(unsigned value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

std::string bytes_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out += hex(byte) + " ";
    }
    return out;
}

struct Fact {
    const char* fact;
    // Empty when the machine shows the fact, else what it shows instead.
    std::function<std::string(const Measured&)> differs;
};

std::string unless(bool holds, const std::string& seen) { return holds ? std::string() : seen; }

const std::vector<Fact>& machine_facts() {
    static const std::vector<Fact> facts = {
        // Bit 7 of the status is the counter's output, which a square wave
        // turns over every half period: 0xB6 and 0x36 are the same state.
        {"PIT channel 0 read-back status is 0x36 or 0xB6 (mode 3, low then high byte)",
         [](const Measured& m) {
             return unless((m.probe.pit_status & 0x7F) == 0x36, hex(m.probe.pit_status));
         }},
        {"latched counts of channel 0 are even (mode 3 counts down by two)",
         [](const Measured& m) { return unless(m.probe.counts_all_even == 1, "an odd count"); }},
        {"25 pauses of 20 ms last 500-502 ms on the count (the output flips at the reload)",
         [](const Measured& m) {
             return unless(m.probe.paused_ms >= 500 && m.probe.paused_ms <= 502,
                           std::to_string(m.probe.paused_ms));
         }},
        {"a text-mode frame lasts 17,024-17,025 PIT clocks (70.09 Hz)",
         [](const Measured& m) {
             const std::uint16_t frame = median(m.probe.frame_clocks);
             return unless(frame >= 17024 - 40 && frame <= 17025 + 40, std::to_string(frame));
         }},
        {"bit 3 of 0x3DA is high for about 62 us (50-100 PIT clocks)",
         [](const Measured& m) {
             const std::uint16_t high = median(m.probe.retrace_clocks);
             return unless(high >= 50 && high <= 100, std::to_string(high));
         }},
        {"the DAC at boot follows the EGA rgbRGB rule, entries 64-255 black",
         [](const Measured& m) {
             const std::array<std::uint8_t, 768> boot = boot_dac();
             const auto [seen, expected] =
                 std::mismatch(std::begin(m.probe.dac), std::end(m.probe.dac), boot.begin());
             if (seen == std::end(m.probe.dac)) {
                 return std::string();
             }
             const auto at = seen - std::begin(m.probe.dac);
             return "entry " + std::to_string(at / 3) + " component " + std::to_string(at % 3) +
                    " is " + std::to_string(*seen) + ", not " + std::to_string(*expected);
         }},
        {"attribute palette registers are 00 01 02 03 04 05 14 07 38..3F",
         [](const Measured& m) {
             const std::array<std::uint8_t, 16> expected = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                            0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B,
                                                            0x3C, 0x3D, 0x3E, 0x3F};
             const std::span<const std::uint8_t> seen(m.probe.attribute, 16);
             return unless(std::equal(seen.begin(), seen.end(), expected.begin()), bytes_hex(seen));
         }},
        {"attribute mode control is 0x0C (blink on)",
         [](const Measured& m) {
             return unless(m.probe.attribute[0x10] == 0x0C, hex(m.probe.attribute[0x10]));
         }},
        {"overscan colour is 0x00",
         [](const Measured& m) {
             return unless(m.probe.attribute[0x11] == 0x00, hex(m.probe.attribute[0x11]));
         }},
        {"int 10h 0Fh reports mode 3",
         [](const Measured& m) {
             return unless(m.probe.video_mode == 3, hex(m.probe.video_mode));
         }},
        {"0040:0084 holds 24",
         [](const Measured& m) {
             return unless(m.probe.last_row == 24, std::to_string(m.probe.last_row));
         }},
        {"IOCTL 4400h gives 0x80D3 for the console",
         [](const Measured& m) {
             return unless(m.probe.stdin_info == 0x80D3, hex(m.probe.stdin_info));
         }},
        {"IOCTL 4400h gives 0x0002 for a redirected file",
         [](const Measured& m) {
             return unless(m.probe.stdout_info == 0x0002, hex(m.probe.stdout_info));
         }},
        {"the cursor shape at boot is 0x0607",
         [](const Measured& m) {
             return unless(m.boot_cursor_shape == 0x0607, hex(m.boot_cursor_shape));
         }},
    };
    return facts;
}

std::optional<Measured> measure_in_dosbox(const fs::path& dosbox, const fs::path& dump_com,
                                          const fs::path& probe_com, std::string& log) {
    dosbox::Session session(dosbox);
    session.copy_in(dump_com, "DUMP.COM");
    session.copy_in(probe_com, "PROBE.COM");
    // The dump first, while the cursor is still as the BIOS left it.
    const bool ended = session.run({"DUMP.COM > BOOT.BIN", "PROBE.COM > PROBE.BIN"});
    log = session.log();
    const auto boot = decode<ScreenDump>(session.read_file("BOOT.BIN"));
    const auto probe = decode<ProbeReport>(session.read_file("PROBE.BIN"));
    if (!ended || !boot || !probe) {
        return std::nullopt;
    }
    return Measured{*probe, boot->cursor_shape};
}

std::optional<Measured> measure_on_virtual_pc() {
    vpc::SimulatedClock clock;
    vpc::Machine machine(clock);
    const vpc::MachineBinding binding(machine);
    std::string written;
    machine.dos().bind_output({vpc::Device::file, [&written](std::span<const std::uint8_t> bytes) {
                                   written.append(bytes.begin(), bytes.end());
                               }});
    const std::uint16_t boot_cursor = machine.bios().cursor_shape();
    const vpc::RunResult result = machine.run(&probe_main);
    const auto probe = decode<ProbeReport>(written);
    if (result.halted || !probe) {
        return std::nullopt;
    }
    return Measured{*probe, boot_cursor};
}

// Each fact is checked on both machines: where one disagrees with what was
// measured on DOSBox when the show was written, the message names it.
void expect_facts(const Measured& measured, const char* machine) {
    for (const Fact& fact : machine_facts()) {
        EXPECT_EQ(fact.differs(measured), "") << fact.fact << ": " << machine << " disagrees";
    }
}

TEST(VirtualPcFacts, ThePowerOnMachineShowsTheFactsMeasuredInDosBox) {
    const std::optional<Measured> virtual_pc = measure_on_virtual_pc();
    ASSERT_TRUE(virtual_pc) << "the probe did not run on the virtual PC";
    expect_facts(*virtual_pc, "the virtual PC");
}

TEST_F(DosBoxTest, DosBoxStillShowsTheMeasuredMachineFacts) {
    const auto probe_com = built_file(PROBE_COM_PATH);
    ASSERT_TRUE(probe_com) << "PROBE.COM was not built";
    std::string log;
    const std::optional<Measured> dos = measure_in_dosbox(dosbox_, dump_com_, *probe_com, log);
    ASSERT_TRUE(dos) << "the probe did not run in DOSBox\n" << log;
    expect_facts(*dos, "DOSBox");
}

// Console output on both machines: the same probe, timed with the PIT on
// each. The virtual PC's console charges the time DOSBox takes.
std::optional<ConsoleTimingReport> console_timing_on_virtual_pc() {
    // A port access costs next to nothing by itself here: what the machine
    // charges for the program's loops is what is compared.
    vpc::SimulatedClock clock(std::chrono::nanoseconds(1));
    vpc::Machine machine(clock);
    const vpc::RunResult result = machine.run(&console_timing_main);
    if (result.halted) {
        return std::nullopt;
    }
    ConsoleTimingReport report{};
    auto* words = reinterpret_cast<std::uint16_t*>(&report);
    for (std::size_t i = 0; i < sizeof report / 2; ++i) {
        words[i] = machine.text().read(console_timing_first_cell + i);
    }
    return report;
}

double pit_ms(std::uint32_t clocks) { return clocks / 1193.182; }

TEST_F(DosBoxTest, ConsoleOutputTakesAsLongOnTheVirtualPcAsInDosBox) {
    const auto timing_com = built_file(CONSOLE_TIMING_COM_PATH);
    ASSERT_TRUE(timing_com) << "CONTIME.COM was not built";
    dosbox::Session session(dosbox_);
    session.copy_in(*timing_com, "CONTIME.COM");
    session.copy_in(dump_com_, "DUMP.COM");
    ASSERT_TRUE(session.run({"CONTIME.COM", "DUMP.COM > TIMES.BIN"})) << session.log();
    const auto dump = decode<ScreenDump>(session.read_file("TIMES.BIN"));
    ASSERT_TRUE(dump) << "DUMP.COM wrote no dump\n" << session.log();
    ConsoleTimingReport dos{};
    std::memcpy(&dos, &dump->cells[console_timing_first_cell], sizeof dos);
    const std::optional<ConsoleTimingReport> virtual_pc = console_timing_on_virtual_pc();
    ASSERT_TRUE(virtual_pc) << "the probe did not run on the virtual PC";

    std::uint32_t dos_title = 0;
    std::uint32_t virtual_title = 0;
    for (int row = 0; row < console_timing_title_rows; ++row) {
        const auto i = static_cast<std::size_t>(row);
        dos_title += dos.title_rows[i];
        virtual_title += virtual_pc->title_rows[i];
        EXPECT_NEAR(pit_ms(virtual_pc->title_rows[i]), pit_ms(dos.title_rows[i]),
                    0.15 * pit_ms(dos.title_rows[i]))
            << "title row " << row;
    }
    // About two frames for the whole title, on both.
    EXPECT_NEAR(pit_ms(virtual_title), pit_ms(dos_title), 0.03 * pit_ms(dos_title));
    EXPECT_GT(pit_ms(dos_title), 20.0);
    EXPECT_LT(pit_ms(dos_title), 40.0);
    // The median of the runs: a run in DOSBox now and then takes a tenth
    // more or less than the others.
    const auto near = [](std::span<const std::uint16_t> virtual_runs,
                         std::span<const std::uint16_t> dos_runs) {
        const double dos_ms = pit_ms(median(dos_runs));
        const double virtual_ms = pit_ms(median(virtual_runs));
        return testing::AssertionResult(std::abs(virtual_ms - dos_ms) <= 0.1 * dos_ms)
               << virtual_ms << " ms on the virtual PC, " << dos_ms << " ms in DOSBox";
    };
    EXPECT_TRUE(near(virtual_pc->plain_formatted, dos.plain_formatted)) << "80 letters";
    // The loops that hold the screen black between the fade and the title.
    EXPECT_TRUE(near(virtual_pc->blank, dos.blank)) << "blank_text_screen";
    EXPECT_TRUE(near(virtual_pc->restore, dos.restore)) << "restore_palette";
    EXPECT_TRUE(near(virtual_pc->save, dos.save)) << "save_palette";
}

} // namespace

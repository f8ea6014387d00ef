// A virtual PC on simulated time, with its console output, file output and
// keys under a test's control.
#pragma once

#include "support/event_recorder.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/machine.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_pc {

using namespace std::chrono_literals;

// Joins a simulated clock, a machine and a recorder, so that a test can run a DOS program and then
// check what it did. A test first sets up redirections and key presses, then calls `run`, and
// afterwards reads the results from the recorded events, the screen or `file_bytes`. The
// redirection callbacks hold `this`, so the object must stay in place once either is bound.
struct SimulatedPc {
    explicit SimulatedPc(vpc::MachineOptions options = {}) : machine(clock, options) {
        machine.dos().set_local_time_at_power_on(1'766'000'000); // 2025-12-17 19:33:20
        machine.attach(&recorder);
    }

    // Standard output to a file that the test can read.
    void output_to_file() {
        machine.dos().bind_output({vpc::Device::file, [this](std::span<const std::uint8_t> bytes) {
                                       file_bytes.append(bytes.begin(), bytes.end());
                                   }});
    }

    // Standard input from a file holding `bytes`.
    void input_from_file(std::string bytes) {
        input_bytes = std::move(bytes);
        machine.dos().bind_input({vpc::Device::file, [this](vpc::Nanos) {
                                      // One byte goes out per call, then the end: "ab" gives 'a',
                                      // 'b', end, and an empty string gives the end on the first
                                      // call.
                                      if (input_read == input_bytes.size()) {
                                          return vpc::FileRead::end();
                                      }
                                      return vpc::FileRead::of(
                                          static_cast<std::uint8_t>(input_bytes[input_read++]));
                                  }});
    }

    void press(vpc::Keystroke key, vpc::Nanos at) { machine.keyboard().press(key, at); }

    vpc::RunResult run(int (*program)()) { return machine.run(program); }

    // Every DOS write to standard output, joined.
    std::string written() const {
        std::string all;
        for (const RecordedEvent& e : recorder.events()) {
            // Handle 1 is standard output in DOS; writes to other handles are left out.
            if (e.kind == vpc::Event::Kind::dos_write && e.address == 1) {
                all += e.bytes;
            }
        }
        return all;
    }

    // Copies, in the order recorded. Port events appear only for ports the recorder was told to
    // trace before the run.
    std::vector<RecordedEvent> events_of(vpc::Event::Kind kind) const {
        std::vector<RecordedEvent> found;
        for (const RecordedEvent& e : recorder.events()) {
            if (e.kind == kind) {
                found.push_back(e);
            }
        }
        return found;
    }

    // Row `row` of the screen as characters.
    std::string row_text(int row) const {
        std::string text;
        for (int column = 0; column < vpc::screen_columns; ++column) {
            text += static_cast<char>(machine.text().at(row, column).character);
        }
        return text;
    }

    // Declared before `machine`, whose constructor takes it: members are built in this order and
    // destroyed in reverse.
    vpc::SimulatedClock clock;
    EventRecorder recorder;
    vpc::Machine machine;
    std::string file_bytes;
    std::string input_bytes;
    std::size_t input_read = 0;
};

// Keeps the fraction: 1500 microseconds give 1.5.
inline double ms(vpc::Nanos t) { return std::chrono::duration<double, std::milli>(t).count(); }

} // namespace testing_pc

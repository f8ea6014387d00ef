// The show (or another program) on a virtual PC on simulated time, shown by a
// monitor and a session in the test's own process on a SimulatedTerminal: a
// whole show runs in milliseconds, and a test looks at the terminal at
// every retrace.
#pragma once

#include "monitor/monitor.h"
#include "session/session.h"
#include "show/show.h"
#include "simulated_terminal.h"
#include "terminal/capabilities.h"
#include "terminal_os/environment.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/machine.h"

#include <chrono>
#include <functional>
#include <string>

namespace skenzatron_test {

using namespace std::chrono_literals;

struct SimulatedShowOptions {
    SimulatedTerminalOptions terminal;
    std::string term = "xterm-256color";
    std::string colorterm;
    bool screen = false;   // STY set: inside GNU screen
    std::string colorfgbg; // COLORFGBG
    std::string codeset;   // the locale's character set (empty: UTF-8)
    // A key is typed as soon as the window shows the prompt to press one.
    bool key_at_prompt = true;
    // On simulated time a show that waits for a key nobody types never
    // ends: it is ended after this long, with timed_out_status.
    vpc::Nanos limit = 60s;
};

class SimulatedShow {
  public:
    static constexpr int timed_out_status = -1;
    using Hook = std::function<void(SimulatedShow&)>;

    explicit SimulatedShow(SimulatedShowOptions options = {})
        : options_(std::move(options)), machine_(clock_), terminal_(clock_, options_.terminal),
          monitor_(environment(options_), options_.terminal.columns, options_.terminal.rows),
          session_(machine_, terminal_, monitor_) {
        machine_.dos().set_local_time_at_power_on(1'766'000'000);
    }

    // Plays `program` to its end, calling `each_frame` at every retrace with
    // the terminal as it has read the show so far; the exit status.
    int run(int (*program)() = program_main, Hook each_frame = {}) {
        session_.on_frame([this, each_frame](const vpc::Frame&) {
            terminal_.catch_up();
            if (options_.key_at_prompt && !key_typed_ && prompt_in_window()) {
                key_typed_ = true;
                terminal_.type("x");
            }
            if (each_frame) {
                each_frame(*this);
            }
            if (clock_.now() >= options_.limit) {
                timed_out_ = true;
                machine_.end_program(timed_out_status);
            }
        });
        const int status = session_.run(program);
        session_.on_frame({});
        terminal_.catch_up();
        return status;
    }

    // The window changes size, as the terminal and the session see it.
    void resize(int columns, int rows) {
        terminal_.resize(columns, rows);
        session_.resize(columns, rows);
    }

    // The window's rows joined, each padded to its width, as a wrapped line
    // reads.
    std::string window_text() const {
        std::string all;
        for (int row = 0; row < terminal_.rows(); ++row) {
            std::string text = terminal_.row_text(row);
            text.resize(static_cast<std::size_t>(terminal_.columns()), ' ');
            all += text;
        }
        return all;
    }
    bool prompt_in_window() const {
        return window_text().find("press any key to continue") != std::string::npos;
    }

    vpc::Nanos now() const { return clock_.now(); }
    vpc::Machine& machine() { return machine_; }
    SimulatedTerminal& terminal() { return terminal_; }
    const SimulatedTerminal& terminal() const { return terminal_; }
    monitor::Monitor& monitor() { return monitor_; }
    session::Session& session() { return session_; }
    bool timed_out() const { return timed_out_; }
    bool key_typed() const { return key_typed_; }

  private:
    static terminal::TerminalEnvironment environment(const SimulatedShowOptions& options) {
        terminal::TerminalEnvironment e =
            terminal::read_environment(options.term, options.colorterm, false, options.screen);
        e.colorfgbg = options.colorfgbg;
        e.codeset = options.codeset;
        return e;
    }

    SimulatedShowOptions options_;
    vpc::SimulatedClock clock_;
    vpc::Machine machine_;
    SimulatedTerminal terminal_;
    monitor::Monitor monitor_;
    session::Session session_;
    bool key_typed_ = false;
    bool timed_out_ = false;
};

} // namespace skenzatron_test

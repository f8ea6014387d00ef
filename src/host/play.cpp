#include "host/play.h"

#include "host/host_stdio.h"
#include "host/plain_terminal.h"
#include "host/terminal_lock.h"
#include "host/tty_link.h"
#include "monitor/monitor.h"
#include "session/session.h"
#include "show/show.h"
#include "terminal/capabilities.h"
#include "terminal_os/environment.h"
#include "terminal_os/locale.h"
#include "terminal_os/signals.h"
#include "terminal_os/tty.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/display_timing.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <utility>

namespace host {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The host of a show that is not drawn: nothing shows but what the program
// writes (at its time), and the host rests on the plain terminal's keyboard
// and signals where there is one, else asleep.
class UndrawnHost final : public vpc::PaceHost {
  public:
    UndrawnHost(const vpc::PacedClock& clock, std::optional<PlainTerminal>& plain)
        : clock_(clock), plain_(plain) {}

    bool rest(vpc::Nanos until) override { return rest_for(until); }
    void await_key(std::optional<vpc::Nanos> until) override { rest_for(until); }
    std::optional<vpc::Nanos> next_change(vpc::Nanos) override { return std::nullopt; }

  private:
    bool rest_for(std::optional<vpc::Nanos> until) {
        return plain_ ? plain_->rest_until(clock_, until) : rest_on({}, clock_, until);
    }

    const vpc::PacedClock& clock_;
    std::optional<PlainTerminal>& plain_;
};

// The show on the controlling terminal: one session and one monitor, with
// the terminal's modes and the process's signals held here.
int play_on_terminal(vpc::Machine& machine, terminal::Tty& tty,
                     const terminal::TerminalEnvironment& environment, int (*program)()) {
    terminal::SignalGuard signals;
    const auto [columns, rows] = tty.size();
    monitor::Monitor monitor(environment, columns, rows);
    TtyLink link(tty);
    session::Session session(machine, link, monitor);

    const auto publish = [&](const std::string& restore) {
        signals.set_emergency(tty.fd(), tty.saved_modes(), restore);
    };
    session.on_restore(publish);
    session.watch(signals.wake_fd(), [&] {
        const terminal::SignalGuard::Events events = signals.take();
        if (events.terminate != 0) {
            session.give_back();
            tty.give_back();
            signals.clear_emergency();
            terminal::SignalGuard::die_by(events.terminate);
        }
        if (events.stop) {
            session.give_back();
            tty.give_back();
            signals.clear_emergency();
            terminal::SignalGuard::stop_now();
            signals.take();
            // What a crash handler writes was withdrawn for the stop: it is
            // published again before the terminal is taken.
            publish(session.restore_bytes());
            tty.take();
            const auto [now_columns, now_rows] = tty.size();
            // The shell wrote below the show ("Stopped", the job's name):
            // the inline part starts again on the line it left the cursor on.
            session.take_back(now_columns, now_rows, true);
            return;
        }
        if (events.resumed) {
            // Not stopped by us (SIGSTOP, or a stray SIGCONT): the cursor is
            // where the last frame put it, and the shell may have set its
            // own modes meanwhile.
            publish(session.restore_bytes());
            tty.take();
            const auto [now_columns, now_rows] = tty.size();
            session.take_back(now_columns, now_rows, false);
            return;
        }
        if (events.resized) {
            const auto [now_columns, now_rows] = tty.size();
            session.resize(now_columns, now_rows);
        }
    });

    // A crash from the moment the terminal is taken (while it is asked what
    // it shows, say) must give it back too: published before it is taken.
    publish(monitor.restore_bytes());
    tty.take();
    const int status = session.run(program);
    tty.give_back();
    signals.clear_emergency();
    if (session.hung_up()) {
        // As a terminal program ends when its terminal goes.
        terminal::SignalGuard::die_by(SIGHUP);
    }
    if (const int signal = signals.take().terminate; signal != 0) {
        terminal::SignalGuard::die_by(signal);
    }
    return status;
}

} // namespace

int play_show() { return play(program_main); }

int play(int (*program)()) {
    // DOS ignores the results of writes; a reader that has gone must not
    // end the show.
    std::signal(SIGPIPE, SIG_IGN);
    // The display was scanning long before the show started; its phase is
    // the one a viewer wants: the first retrace, and with it the first
    // frame of the error, comes just after the program has saved the
    // palette (4.4 ms on the machine) and written the error, rather than a
    // frame later.
    vpc::PacedClock clock(vpc::steady_host_time(vpc::DisplayTiming::retrace_start(0) -
                                                std::chrono::microseconds(5'500)));
    vpc::Machine machine(clock);

    const std::string term = variable("TERM");
    // One show owns a terminal at a time. A second one started on it plays
    // headless, and its standard streams on that terminal are the NUL
    // device: it neither draws nor writes nor reads there, so the terminal
    // ends as the first show leaves it. (Waiting for the terminal instead
    // could wait for ever: in `skenzatron | skenzatron` the owner may be
    // waiting for a key from the other's output.)
    const auto [ownership, lock] = TerminalLock::take();
    const bool held = ownership == TerminalLock::Outcome::held;
    // Without a controlling terminal, or one that cannot place text, the
    // show is not drawn; a terminal on standard input is still its keyboard.
    std::optional<terminal::Tty> monitor;
    if (term != "dumb" && !held) {
        monitor = terminal::Tty::open_controlling();
    }
    std::optional<terminal::Tty> keyboard;
    if (!monitor && !(held && terminal::is_controlling_terminal(STDIN_FILENO))) {
        keyboard = terminal::Tty::of(STDIN_FILENO);
    }
    StdioOptions options;
    options.console_on_terminal = monitor && terminal::is_controlling_terminal(STDOUT_FILENO);
    options.input_held = held && terminal::is_controlling_terminal(STDIN_FILENO);
    options.output_held = held && terminal::is_controlling_terminal(STDOUT_FILENO);
    // Without the show drawn, a terminal on standard output gets the DOS
    // bytes as they are, and what they set is undone if the show stops.
    const bool plain_output =
        !monitor && !options.output_held && classify(STDOUT_FILENO) == StreamKind::terminal;
    std::optional<PlainTerminal> plain;
    if (keyboard || plain_output) {
        plain.emplace(machine, keyboard ? &*keyboard : nullptr, plain_output ? STDOUT_FILENO : -1);
        if (plain_output) {
            options.output_written = [&plain](std::span<const std::uint8_t> bytes) {
                plain->written(bytes);
            };
        }
    }
    bind_stdio(machine, std::move(options));

    if (monitor) {
        terminal::TerminalEnvironment environment = terminal::read_environment(
            term, variable("COLORTERM"), !variable("TMUX").empty(), !variable("STY").empty());
        environment.colorfgbg = variable("COLORFGBG");
        environment.codeset = terminal::locale_codeset();
        if (auto palette = terminal::read_console_palette(monitor->fd())) {
            environment.console_framebuffer = terminal::console_on_framebuffer();
            // What the console shows, its own colours set with ESC ] P with
            // them, where they can be read; else the table GIO_CMAP reads.
            if (environment.console_framebuffer) {
                if (const auto shown = terminal::read_shown_console_palette(monitor->fd())) {
                    palette = shown;
                }
            }
            std::array<terminal::Rgb, 16> colours{};
            for (std::size_t i = 0; i < colours.size(); ++i) {
                colours[i] = {(*palette)[3 * i], (*palette)[3 * i + 1], (*palette)[3 * i + 2]};
            }
            environment.console_palette = colours;
        }
        return play_on_terminal(machine, *monitor, environment, program);
    }
    UndrawnHost host(clock, plain);
    vpc::AheadPacer pacer(machine, clock, host);
    machine.set_pacer(&pacer);
    if (plain) {
        plain->start();
    }
    const vpc::RunResult result = machine.run(program);
    if (plain) {
        plain->finish();
    }
    return result.exit_status;
}

} // namespace host

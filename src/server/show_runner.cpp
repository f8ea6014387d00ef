#include "server/show_runner.h"

#include "monitor/monitor.h"
#include "server/terminal_database.h"
#include "session/session.h"
#include "show/show.h"
#include "terminal/capabilities.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/display_timing.h"
#include "virtual_pc/dos.h"
#include "virtual_pc/frame.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/timerfd.h>
#include <unistd.h>

namespace server {

namespace {

// The cursor shape the show hides the cursor with before its title (BIOS
// int 10h AH=01h, CX=2000h: bit 5 of the start line set).
constexpr std::uint16_t hidden_cursor = 0x2000;

// What the terminal database says of every terminal it describes, read in
// the listener (and shared by every visitor's process as it was forked).
TerminalDatabase& terminal_database() {
    static TerminalDatabase database;
    return database;
}

terminal::TerminalEnvironment environment_for(const VisitorTerminal& terminal) {
    terminal::TerminalEnvironment environment;
    environment.term = terminal.term;
    environment.codeset = terminal.codeset;
    const std::string& term = terminal.term;
    // The pty request carries the terminal's name only: COLORTERM and the
    // multiplexers' variables would come in env requests, of which only the
    // locale's are taken.
    if (const auto found = terminal_database().find(term)) {
        environment.terminfo = *found;
    }
    return environment;
}

long long local_seconds_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return static_cast<long long>(now) + local.tm_gmtoff;
}

// The idle limit at the key wait: from the first frame that shows the cursor
// hidden for the title (the key wait follows the title's writing) until a
// frame shows it set again (what the show does once it has its key). When
// it runs out, Ctrl-C is pressed on the PC's keyboard, from the session's
// wait between frames: at the key wait it is a key like any other, and the
// verdict follows. A moment into the wait, when the title is long drawn, the
// stack the show's drawing took is given back.
class IdleLimit {
  public:
    static constexpr std::chrono::seconds settled{2};

    IdleLimit(vpc::Machine& machine, std::chrono::seconds limit, const VisitorStack& stack)
        : machine_(machine), limit_(limit), stack_(stack),
          fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
    ~IdleLimit() { ::close(fd_); }
    IdleLimit(const IdleLimit&) = delete;
    IdleLimit& operator=(const IdleLimit&) = delete;

    int fd() const { return fd_; }
    bool ran_out() const { return ran_out_; }

    void seen(const vpc::Frame& frame) {
        const bool hidden = frame.cursor_shape == hidden_cursor && frame.cursor_shape_changes > 0;
        if (hidden && !armed_ && !over_) {
            armed_ = true;
            arm(std::min(settled, limit_));
        } else if (!hidden && armed_) {
            armed_ = false;
            over_ = true;
            arm(std::chrono::seconds{0});
        }
    }

    // The timer's descriptor is readable: settled, or the limit has run out.
    void expired() {
        std::uint64_t count = 0;
        if (::read(fd_, &count, sizeof count) != sizeof count || !armed_) {
            return;
        }
        if (!settled_ && limit_ > settled) {
            settled_ = true;
            stack_.release_unused();
            arm(limit_ - settled);
            return;
        }
        if (!ran_out_) {
            ran_out_ = true;
            machine_.keyboard().press(vpc::keys::ctrl_c, machine_.now());
        }
    }

  private:
    // Zero disarms.
    void arm(std::chrono::seconds after) {
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(after.count());
        ::timerfd_settime(fd_, 0, &when, nullptr);
    }

    vpc::Machine& machine_;
    std::chrono::seconds limit_;
    const VisitorStack& stack_;
    int fd_;
    bool armed_ = false;
    // The key wait is over: the limit is not armed again.
    bool over_ = false;
    bool settled_ = false;
    bool ran_out_ = false;
};

// The show on a terminal that cannot place text (TERM=dumb), as it is
// played on one locally: nothing is drawn, the DOS bytes go to the visitor
// as the program writes them, and the bytes the visitor sends are the PC's
// keys as they come. The host rests on the link (and the idle limit's
// timer) between the machine's waits.
class UndrawnLink final : public vpc::PaceHost {
  public:
    UndrawnLink(const vpc::PacedClock& clock, vpc::Machine& machine, ChannelLink& link,
                IdleLimit& idle)
        : clock_(clock), machine_(machine), link_(link), idle_(idle) {}

    bool rest(vpc::Nanos until) override { return rest_for(until); }
    void await_key(std::optional<vpc::Nanos> until) override { rest_for(until); }
    std::optional<vpc::Nanos> next_change(vpc::Nanos) override { return std::nullopt; }
    bool hung_up() const { return hung_up_; }

  private:
    bool rest_for(std::optional<vpc::Nanos> until) {
        std::array<pollfd, 2> fds{{{link_.fd(), POLLIN, 0}, {idle_.fd(), POLLIN, 0}}};
        timespec timeout{};
        if (until) {
            const vpc::Nanos left = std::max(vpc::Nanos{0}, *until - clock_.host_time());
            const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
            timeout = {static_cast<time_t>(seconds.count()),
                       static_cast<long>((left - seconds).count())};
        }
        if (::ppoll(fds.data(), fds.size(), until ? &timeout : nullptr, nullptr) == 0) {
            return true;
        }
        if (fds[1].revents != 0) {
            idle_.expired();
        }
        take_keys();
        return false;
    }

    void take_keys() {
        std::array<std::uint8_t, 256> bytes{};
        for (;;) {
            const std::size_t got = link_.read_some(bytes);
            for (std::size_t i = 0; i < got; ++i) {
                machine_.keyboard().press(vpc::keys::character(bytes[i]), machine_.now());
            }
            if (got < bytes.size()) {
                break;
            }
        }
        if (link_.closed() && !hung_up_) {
            hung_up_ = true;
            machine_.end_program(session::Session::hung_up_status);
        }
    }

    const vpc::PacedClock& clock_;
    vpc::Machine& machine_;
    ChannelLink& link_;
    IdleLimit& idle_;
    bool hung_up_ = false;
};

// What a show on an undrawn terminal leaves to undo: a sequence the DOS
// bytes left open (CAN ends it) and their colours (SGR 0).
constexpr std::string_view undrawn_give_back = "\x18\x1b[0m";

ShowOutcome play_undrawn_to(ChannelLink& link, const Options& options, const VisitorStack& stack) {
    vpc::PacedClock clock(vpc::steady_host_time(vpc::DisplayTiming::retrace_start(0) -
                                                std::chrono::microseconds(5'500)));
    vpc::Machine machine(clock);
    machine.dos().bind_output(
        {vpc::Device::file, [&link](std::span<const std::uint8_t> bytes) {
             link.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
         }});
    machine.dos().bind_input({vpc::Device::console, {}});
    machine.dos().set_local_time_at_power_on(local_seconds_now());
    IdleLimit idle(machine, options.idle_limit, stack);
    machine.on_frame([&idle](const vpc::Frame& frame) { idle.seen(frame); });
    UndrawnLink host(clock, machine, link, idle);
    vpc::AheadPacer pacer(machine, clock, host);
    machine.set_pacer(&pacer);
    // The link calls this only from a read in the host's rest, inside the
    // program's run.
    bool told = false;
    link.on_end([&](const ChannelLink::EndRequest& end) {
        if (!told) {
            told = true;
            link.write(undrawn_give_back);
            link.say(end.line);
            machine.end_program(end.exit_status);
        }
    });
    ShowOutcome outcome;
    outcome.exit_status = machine.run(program_main).exit_status;
    link.on_end({});
    machine.set_pacer(nullptr);
    machine.on_frame({});
    if (link.end_request()) {
        outcome.ending = link.end_request()->why;
    } else if (host.hung_up()) {
        outcome.ending = Ending::hung_up;
    } else if (outcome.exit_status == vpc::Dos::break_exit_status) {
        outcome.ending = Ending::broken;
    } else if (idle.ran_out()) {
        outcome.ending = Ending::idle;
    }
    if (!link.end_request() && !host.hung_up()) {
        link.write(undrawn_give_back);
    }
    if (idle.ran_out() && !link.end_request()) {
        link.say("skenzatron-server: no key came for " +
                 std::to_string(options.idle_limit.count()) +
                 " s, so the show went on as if Ctrl-C had been pressed.\r\n");
    }
    return outcome;
}

} // namespace

void prepare_show() { terminal_database() = TerminalDatabase::read_installed(); }

ShowOutcome play_show_to(ChannelLink& link, const VisitorTerminal& terminal, const Options& options,
                         const VisitorStack& stack, const LateWake& late) {
    if (terminal.term == "dumb") {
        return play_undrawn_to(link, options, stack);
    }
    // As the Linux executable does: the display's phase puts the first
    // retrace just after the program has saved the palette and written the
    // error.
    vpc::PacedClock clock(vpc::steady_host_time(vpc::DisplayTiming::retrace_start(0) -
                                                std::chrono::microseconds(5'500)));
    vpc::Machine machine(clock);
    // The visitor's terminal is the PC's console, its keyboard the keys the
    // visitor types; the clock is this machine's local time.
    machine.dos().bind_output({vpc::Device::console, {}});
    machine.dos().bind_input({vpc::Device::console, {}});
    machine.dos().set_local_time_at_power_on(local_seconds_now());

    monitor::Monitor monitor(environment_for(terminal), terminal.columns, terminal.rows);
    session::Session session(machine, link, monitor);
    session.on_late_wake([&late](vpc::Nanos) { late(); });
    link.on_resize([&session](int columns, int rows) { session.resize(columns, rows); });
    // An end from outside the show (the server stops, the session's limit):
    // the terminal given back as at the show's own end, then the reason on
    // the visitor's screen, then the program ended wherever it was.
    bool told = false;
    link.on_end([&](const ChannelLink::EndRequest& end) {
        if (!told) {
            told = true;
            session.give_back();
            link.say(end.line);
        }
        session.end_show(end.exit_status);
    });
    IdleLimit idle(machine, options.idle_limit, stack);
    session.on_frame([&idle](const vpc::Frame& frame) { idle.seen(frame); });
    session.watch(idle.fd(), [&idle] { idle.expired(); });

    ShowOutcome outcome;
    outcome.exit_status = session.run(program_main);
    link.on_resize({});
    session.on_frame({});
    link.on_end({});
    if (link.end_request()) {
        outcome.ending = link.end_request()->why;
    } else if (session.hung_up()) {
        outcome.ending = Ending::hung_up;
    } else if (outcome.exit_status == vpc::Dos::break_exit_status) {
        outcome.ending = Ending::broken;
    } else if (idle.ran_out()) {
        outcome.ending = Ending::idle;
        link.say("skenzatron-server: no key came for " +
                 std::to_string(options.idle_limit.count()) +
                 " s, so the show went on as if Ctrl-C had been pressed.\r\n");
    }
    return outcome;
}

} // namespace server

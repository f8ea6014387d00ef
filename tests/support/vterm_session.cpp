/*
 * Runs a program on a pseudo-terminal and plays the terminal at the other end, so that a test can
 * look at what is shown. The constructor sets up libvterm and the pty, then forks a small shell
 * that starts the program, reports its pid, waits for it and writes a closing mark. Nothing runs
 * in the background: output is read, parsed and answered while a pumping method such as pump_until
 * or wait_exit is in progress. Each read is logged, passed through WholeStrings and given to
 * libvterm, whose callbacks update the recorded state and queue replies, which go back through the
 * master once their delay has passed.
 */
#include "support/vterm_session.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace skenzatron_test {

namespace {

// What a broken terminal sends instead of its answers: replies cut short,
// out of range, in the wrong form, and bytes that are no reply at all.
constexpr std::array<std::string_view, 10> garbage_replies = {
    "\x1b[99999999999;-4R",
    "\x1b]11;rgb:zz/yy/xx\x1b\\",
    "\x1b]4;300;rgb:ffff/0000/0000\x07",
    "\x1b]10;rgb:fffff/1/\x1b\\",
    "\x1bP0$r\x1b\\",
    "\x1b[?25;7$y",
    "\x1b]4;2;#12345\x1b\\",
    "\x1b[?1;2",
    "\xff\xfe\x80\xc3",
    "\x1b]11;rgb:0000/0000/0000", // never terminated
};

// What the shell writes to the terminal once the show has ended: an OSC no
// terminal acts on. Bytes reach the terminal in the order they were written,
// so once it is read, everything the show wrote has been read.
constexpr std::string_view shell_mark_command = "7777;skenzatron-test-shell";

} // namespace

// Joins the bytes held from the last call to the new ones, gives back what is complete and holds
// the rest. For example "ab" ESC "]11;" gives "ab" and holds the OSC's start; if "?" BEL comes
// next, the whole OSC is given at once.
std::string WholeStrings::take(std::string_view bytes) {
    std::string ready = std::move(held_);
    held_.clear();
    ready += bytes;
    // The last string begun: an OSC (ESC ]) or DCS (ESC P).
    std::size_t start = std::string::npos;
    // At index 0 the search has to end by hand: at - 1 would wrap round to npos, and rfind would
    // start again from the end, without end.
    for (std::size_t at = ready.rfind('\x1b'); at != std::string::npos;
         at = at == 0 ? std::string::npos : ready.rfind('\x1b', at - 1)) {
        if (at + 1 < ready.size() && (ready[at + 1] == ']' || ready[at + 1] == 'P')) {
            start = at;
            break;
        }
    }
    // No string was begun: the end of the buffer stands for "nothing to hold" in the tests below.
    if (start == std::string::npos) {
        start = ready.size();
    }
    // The clamp matters when start is the end of the buffer, as substr throws for a position past
    // the size.
    const std::string_view rest = std::string_view(ready).substr(std::min(ready.size(), start + 2));
    const bool ended =
        rest.find('\a') != std::string_view::npos || rest.find("\x1b\\") != std::string_view::npos;
    // How many bytes may go out now. An unfinished string is held from its ESC on, with everything
    // after it.
    std::size_t keep = ended || start == ready.size() ? ready.size() : start;
    // An ESC at the end may begin one; and a character cut short (libvterm
    // shows each part as U+FFFD).
    if (keep == ready.size() && !ready.empty() && ready.back() == '\x1b') {
        --keep;
    } else if (keep == ready.size()) {
        std::size_t lead = ready.size();
        // Steps back over continuation bytes (10xxxxxx) to the byte that leads them. With E2 82 at
        // the end, lead stops just after E2, which announces three bytes; two are there, so both
        // are held.
        while (lead > 0 && ready.size() - lead < 4 &&
               (static_cast<unsigned char>(ready[lead - 1]) & 0xC0) == 0x80) {
            --lead;
        }
        if (lead > 0) {
            const auto first = static_cast<unsigned char>(ready[lead - 1]);
            // ASCII counts as one byte, and so does a stray continuation byte; neither is ever
            // short, so bytes that are not UTF-8 are not held back for a rest that won't come.
            const std::size_t length = first >= 0xF0   ? 4
                                       : first >= 0xE0 ? 3
                                       : first >= 0xC0 ? 2
                                                       : 1;
            if (ready.size() - (lead - 1) < length) {
                keep = lead - 1;
            }
        }
    }
    // The tail is copied before the resize cuts it off.
    held_ = ready.substr(keep);
    ready.resize(keep);
    return ready;
}

// The environment variable wins over the path compiled in, so the same tests can be run on another
// build.
std::string skenzatron_path() {
    if (const char* path = std::getenv("SKENZATRON_PATH")) {
        return path;
    }
    return SKENZATRON_PATH;
}

ColourState VtermSession::user_colours() { return skenzatron_test::user_colours(); }

// The terminal is complete, with its colours and the earlier screen text, before the program is
// forked; the constructor returns once the show's pid has been reported or the report has failed.
VtermSession::VtermSession(SessionOptions options) : options_(std::move(options)) {
    vt_ = vterm_new(options_.rows, options_.columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    // libvterm keeps the pointers to these tables and to this object, so the tables are members
    // and the session can't be copied.
    callbacks_.settermprop = on_settermprop;
    callbacks_.sb_pushline = on_pushline;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    fallbacks_.osc = on_osc;
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks_, this);
    // Without this libvterm has no second buffer, and a switch to the alternate screen would not
    // take place.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    vterm_output_set_callback(vt_, on_output, this);
    set_user_colours(state_);
    // Goes straight to libvterm and not through the pty, so it counts neither in chunks_ nor in
    // bytes_.
    vterm_input_write(vt_, options_.before.data(), options_.before.size());

    // O_NOCTTY keeps the pty from becoming the test's own controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    const std::string slave_name = ::ptsname(master_);
    // Set before the fork, so the show finds the right size at its first look.
    winsize size{};
    size.ws_col = static_cast<unsigned short>(options_.columns);
    size.ws_row = static_cast<unsigned short>(options_.rows);
    ::ioctl(master_, TIOCSWINSZ, &size);
    // Stays open for the whole session: modes, output holding and the shell's lines go through it,
    // and the master sees no hang-up when the show closes its own descriptors.
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::tcgetattr(slave_, &modes_at_start_);
    if (options_.output_held) {
        hold_output(true);
    }

    const std::string program = skenzatron_path();
    started_ = Clock::now();
    // The show is the shell's child, not the test's, so its pid has to come back through a pipe.
    std::array<int, 2> report{};
    [[maybe_unused]] const int piped = ::pipe(report.data());
    pid_ = ::fork();
    if (pid_ == 0) {
        // A shell of sorts: leads the session, runs the show as the
        // terminal's foreground job, and ends as the show ended. The
        // terminal's side is the test's alone (a hang-up closes it).
        ::close(master_);
        ::setsid();
        // Opened after setsid and without O_NOCTTY: on Linux a session leader without a terminal
        // gets its controlling terminal this way, and tcsetpgrp needs one.
        const int tty = ::open(slave_name.c_str(), O_RDWR); // the controlling terminal
        // The shows of a pipeline before the last, each writing into the
        // next one's standard input, all in the first one's group.
        pid_t group = 0;
        std::vector<pid_t> before_last;
        int next_input = -1;
        // Starts all but the last: a pipeline of 3 forks two here and one below, a pipeline of 1
        // none here.
        for (int i = 1; i < options_.pipeline; ++i) {
            std::array<int, 2> pipe_ends{};
            [[maybe_unused]] const int made = ::pipe(pipe_ends.data());
            const pid_t earlier = ::fork();
            if (earlier == 0) {
                ::setpgid(0, group);
                ::dup2(next_input >= 0 ? next_input : tty, 0);
                ::dup2(pipe_ends[1], 1);
                ::dup2(tty, 2);
                ::setenv("TERM", options_.term.c_str(), 1);
                ::unsetenv("COLORTERM");
                ::unsetenv("TMUX");
                ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // The first show leads the group and the later ones join it. setpgid is called in
            // parent and child alike, so the group is right whichever runs first.
            if (group == 0) {
                group = earlier;
                ::signal(SIGTTOU, SIG_IGN);
                ::setpgid(earlier, earlier);
                ::tcsetpgrp(tty, earlier);
                ::signal(SIGTTOU, SIG_DFL);
            } else {
                ::setpgid(earlier, group);
            }
            before_last.push_back(earlier);
            ::close(pipe_ends[1]);
            if (next_input >= 0) {
                ::close(next_input);
            }
            // The read end becomes the next show's input. The shell closes its copies of both ends
            // in turn, so that it doesn't hold the pipe open itself.
            next_input = pipe_ends[0];
        }
        const pid_t show = ::fork();
        if (show == 0) {
            // The last show of a pipeline takes this short way: the file, redirects, command,
            // language and own_session choices below don't apply to it.
            if (group != 0) {
                ::setpgid(0, group);
                ::dup2(next_input, 0);
                ::dup2(tty, 1);
                ::dup2(tty, 2);
                ::setenv("TERM", options_.term.c_str(), 1);
                ::unsetenv("COLORTERM");
                ::unsetenv("TMUX");
                ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // tcsetpgrp from a background group raises SIGTTOU, which would stop the show before
            // it began, so the signal is ignored for that one call. The default is put back
            // because an ignored signal stays ignored across exec.
            if (options_.own_session) {
                ::setsid(); // the terminal stays its streams, not its controlling terminal
            } else {
                ::setpgid(0, 0);
                ::signal(SIGTTOU, SIG_IGN);
                ::tcsetpgrp(tty, ::getpgrp());
                ::signal(SIGTTOU, SIG_DFL);
            }
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
            // Comes after the terminal's streams are in place and replaces one of them; a
            // stdout_redirect, applied later still, replaces the file in turn.
            if (options_.stdout_file) {
                const int file =
                    ::open(options_.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(file, 1);
            }
            const auto redirect = [](Redirect how, int fd) {
                if (how == Redirect::closed) {
                    ::close(fd);
                } else if (how == Redirect::null_device) {
                    ::dup2(::open("/dev/null", O_RDWR), fd);
                } else if (how == Redirect::reader_gone) {
                    // A pipe whose read end is closed already: the show's first write to it fails
                    // with EPIPE or raises SIGPIPE.
                    std::array<int, 2> pipe_ends{};
                    if (::pipe(pipe_ends.data()) == 0) {
                        ::close(pipe_ends[0]);
                        ::dup2(pipe_ends[1], fd);
                    }
                }
            };
            redirect(options_.stdin_redirect, 0);
            redirect(options_.stdout_redirect, 1);
            // Limits survive exec, so a show that crashes on purpose leaves no core file behind.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (options_.term_unset) {
                ::unsetenv("TERM");
            } else {
                ::setenv("TERM", options_.term.c_str(), 1);
            }
            ::unsetenv("COLORTERM");
            ::unsetenv("TMUX");
            // The terminal reads UTF-8, whatever the locale the tests run in.
            ::unsetenv("LC_ALL");
            ::unsetenv("LC_CTYPE");
            ::setenv("LANG", options_.lang.c_str(), 1);
            if (!options_.command.empty()) {
                // The pointers lead into the child's own copy of options_, which lasts until exec
                // replaces the process; execvp needs the null at the end.
                std::vector<char*> argv;
                for (std::string& argument : options_.command) {
                    argv.push_back(argument.data());
                }
                argv.push_back(nullptr);
                ::execvp(argv[0], argv.data());
                ::_exit(127);
            }
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The same race as above, settled from the shell's side. An own_session show is left
        // alone: setsid fails in a process that already leads a group.
        if (group != 0) {
            ::setpgid(show, group);
            ::close(next_input);
        } else if (!options_.own_session) {
            ::setpgid(show, show);
        }
        // Sent before the wait, so the test can go on while the show runs.
        [[maybe_unused]] const ssize_t sent = ::write(report[1], &show, sizeof show);
        int status = 0;
        while (::waitpid(show, &status, 0) < 0 && errno == EINTR) {
        }
        // The earlier shows are waited for too, so the mark comes after the output of every one of
        // them.
        for (const pid_t earlier : before_last) {
            int ignored = 0;
            while (::waitpid(earlier, &ignored, 0) < 0 && errno == EINTR) {
            }
        }
        const std::string mark = "\x1b]" + std::string(shell_mark_command) + "\x1b\\";
        [[maybe_unused]] const ssize_t marked = ::write(tty, mark.data(), mark.size());
        // Ends by the signal that ended the show, so the test's waitpid sees the same WTERMSIG as
        // if the show were its own child.
        if (WIFSIGNALED(status)) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::signal(WTERMSIG(status), SIG_DFL);
            ::kill(::getpid(), WTERMSIG(status));
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
    }
    ::close(report[1]);
    // The test's write end is closed first; if the fork failed, the read meets the end of the pipe
    // instead of waiting for ever, and the pid becomes -1.
    if (::read(report[0], &show_pid_, sizeof show_pid_) != sizeof show_pid_) {
        show_pid_ = -1;
    }
    ::close(report[0]);
}

// Kills a show that is still running, but not the shell: that ends by itself once its children are
// gone, and the blocking reap waits for it.
VtermSession::~VtermSession() {
    if (!status_ && pid_ > 0) {
        if (show_pid_ > 0) {
            // Every show of a pipeline: they share the show's group.
            const pid_t group = ::getpgid(show_pid_);
            // getpgid gives -1 on failure, and kill(-1) would reach every process the user may
            // signal, so a group must be above 1. The test's own group is ruled out as well.
            if (group > 1 && group != ::getpgrp()) {
                ::kill(-group, SIGKILL);
            } else {
                ::kill(show_pid_, SIGKILL);
            }
        }
        reap(true);
    }
    // hang_up may have closed it already.
    if (master_ >= 0) {
        ::close(master_);
    }
    ::close(slave_);
    vterm_free(vt_);
}

// options_ is kept in step because row_text, screen_contains, columns and rows take the size from
// it.
void VtermSession::resize(int columns, int rows) {
    options_.columns = columns;
    options_.rows = rows;
    vterm_set_size(vt_, rows, columns);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    // The kernel tells the terminal's foreground job (SIGWINCH).
    ::ioctl(master_, TIOCSWINSZ, &size);
}

void VtermSession::on_output(const char* s, std::size_t len, void* user) {
    static_cast<VtermSession*>(user)->answer({s, len});
}

// Every reply goes this way, libvterm's own and the colour answers alike, so the answer mode and
// the delay hold for both. In garbage mode each reply is swapped for the next broken one, starting
// over after the last.
void VtermSession::answer(std::string_view reply) {
    if (options_.answers == Answers::never) {
        return;
    }
    if (options_.answers == Answers::garbage) {
        reply = garbage_replies[garbage_sent_++ % garbage_replies.size()];
    }
    reply = as_xterm(reply);
    const Clock::time_point now = Clock::now();
    // Until the reply is written, `delivered` merely repeats the time it was made.
    on_the_way_.push_back({now, now, std::string(reply)});
    if (options_.reply_delay.count() == 0) {
        deliver_due_replies();
    }
}

// All replies have the same delay and stand in the order made, so the first one not yet due ends
// the loop. With a delay of 50 ms and replies made at 0, 10 and 30 ms, a call at 60 ms writes the
// first two.
void VtermSession::deliver_due_replies() {
    const Clock::time_point now = Clock::now();
    std::size_t due = 0;
    while (due < on_the_way_.size() && on_the_way_[due].made + options_.reply_delay <= now) {
        Reply& reply = on_the_way_[due];
        [[maybe_unused]] const ssize_t ignored =
            ::write(master_, reply.bytes.data(), reply.bytes.size());
        reply.delivered = Clock::now();
        replies_.push_back(std::move(reply));
        ++due;
    }
    on_the_way_.erase(on_the_way_.begin(), on_the_way_.begin() + static_cast<std::ptrdiff_t>(due));
}

// Tokens are bytes that may be read; they grow with time and read_available takes off what it
// really read. At 1000 bytes a second, 50 ms add 50 tokens, but a full second's pause leaves 100,
// not 1000.
std::size_t VtermSession::read_allowance() {
    constexpr std::size_t unlimited = 65536;
    if (options_.read_rate == 0) {
        return unlimited;
    }
    // A bucket of a tenth of a second's bytes: at most the rate over any
    // stretch longer than that.
    const Clock::time_point now = Clock::now();
    const double rate = static_cast<double>(options_.read_rate);
    // The clock's zero means no call yet; the first one counts from the start of the program.
    if (tokens_at_ == Clock::time_point{}) {
        tokens_at_ = started_;
    }
    read_tokens_ = std::min(
        rate / 10, read_tokens_ + rate * std::chrono::duration<double>(now - tokens_at_).count());
    tokens_at_ = now;
    // Rounds down; the fraction stays in read_tokens_ and counts towards the next byte.
    return static_cast<std::size_t>(read_tokens_);
}

int VtermSession::milliseconds_until_readable() const {
    if (options_.read_rate == 0) {
        return 0;
    }
    const double missing = std::max(0.0, 1.0 - read_tokens_);
    return static_cast<int>(std::ceil(1000.0 * missing / static_cast<double>(options_.read_rate)));
}

bool VtermSession::output_waiting() const {
    pollfd fd{master_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

void VtermSession::hang_up() {
    ::close(master_);
    // The destructor then doesn't close it again, and poll passes over a negative descriptor, so
    // pumping still works and simply waits its time out.
    master_ = -1;
}

// slave_ is the same terminal device the show writes to, so stopping it here stops it for the
// show.
void VtermSession::hold_output(bool held) { ::tcflow(slave_, held ? TCOOFF : TCOON); }

// Gets the OSCs libvterm doesn't act on itself; 1 tells it that they were dealt with.
int VtermSession::on_osc(const char* command, std::size_t len, void* user) {
    static_cast<VtermSession*>(user)->handle_osc({command, len});
    return 1;
}

// libvterm reports these properties as they change, so the latest value of each is kept for the
// accessors; other properties are accepted and dropped.
int VtermSession::on_settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<VtermSession*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) {
        self->cursor_visible_ = value->boolean != 0;
    } else if (prop == VTERM_PROP_CURSORSHAPE) {
        self->cursor_shape_ = value->number;
    } else if (prop == VTERM_PROP_CURSORBLINK) {
        self->cursor_blink_ = value->boolean != 0;
    } else if (prop == VTERM_PROP_ALTSCREEN) {
        self->alternate_screen_ = value->boolean != 0;
    }
    return 1;
}

// Counts the lines pushed off the top of the screen; their cells are not kept.
int VtermSession::on_pushline(int, const VTermScreenCell*, void* user) {
    ++static_cast<VtermSession*>(user)->scrollback_;
    return 1;
}

// The mark is taken out first, so oscs() doesn't list it as something the show sent.
void VtermSession::handle_osc(std::string_view command) {
    if (command == shell_mark_command) {
        shell_mark_seen_ = true;
        return;
    }
    // read_available logs a read before parsing it, so the last chunk is the one being parsed. An
    // OSC spread over two reads gets the index of the second.
    oscs_.push_back({Clock::now(), std::string(command), chunks_.empty() ? 0 : chunks_.size() - 1});
    handle_colour_osc(state_, command, false,
                      [this](const std::string& text) { answer("\x1b]" + text + "\x1b\\"); });
}

// One round: writes the replies that are due, waits for output, reads at most once, and looks for
// due replies again on every way out, since the wait or the parsing may have made some due.
void VtermSession::read_available(int timeout_ms) {
    deliver_due_replies();
    int wait = timeout_ms;
    if (!on_the_way_.empty()) {
        const auto due = on_the_way_.front().made + options_.reply_delay;
        const auto until_due = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        // Wakes in time for the oldest reply. The rounding up keeps poll from ending just before
        // it is due, and one that is overdue gives 0, not a negative wait, which poll takes as
        // endless.
        wait = std::min(wait, static_cast<int>(std::max<long long>(0, until_due.count())));
    }
    const std::size_t allowed = read_allowance();
    // With no allowance left it sleeps without watching the master: output waiting there would end
    // a poll at once and turn the wait into a busy loop.
    if (allowed == 0) {
        ::poll(nullptr, 0, std::min(wait, milliseconds_until_readable()));
        deliver_due_replies();
        return;
    }
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, wait) <= 0) {
        deliver_due_replies();
        return;
    }
    std::array<char, 65536> buffer{};
    const ssize_t got = ::read(master_, buffer.data(), std::min(allowed, buffer.size()));
    if (got > 0) {
        const auto n = static_cast<std::size_t>(got);
        bytes_ += n;
        read_tokens_ -= static_cast<double>(n);
        // The log has the bytes as they came; libvterm gets them a little later where a string or
        // character was cut.
        chunks_.push_back({Clock::now(), std::string(buffer.data(), n)});
        const std::string whole = whole_.take({buffer.data(), n});
        vterm_input_write(vt_, whole.data(), whole.size());
        vterm_screen_flush_damage(screen_);
    }
    deliver_due_replies();
}

// Keeps the shell's status at the first successful wait; once reaped, the pid must not be waited
// for again.
void VtermSession::reap(bool block) {
    if (status_ || pid_ <= 0) {
        return;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done == pid_ && !WIFSTOPPED(status)) {
        status_ = status;
    }
}

// Reads the state letter in /proc, as in "123 (name) T ...". The name may itself hold spaces or
// parentheses, so the last ')' is the one to count from. If the process is gone the line is empty
// and the answer false.
bool VtermSession::stopped() {
    std::ifstream stat("/proc/" + std::to_string(show_pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
}

bool VtermSession::signal_taken(int signal) const {
    std::ifstream status("/proc/" + std::to_string(show_pid_) + "/status");
    // Signal n is bit n - 1 of the hexadecimal masks: SIGTERM, 15, is 0x4000.
    const unsigned long long bit = 1ull << (signal - 1);
    std::string line;
    bool alive = false;
    while (std::getline(status, line)) {
        if (line.starts_with("State:")) {
            alive = line.find("zombie") == std::string::npos;
        }
        // Pending for the thread or for the whole process. The State line comes earlier in the
        // file, so `alive` is known here; a zombie will take no more signals and counts as done.
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
                return !alive;
            }
        }
    }
    return true;
}

// `done` is asked before the clock, so a condition that already holds succeeds even with no time
// left. It doesn't reap: exited() can't turn true in here, so use pump_once or wait_exit for that.
bool VtermSession::pump_until(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        read_available(5);
    }
    return true;
}

bool VtermSession::pump_once(int timeout_ms) {
    read_available(timeout_ms);
    reap(false);
    return status_.has_value();
}

bool VtermSession::shell_line_through_pty(std::string_view line,
                                          std::chrono::milliseconds timeout) {
    // Output read before this call doesn't count, even if it holds the same line.
    const std::size_t from = chunks_.size();
    // (The line end as the pty's modes make it: only the line is looked for.)
    const std::string text = "\r\n" + std::string(line) + "\r\n";
    [[maybe_unused]] const ssize_t written = ::write(slave_, text.data(), text.size());
    return pump_until(
        [&] {
            // Joined afresh each time, since the line may be split over several reads.
            std::string since;
            for (std::size_t i = from; i < chunks_.size(); ++i) {
                since += chunks_[i].bytes;
            }
            return since.find(line) != std::string::npos;
        },
        timeout);
}

void VtermSession::send(std::string_view bytes) {
    [[maybe_unused]] const ssize_t ignored = ::write(master_, bytes.data(), bytes.size());
}

// Bypasses the pty and WholeStrings, so strings and characters must come complete; nothing is
// logged in chunks_.
void VtermSession::write_as_shell(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
}

// Reaches the reported show alone: not the shell, nor the earlier shows of a pipeline.
void VtermSession::signal(int signal) { ::kill(show_pid_, signal); }

std::optional<int> VtermSession::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Both are needed: the shell can be reaped while output is still unread in the pty, and the
    // mark can be read before the shell has ended. After a timeout the status may be empty, or be
    // set without the mark having come.
    while ((!status_ || !shell_mark_seen_) && Clock::now() < deadline) {
        read_available(5);
        reap(false);
    }
    return status_;
}

std::string VtermSession::row_text(int row) const {
    return screen_row_text(screen_, options_.columns, row);
}

CellView VtermSession::cell(int row, int column) const { return screen_cell(screen_, row, column); }

VTermPos VtermSession::cursor() const { return screen_cursor(state_); }

ColourState VtermSession::colours() const { return screen_colours(state_); }

// Asked afresh at each call, to be compared with modes_at_start().
termios VtermSession::pty_modes() const {
    termios modes{};
    ::tcgetattr(slave_, &modes);
    return modes;
}

bool VtermSession::screen_contains(std::string_view text) const {
    return skenzatron_test::screen_contains(screen_, options_.columns, options_.rows, text);
}

} // namespace skenzatron_test

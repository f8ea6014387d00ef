/*
 * Measures how well the shows keep up, keeps the line of those waiting, and runs the waiting side
 * in a visitor's process. Lateness and ShowLoad each give a yes or no about room, and WaitingLine
 * turns a newcomer into an answer number. That number reaches the visitor's process as the value
 * of a queued signal, which TurnAnswers reads from a descriptor. wait_for_turn polls that
 * descriptor together with the SSH session and turns each number into a message or a final Turn.
 */
#include "server/admission.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

namespace server {

// A function and not a constant, because SIGRTMIN is a value the C library supplies at run time.
int turn_signal() { return SIGRTMIN + 1; }

void Lateness::note_late(Clock::time_point when) { late_.push_back(when); }

bool Lateness::on_time(Clock::time_point now, int playing) {
    // Dropping from the front alone is enough as long as the times are noted in order.
    while (!late_.empty() && now - late_.front() > window) {
        late_.pop_front();
    }
    // Ten reports a second from each show make one in a hundred equal to playing / 10: 45 shows
    // allow 4. Below 30 shows the floor of 2 decides.
    const std::size_t allowed = std::max<std::size_t>(2, static_cast<std::size_t>(playing) / 10);
    return late_.size() <= allowed;
}

void ShowLoad::sample(pid_t pid, std::chrono::nanoseconds cpu, Clock::time_point now) {
    const auto found = last_.find(pid);
    // The first sample of a pid only sets a starting point. CPU time that went down means the pid
    // now belongs to another process, so that pair is skipped and the new figures become the
    // starting point. Otherwise 50 ms of CPU over one second adds 0.05 of a core.
    if (found != last_.end() && now > found->second.when && cpu >= found->second.cpu) {
        const std::chrono::duration<double> spent = cpu - found->second.cpu;
        const std::chrono::duration<double> passed = now - found->second.when;
        round_sum_ += spent / passed;
        ++round_count_;
    }
    last_[pid] = {cpu, now};
}

void ShowLoad::ended(std::chrono::nanoseconds cpu, Clock::duration played) {
    // A show that played for no time would divide by zero.
    if (played > Clock::duration::zero()) {
        round_sum_ += std::chrono::duration<double>(cpu) / std::chrono::duration<double>(played);
        ++round_count_;
    }
}

void ShowLoad::end_round() {
    // A round without samples leaves the estimate as it was. The first average is taken whole,
    // later ones are blended: 0.10 before and 0.20 now give 0.7 * 0.10 + 0.3 * 0.20 = 0.13.
    if (round_count_ > 0) {
        const double average = round_sum_ / round_count_;
        per_show_ = per_show_ ? (1 - weight) * *per_show_ + weight * average : average;
    }
    round_sum_ = 0;
    round_count_ = 0;
}

bool ShowLoad::room_for_one_more(int playing) const {
    // With 4 cores the limit is 3.2. At 0.1 of a core for each show, 30 playing leave room (3.1)
    // and 32 do not (3.3).
    return !per_show_ || (playing + 1) * *per_show_ <= share * cores_;
}

std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid) {
    // On the stack: the listener's heap is shared with every visitor's
    // process, and each page it writes is then copied for them.
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::array<char, 1024> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    // "pid (name) state ppid ...": the name may hold anything, so the
    // fields are counted from its closing parenthesis; utime and stime are
    // the 14th and 15th fields, in clock ticks (proc(5)).
    const std::string_view whole(text.data(), static_cast<std::size_t>(n));
    const std::size_t name_end = whole.rfind(')');
    if (name_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = whole.substr(name_end + 1);
    std::array<unsigned long long, 2> times{};
    for (int field = 3; field <= 15; ++field) {
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        // The last field may have no space after it, hence the min. If the text runs out early,
        // the field is empty and from_chars fails, so a short line gives nothing instead of zero.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (field >= 14) {
            const auto [last, error] =
                std::from_chars(rest.data(), rest.data() + end, times[field == 14 ? 0 : 1]);
            if (error != std::errc{} || last != rest.data() + end) {
                return std::nullopt;
            }
        }
        rest.remove_prefix(end);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) {
        return std::nullopt;
    }
    // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks become 2.5 seconds.
    return std::chrono::nanoseconds(static_cast<long long>(
        (times[0] + times[1]) * (1'000'000'000ULL / static_cast<unsigned long long>(ticks))));
}

int WaitingLine::arrive(pid_t pid, bool on_time) {
    // While anyone waits, a newcomer joins the line even if the shows are on time, so nobody is
    // overtaken.
    if (waiting_.empty() && on_time) {
        return turn_go;
    }
    if (waiting_.size() >= capacity_) {
        return turn_full;
    }
    waiting_.push_back(pid);
    // The size after joining is the place, counted from 1, so it cannot be mistaken for turn_go
    // (0) or turn_full (-1).
    return static_cast<int>(waiting_.size());
}

std::optional<pid_t> WaitingLine::next() {
    if (waiting_.empty()) {
        return std::nullopt;
    }
    const pid_t pid = waiting_.front();
    waiting_.pop_front();
    return pid;
}

bool WaitingLine::leave(pid_t pid) {
    const auto found = std::find(waiting_.begin(), waiting_.end(), pid);
    if (found == waiting_.end()) {
        return false;
    }
    // Worked out before the erase, which invalidates the iterator.
    const bool behind = found + 1 != waiting_.end();
    waiting_.erase(found);
    return behind;
}

TurnAnswers::TurnAnswers() {
    // A signalfd receives only signals that are blocked; unblocked, this one would take its
    // default action and end the process.
    sigset_t turn;
    sigemptyset(&turn);
    sigaddset(&turn, turn_signal());
    // Blocked since the fork already; again here for a caller that was not.
    ::pthread_sigmask(SIG_BLOCK, &turn, nullptr);
    fd_ = ::signalfd(-1, &turn, SFD_NONBLOCK | SFD_CLOEXEC);
}

TurnAnswers::~TurnAnswers() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<int> TurnAnswers::take() {
    std::optional<int> latest;
    signalfd_siginfo info{};
    // Realtime signals queue up one by one, so several answers may be pending. They are read until
    // the non-blocking descriptor is empty and the last one wins: 3, 2, then 0 returns 0.
    while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == sizeof info) {
        // Only the listener's answers count: a value sent with sigqueue
        // (SI_QUEUE). No other visitor's process can send one: the sandbox
        // lets a visitor signal itself only.
        if (info.ssi_code == SI_QUEUE) {
            latest = info.ssi_int;
        }
    }
    return latest;
}

std::optional<int> TurnAnswers::wait(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // Looking before checking the time means that even a zero timeout picks up an answer already
    // there. A wake-up without a usable answer goes round again with only the time that is left.
    for (;;) {
        if (const auto answer = take()) {
            return answer;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              give_up - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || fd_ < 0) {
            return std::nullopt;
        }
        pollfd poll_fd{fd_, POLLIN, 0};
        ::poll(&poll_fd, 1, static_cast<int>(left));
    }
}

namespace {

void write_line(ssh_channel channel, const std::string& text) {
    ssh_channel_write(channel, text.data(), static_cast<std::uint32_t>(text.size()));
}

// Serves both descriptors, setting the flag given at registration. It reads nothing, so the answer
// is still there for take().
int on_answer(socket_t, int, void* user) {
    *static_cast<bool*>(user) = true;
    return 0;
}

} // namespace

Turn wait_for_turn(ssh_session session, ssh_channel channel, ssh_event event, int stop_fd,
                   std::chrono::steady_clock::time_point give_up) {
    TurnAnswers answers;
    bool answered = false;
    bool stopping = false;
    ssh_event_add_fd(event, answers.fd(), POLLIN, on_answer, &answered);
    if (stop_fd >= 0) {
        // Only seen here: the show's link reads the signal when it comes.
        ssh_event_add_fd(event, stop_fd, POLLIN, on_answer, &stopping);
    }
    // Stands unless a branch below changes it: a closed connection or a failed poll ends the loop
    // as left, with no message.
    Turn turn = Turn::left;
    bool waited = false;
    for (;;) {
        // Answers come before the stop and the deadline, so a turn_go that has already arrived
        // still starts the show.
        if (const auto answer = answers.take()) {
            if (*answer == turn_go) {
                turn = waited ? Turn::go_waited : Turn::go;
                break;
            }
            if (*answer == turn_full) {
                turn = Turn::full;
                break;
            }
            // Plain text and carriage returns: right on any terminal.
            write_line(channel, std::string(waited ? "\r"
                                                   : "The server is busy: every show in progress "
                                                     "is using its time.\r\n") +
                                    "You are number " + std::to_string(*answer) +
                                    " in line; your show starts by itself.  ");
            // Later places begin with a carriage return and overwrite the line; its trailing
            // spaces cover the digit left over when 10 becomes 9.
            waited = true;
        }
        if (stopping) {
            turn = Turn::stopped;
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            turn = Turn::full;
            break;
        }
        if ((ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
            ssh_channel_is_closed(channel)) {
            break;
        }
        answered = false;
        // Sleeps a second at most, so the deadline and the connection are looked at again even
        // when nothing happens.
        if (ssh_event_dopoll(event, 1000) == SSH_ERROR) {
            break;
        }
    }
    // The place line has no line end of its own, so whatever follows it must first move down.
    const char* gap = waited ? "\r\n" : "";
    if (turn == Turn::go_waited) {
        write_line(channel, gap);
    } else if (turn == Turn::full) {
        write_line(channel,
                   std::string(gap) + "The server is full; please try again in a few minutes.\r\n");
    } else if (turn == Turn::stopped) {
        write_line(channel, std::string(gap) +
                                "The server is stopping; please try again in a few minutes.\r\n");
    }
    // Both must leave the event before returning: the flags live in this frame, and the destructor
    // of answers closes its descriptor.
    ssh_event_remove_fd(event, answers.fd());
    if (stop_fd >= 0) {
        ssh_event_remove_fd(event, stop_fd);
    }
    return turn;
}

} // namespace server

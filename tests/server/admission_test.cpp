// The waiting line: what a newcomer is told, in which order visitors get
// their turn, and, with a stand-in for a slow machine, that newcomers are
// held while the shows in progress keep their rhythm.
#include "server/admission.h"
#include "server/listener.h"
#include "server/session_record.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitingLine, FirstComeFirstServedWithinItsRoom) {
    server::WaitingLine line(2);
    EXPECT_EQ(line.arrive(10, true), server::turn_go); // nobody waits, on time
    EXPECT_EQ(line.arrive(11, false), 1);
    // On time again, but one waits already: the newcomer goes behind.
    EXPECT_EQ(line.arrive(12, true), 2);
    EXPECT_EQ(line.arrive(13, false), server::turn_full);
    EXPECT_TRUE(line.leave(11)); // 12 was behind it
    EXPECT_FALSE(line.leave(99));
    EXPECT_EQ(line.next(), 12);
    EXPECT_EQ(line.next(), std::nullopt);
}

TEST(Lateness, MoreThanAHiccupInTheLastSecondHoldsNewcomers) {
    server::Lateness lateness;
    const Clock::time_point start{};
    EXPECT_TRUE(lateness.on_time(start, 5));
    lateness.note_late(start);
    lateness.note_late(start + 100ms);
    EXPECT_TRUE(lateness.on_time(start + 200ms, 5)); // two shows' hiccups
    lateness.note_late(start + 300ms);
    EXPECT_FALSE(lateness.on_time(start + 400ms, 5));
    // With many shows in progress, one in a hundred of their stretches.
    EXPECT_TRUE(lateness.on_time(start + 400ms, 30));
    // A second later the late stretches are past.
    EXPECT_TRUE(lateness.on_time(start + 1350ms, 5));
}

TEST(ShowLoad, OneMoreShowOnlyWhileItFitsInTheShareOfTheCores) {
    server::ShowLoad load(2); // two cores
    const Clock::time_point start{};
    EXPECT_TRUE(load.room_for_one_more(1'000)); // nothing known yet
    // Two shows, each 10 ms of CPU in 100 ms: a tenth of a core each.
    for (const pid_t pid : {11, 12}) {
        load.sample(pid, 0ms, start);
    }
    load.end_round();
    EXPECT_FALSE(load.per_show());
    for (const pid_t pid : {11, 12}) {
        load.sample(pid, 10ms, start + 100ms);
    }
    load.end_round();
    ASSERT_TRUE(load.per_show());
    EXPECT_NEAR(*load.per_show(), 0.1, 1e-9);
    // 80 % of two cores is 16 such shows.
    EXPECT_TRUE(load.room_for_one_more(15));
    EXPECT_FALSE(load.room_for_one_more(16));
}

TEST(ShowLoad, AProcessCpuTimeGrowsAsItWorks) {
    const auto before = server::process_cpu_time(::getpid());
    ASSERT_TRUE(before);
    const Clock::time_point until = Clock::now() + 50ms;
    while (Clock::now() < until) {
    }
    const auto after = server::process_cpu_time(::getpid());
    ASSERT_TRUE(after);
    EXPECT_GE(*after - *before, 20ms);
    EXPECT_FALSE(server::process_cpu_time(0));
}

// The stand-in for a slow machine: one with room for `room` shows on time.
// Each show's process counts itself in a counter every process shares
// while it plays, and each of its frames, one each 14.27 ms, is late as a
// real one would be on such a machine: never while fewer than `room - 2`
// play, one in five as the machine nears its room (the first frames to be
// late, as queues form), and every one past it. The model, not the host's
// load, decides: the test holds on a busy machine. Each visitor's process
// tells its client what the listener answered and how many of its frames
// were late.
constexpr auto frame_period = std::chrono::nanoseconds(14'270'000);
constexpr int frames_per_show = 140; // 2 s
constexpr int room = 10;
constexpr int visitor_count = 40; // one each 25 ms: four times the room

std::atomic<int>* shows_playing = nullptr; // in a mapping every process shares

bool frame_late(int playing, int frame) {
    if (playing > room) {
        return true;
    }
    return playing > room - 3 && frame % 5 == 0;
}

void say(int fd, const std::string& text) {
    [[maybe_unused]] const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

void slow_show(int fd, const server::Address&, int report_fd) {
    server::Report started;
    started.kind = server::Report::Kind::show_started;
    started.pid = ::getpid();
    ::send(report_fd, &started, sizeof started, 0);
    server::TurnAnswers answers;
    for (;;) {
        const auto answer = answers.wait(60s);
        if (!answer || *answer == server::turn_full) {
            say(fd, "full\n");
            ::_exit(0);
        }
        if (*answer == server::turn_go) {
            say(fd, "go\n");
            break;
        }
        say(fd, "place " + std::to_string(*answer) + "\n");
    }
    const int most = ++*shows_playing;
    // Late moments told as a show's process tells them (visitor.cpp).
    int late = 0;
    Clock::time_point told{};
    const Clock::time_point start = Clock::now();
    for (int frame = 1; frame <= frames_per_show; ++frame) {
        std::this_thread::sleep_until(start + frame * frame_period);
        if (frame_late(shows_playing->load(), frame)) {
            ++late;
            if (Clock::now() - told >= 100ms) {
                told = Clock::now();
                server::Report report;
                report.kind = server::Report::Kind::late;
                report.pid = ::getpid();
                ::send(report_fd, &report, sizeof report, MSG_DONTWAIT);
            }
        }
    }
    --*shows_playing;
    say(fd, "late " + std::to_string(late) + " with " + std::to_string(most) + "\n");
    server::Report ended;
    ended.pid = ::getpid();
    ended.ending = server::Ending::finished;
    ended.exit_status = 0;
    ::send(report_fd, &ended, sizeof ended, 0);
    ::_exit(0);
}

// The listener in a process of its own, its visitors' shows the stand-in.
class SlowServer {
  public:
    SlowServer() {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(shared, MAP_FAILED);
        shows_playing = new (shared) std::atomic<int>(0);
        std::array<int, 2> port_pipe{};
        EXPECT_EQ(::pipe(port_pipe.data()), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(port_pipe[0]);
            server::Options options;
            options.listen_port = 0;
            options.per_source = 1000;
            options.per_prefix = 1000;
            options.prefix_startups = 1000;
            server::Listener listener(options, slow_show);
            const int port = listener.port();
            [[maybe_unused]] const ssize_t written = ::write(port_pipe[1], &port, sizeof port);
            ::close(port_pipe[1]);
            listener.run();
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        EXPECT_EQ(::read(port_pipe[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
        ::close(port_pipe[0]);
    }
    ~SlowServer() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::munmap(shows_playing, sizeof(std::atomic<int>));
    }
    SlowServer(const SlowServer&) = delete;
    SlowServer& operator=(const SlowServer&) = delete;
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Visitor {
    int fd = -1;
    std::string heard;
};

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    say(fd, "SSH-2.0-stand-in\r\n"); // not silent
    return fd;
}

void hear(std::vector<Visitor>& visitors, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    for (const Visitor& visitor : visitors) {
        fds.push_back({visitor.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) != 0) {
            std::array<char, 256> buffer{};
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                visitors[i].heard.append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }
}

bool finished(const Visitor& visitor) {
    return visitor.heard.find("late ") != std::string::npos ||
           visitor.heard.find("full") != std::string::npos;
}

TEST(Admission, NewcomersToASlowMachineAreToldAndHeldWhileTheShowsKeepTheirRhythm) {
    SlowServer slow;
    std::vector<Visitor> visitors;
    for (int i = 0; i < visitor_count; ++i) {
        visitors.push_back({connect_to(slow.port()), {}});
        const Clock::time_point next = Clock::now() + 25ms;
        while (Clock::now() < next) {
            hear(visitors,
                 std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now() + 1ms));
        }
    }
    const Clock::time_point give_up = Clock::now() + 90s;
    while (Clock::now() < give_up && !std::all_of(visitors.begin(), visitors.end(), finished)) {
        hear(visitors, 100ms);
    }
    int held = 0;
    int frames = 0;
    int late = 0;
    int most = 0;
    for (const Visitor& visitor : visitors) {
        ASSERT_TRUE(finished(visitor)) << visitor.heard;
        EXPECT_EQ(visitor.heard.find("full"), std::string::npos) << visitor.heard;
        // Told a place first, places only go down, then the turn comes.
        int last_place = 1'000'000;
        int place = 0;
        const char* at = visitor.heard.c_str();
        while (std::sscanf(at, "place %d\n", &place) == 1) {
            EXPECT_GE(place, 1);
            EXPECT_LE(place, last_place) << visitor.heard;
            last_place = place;
            at = std::strchr(at, '\n') + 1;
        }
        held += last_place != 1'000'000 ? 1 : 0;
        int show_late = 0;
        int playing = 0;
        ASSERT_EQ(std::sscanf(at, "go\nlate %d with %d\n", &show_late, &playing), 2)
            << visitor.heard;
        frames += frames_per_show;
        late += show_late;
        most = std::max(most, playing);
        ::close(visitor.fd);
    }
    std::printf("[ figures  ] %d of %d visitors held in line; at most %d shows at once on a "
                "machine with room for %d; %d of %d frames late (%.1f %%)\n",
                held, visitor_count, most, room, late, frames, 100.0 * late / frames);
    // Four times the room came: most waited, every one was served in turn.
    EXPECT_GE(held, visitor_count / 2);
    // No show ever played on a machine past its room, where every frame is
    // late: the shows kept the rhythm the machine allows (all at once,
    // every frame would have been late).
    EXPECT_LE(most, room);
    EXPECT_LE(late, frames / 5);
}

} // namespace

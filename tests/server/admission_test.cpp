// The waiting line: what a newcomer is told, in which order visitors get
// their turn, and when the shows in progress count as late.
#include "server/admission.h"
#include "server/listener.h"
#include "server/session_record.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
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

} // namespace

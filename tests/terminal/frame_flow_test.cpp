// Frames on a modelled link: a sender drawing a frame at every retrace,
// dropping those the flow holds back, against links of every kind. What
// matters is how far the terminal falls behind the show, and how many frames
// a link that can carry them gets.
#include "terminal/frame_flow.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <ostream>

namespace terminal {
namespace {

using namespace std::chrono_literals;

struct Link {
    double bytes_per_second;
    Nanos there; // one way, to the terminal
    Nanos back;  // its answer's way back
};

struct Outcome {
    int frames_sent = 0;
    Nanos last_frame_lag{0}; // from the last frame drawn to its arrival
};

// A show of `frames` frames of `bytes` each, one per 14.3 ms retrace, after
// a prank of small frames that lets the flow learn the link.
Outcome play(const Link& link, int frames, std::size_t bytes) {
    FrameFlow flow;
    Outcome outcome;
    Nanos link_free{0};
    std::deque<Nanos> answers; // when each answer reaches the show
    Nanos last_arrival{0};
    const auto transmit = [&](std::size_t n, Nanos now) {
        const Nanos start = std::max(now, link_free);
        const auto on_link = std::chrono::duration_cast<Nanos>(
            std::chrono::duration<double>(static_cast<double>(n) / link.bytes_per_second));
        link_free = start + on_link;
        last_arrival = link_free + link.there;
        answers.push_back(last_arrival + link.back);
    };
    const auto take_answers = [&](Nanos now) {
        while (!answers.empty() && answers.front() <= now) {
            flow.answered(answers.front());
            answers.pop_front();
        }
    };
    Nanos now{0};
    const Nanos retrace = 14'270us;
    // The prank: a piece every 75 ms, a few bytes each.
    for (int piece = 0; piece < 20; ++piece) {
        take_answers(now);
        if (flow.may_send(now)) {
            flow.sent(piece == 0 ? 90 : 12, now);
            transmit((piece == 0 ? 90 : 12) + FrameFlow::question.size(), now);
        }
        now += 75ms;
    }
    for (int frame = 0; frame < frames; ++frame) {
        take_answers(now);
        if (flow.may_send(now)) {
            flow.sent(bytes, now);
            transmit(bytes + FrameFlow::question.size(), now);
            ++outcome.frames_sent;
        }
        now += retrace;
    }
    // The frame that shows the end goes out as soon as the flow lets it.
    while (!flow.may_send(now)) {
        now += retrace;
        take_answers(now);
    }
    transmit(bytes, now);
    outcome.last_frame_lag = last_arrival - (retrace * frames + 75ms * 20);
    return outcome;
}

struct LinkCase {
    const char* name;
    Link link;
    int least_frames_sent; // of 64
    Nanos most_lag;
    friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class FlowOnALink : public testing::TestWithParam<LinkCase> {};

TEST_P(FlowOnALink, KeepsTheTerminalCloseToTheShow) {
    const LinkCase& c = GetParam();
    const Outcome outcome = play(c.link, 64, 290);
    EXPECT_GE(outcome.frames_sent, c.least_frames_sent);
    RecordProperty("frames_sent", outcome.frames_sent);
    EXPECT_LE(outcome.last_frame_lag, c.most_lag)
        << std::chrono::duration_cast<std::chrono::milliseconds>(outcome.last_frame_lag).count()
        << " ms behind";
}

INSTANTIATE_TEST_SUITE_P(
    Links, FlowOnALink,
    testing::Values(
        // A local terminal takes every frame at once.
        LinkCase{"local", {50e6, 50us, 50us}, 64, 20ms},
        // 2 KB/s: most frames are dropped, and the end arrives within half a second.
        LinkCase{"two_kilobytes_a_second", {2048, 1ms, 1ms}, 1, 500ms},
        // A fast link whose answers come back a second late: frames keep
        // going out, as the link carries them.
        LinkCase{"answers_a_second_late", {1e6, 5ms, 1s}, 40, 150ms},
        LinkCase{"ssh_across_the_world", {200e3, 150ms, 150ms}, 50, 400ms}),
    [](const testing::TestParamInfo<LinkCase>& param_info) { return param_info.param.name; });

TEST(FrameFlow, AQuestionNeverAnsweredHoldsNothingBackForLong) {
    FrameFlow flow;
    const Nanos now{0};
    int frames = 0;
    while (flow.may_send(now)) {
        flow.sent(1000, now);
        ++frames;
    }
    // Nothing answered yet: the window is the largest, 16 KB, full after 17
    // frames of 1,004 bytes (each with its 4-byte question).
    EXPECT_EQ(frames, 17);
    EXPECT_FALSE(flow.may_send(now + 1s));
    EXPECT_TRUE(flow.awaiting(now + 1s));
    // The first question is taken as lost once the link would have carried
    // its frame (1,004 bytes at the 16 KB/s assumed: 61.3 ms) and 2 s more
    // for the answer: then the frames on their way no longer count.
    EXPECT_FALSE(flow.may_send(now + 2061ms));
    EXPECT_TRUE(flow.awaiting(now + 2061ms));
    EXPECT_TRUE(flow.may_send(now + 2062ms));
    EXPECT_FALSE(flow.awaiting(now + 2062ms));
}

TEST(FrameFlow, AWindowFilledToItsSizeTakesNoMore) {
    FrameFlow flow;
    const Nanos now{0};
    // Four frames of 4,092 bytes and their questions: the 16 KB window
    // exactly.
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(flow.may_send(now)) << "frame " << frame;
        flow.sent(4092, now);
    }
    EXPECT_EQ(flow.on_the_way(), 16384u);
    EXPECT_FALSE(flow.may_send(now));
}

TEST(FrameFlow, ATerminalThatAnswersNothingIsNotAsked) {
    FrameFlow flow;
    flow.stop_asking();
    for (int i = 0; i < 1000; ++i) {
        flow.sent(1000, Nanos{0});
    }
    EXPECT_TRUE(flow.may_send(Nanos{0}));
}

} // namespace
} // namespace terminal

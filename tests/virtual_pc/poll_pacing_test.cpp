// When the pacers rest the host while the program polls: after polls in a
// row only, short of the retrace's edge by as much as the host wakes late,
// right up to the timer pin's edge, and a quantum at a time on a running
// count.
#include "virtual_pc/display_timing.h"
#include "virtual_pc/pit.h"
#include "virtual_pc/poll_pacing.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vpc::Nanos;

constexpr std::uint16_t status = vpc::DisplayTiming::input_status_port;
constexpr std::uint16_t timer = vpc::Pit::channel0_port;

struct Poll {
    std::uint16_t port;
    Nanos now;
    Nanos steady_until;
};

struct PacingCase {
    const char* name;
    Nanos wake_lateness;
    std::vector<Poll> polls;
    // What the last poll asks for.
    std::optional<Nanos> rest;
    // Polls before it that ask for a rest.
    int rests_before = 0;
};

class Pacing : public testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, RestsWhereTheWaitAllows) {
    vpc::PollPacing pacing(GetParam().wake_lateness);
    std::optional<Nanos> rest;
    int rests = 0;
    for (const Poll& poll : GetParam().polls) {
        if (rest) {
            ++rests;
            pacing.rested_until(*rest);
        }
        rest = pacing.rest_after(poll.port, poll.now, poll.steady_until);
    }
    EXPECT_EQ(rest, GetParam().rest);
    EXPECT_EQ(rests, GetParam().rests_before);
}

std::vector<Poll> repeated(int count, Poll poll, Nanos apart = 0ns) {
    std::vector<Poll> polls;
    for (int i = 0; i < count; ++i) {
        polls.push_back({poll.port, poll.now + i * apart, poll.steady_until});
    }
    return polls;
}

INSTANTIATE_TEST_SUITE_P(
    Policy, Pacing,
    testing::Values(
        PacingCase{"seven_polls_spin", 50us, repeated(7, {status, 1ms, 10ms}), std::nullopt},
        PacingCase{"the_eighth_rests_short_of_the_retrace", 50us, repeated(8, {status, 1ms, 10ms}),
                   10ms - 50us},
        PacingCase{"on_time_wakes_rest_to_the_retrace", 0ns, repeated(8, {status, 1ms, 10ms}),
                   10ms},
        PacingCase{"the_timer_pin_rests_to_its_edge", 50us, repeated(8, {timer, 1ms, 10ms}), 10ms},
        PacingCase{"too_near_the_edge_spins", 50us, repeated(8, {status, 1ms, 1ms + 140us}),
                   std::nullopt},
        PacingCase{"on_time_wakes_rest_however_near", 0ns, repeated(8, {status, 1ms, 1ms + 1us}),
                   1ms + 1us},
        PacingCase{"a_running_count_rests_a_quantum", 50us, repeated(8, {timer, 2ms, 2ms}),
                   2ms + vpc::PollPacing::timer_quantum},
        // Polls further apart than the tight gap are not in a row.
        PacingCase{"polls_between_work_never_rest", 50us, repeated(20, {status, 1ms, 100ms}, 30us),
                   std::nullopt},
        PacingCase{"polls_in_a_row_rest", 50us, repeated(8, {status, 1ms, 100ms}, 15us),
                   100ms - 50us}),
    [](const testing::TestParamInfo<PacingCase>& row) { return row.param.name; });

} // namespace

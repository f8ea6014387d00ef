// The one pacer on a host of simulated time: the host's clock moves only as
// it rests, each rest ending on time, and keys come at host times of the
// test's choosing. The machine runs ahead through what is not seen, every
// frame that changes something is shown at its moment, keys reach the
// program within the horizon, and a recorded stream of frames drives every
// viewer as the live machine does.
#include "browser/screen_text.h"
#include "monitor/monitor.h"
#include "show/show.h"
#include "support/event_recorder.h"
#include "support/simulated_pc.h"
#include "terminal/capabilities.h"
#include "vga_picture/picture.h"
#include "virtual_pc/ahead_pacer.h"
#include "virtual_pc/machine.h"
#include "virtual_pc/paced_clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vpc::Nanos;

bool same_screen(const vpc::Frame& a, const vpc::Frame& b) {
    return a.page == b.page && a.colours == b.colours && a.cursor_row == b.cursor_row &&
           a.cursor_column == b.cursor_column && a.cursor_shape == b.cursor_shape &&
           a.blink_enabled == b.blink_enabled && a.line_graphics == b.line_graphics;
}

struct Typed {
    Nanos at; // the host's time
    vpc::Keystroke key;
};

// A host whose viewer shows a frame when its screen differs from the last
// one shown (as the terminal monitor does: it draws no blinks).
class SimulatedHost final : public vpc::PaceHost {
  public:
    explicit SimulatedHost(std::vector<Typed> keys) : keys_(std::move(keys)) {}

    void bind(vpc::Machine& machine) { machine_ = &machine; }
    Nanos now() const { return now_; }
    int rests() const { return rests_; }
    // For each key typed: how much later on the machine's clock it went
    // into the keyboard than the host had it.
    const std::vector<Nanos>& key_lateness() const { return lateness_; }
    Nanos furthest_ahead() const { return furthest_ahead_; }

    bool rest(Nanos until) override {
        ++rests_;
        note_ahead();
        if (next_key_by(until)) {
            now_ = std::max(now_, keys_.front().at);
            type_due();
            return false;
        }
        now_ = std::max(now_, until);
        return true;
    }
    void await_key(std::optional<Nanos> until) override {
        ++rests_;
        note_ahead();
        if (!keys_.empty() && (!until || keys_.front().at <= *until)) {
            now_ = std::max(now_, keys_.front().at);
            type_due();
        } else if (until) {
            now_ = std::max(now_, *until);
        } else {
            machine_->end_program(-1); // a key nobody will type
        }
    }
    std::optional<Nanos> next_change(Nanos) override {
        if (!shown_ || !same_screen(machine_->frame(machine_->last_frame()), *shown_)) {
            return machine_->next_retrace();
        }
        return std::nullopt;
    }
    void look() override {
        note_ahead();
        type_due();
    }

    // The viewer: whether `frame` shows something new.
    bool shows(const vpc::Frame& frame) {
        if (shown_ && same_screen(frame, *shown_)) {
            return false;
        }
        shown_ = frame;
        return true;
    }

  private:
    bool next_key_by(Nanos until) const { return !keys_.empty() && keys_.front().at < until; }
    void type_due() {
        while (!keys_.empty() && keys_.front().at <= now_) {
            // A key pressed while the machine's time is behind the host's
            // is there as the machine catches up, at the host's time.
            machine_->keyboard().press(keys_.front().key, machine_->now());
            lateness_.push_back(std::max(Nanos{0}, machine_->now() - keys_.front().at));
            keys_.erase(keys_.begin());
        }
    }
    void note_ahead() { furthest_ahead_ = std::max(furthest_ahead_, machine_->now() - now_); }

    vpc::Machine* machine_ = nullptr;
    std::vector<Typed> keys_;
    std::optional<vpc::Frame> shown_;
    std::vector<Nanos> lateness_;
    Nanos now_{0};
    Nanos furthest_ahead_{0};
    int rests_ = 0;
};

struct Shown {
    vpc::Frame frame;
    Nanos host_time;
    int rests; // the host's rests so far
};

// The show on the pacer with `how_far` as its horizon.
struct PacedShow {
    PacedShow(std::vector<Typed> keys, Nanos how_far = vpc::AheadPacer::horizon)
        : host(std::move(keys)), clock([this] { return host.now(); }), machine(clock),
          pacer(machine, clock, host, how_far) {
        host.bind(machine);
        machine.dos().set_local_time_at_power_on(1'766'000'000);
        machine.set_pacer(&pacer);
        machine.attach(&recorder);
        machine.on_frame([this](const vpc::Frame& frame) {
            every_frame.push_back(frame);
            if (host.shows(frame)) {
                shown.push_back({frame, host.now(), host.rests()});
            }
            if (each_frame) {
                each_frame(frame);
            }
        });
    }

    vpc::RunResult run() { return machine.run(program_main); }
    std::optional<Nanos> key_read_at() const {
        for (const testing_pc::RecordedEvent& e : recorder.events()) {
            if (e.kind == vpc::Event::Kind::dos_read_key) {
                return e.at;
            }
        }
        return std::nullopt;
    }

    SimulatedHost host;
    vpc::PacedClock clock;
    vpc::Machine machine;
    vpc::AheadPacer pacer;
    testing_pc::EventRecorder recorder;
    std::vector<vpc::Frame> every_frame;
    std::vector<Shown> shown;
    std::function<void(const vpc::Frame&)> each_frame;
};

// The title waits for its key from about 4.2 s.
const std::vector<Typed> key_at_title = {{6s, vpc::keys::character('x')}};

TEST(AheadPacer, RunsAheadThroughWhatIsNotSeenAndShowsEveryChangeAtItsMoment) {
    PacedShow paced(key_at_title);
    ASSERT_EQ(paced.run().exit_status, 0);
    // The baseline: the same show paced frame by frame, never ahead.
    PacedShow stepped(key_at_title, Nanos{0});
    ASSERT_EQ(stepped.run().exit_status, 0);

    // Every frame that changes something is shown when its retrace begins.
    ASSERT_GT(paced.shown.size(), 80u);
    for (const Shown& s : paced.shown) {
        EXPECT_EQ(s.host_time, s.frame.time) << "frame " << s.frame.number;
    }
    // The same pictures at the same frames as the show that never ran ahead.
    ASSERT_EQ(paced.shown.size(), stepped.shown.size());
    for (std::size_t i = 0; i < paced.shown.size(); ++i) {
        EXPECT_EQ(paced.shown[i].frame.number, stepped.shown[i].frame.number) << i;
        EXPECT_TRUE(same_screen(paced.shown[i].frame, stepped.shown[i].frame)) << i;
    }
    // Through the pauses (1.5 s, the retraction's, the blank stretch after
    // the fade's last visible pass) the host slept once a horizon at most.
    EXPECT_LT(paced.host.rests(), stepped.host.rests() / 2);
    EXPECT_LE(paced.host.furthest_ahead(), vpc::AheadPacer::horizon);
    EXPECT_GT(paced.host.furthest_ahead(), 10ms);
}

// The error stands still for 1.5 s: the host sleeps through it a horizon at
// a time, and the retraction's first piece comes at its moment.
TEST(AheadPacer, AStretchWhereNothingChangesCostsARestAHorizon) {
    PacedShow paced(key_at_title);
    ASSERT_EQ(paced.run().exit_status, 0);
    const auto pause = std::adjacent_find(
        paced.shown.begin(), paced.shown.end(),
        [](const Shown& a, const Shown& b) { return b.host_time - a.host_time > 1400ms; });
    ASSERT_NE(pause, paced.shown.end());
    const Shown& before = *pause;
    const Shown& after = *std::next(pause);
    EXPECT_NEAR(testing_pc::ms(after.host_time - before.host_time), 1500.0, 15.0);
    const int rests = after.rests - before.rests;
    EXPECT_GE(rests, 1500 / 55);
    EXPECT_LE(rests, 1500 / 50 + 2);
}

struct KeyCase {
    const char* name;
    Nanos typed_at;
};

class KeysWhileAhead : public testing::TestWithParam<KeyCase> {};

// Ctrl-C typed while the machine runs ahead through the error's pause goes
// into the keyboard within the horizon, and DOS ends the show at its next
// console write.
TEST_P(KeysWhileAhead, ReachTheMachineWithinTheHorizon) {
    PacedShow paced({{GetParam().typed_at, vpc::keys::ctrl_c}});
    const vpc::RunResult result = paced.run();
    EXPECT_EQ(result.exit_status, vpc::Dos::break_exit_status);
    ASSERT_EQ(paced.host.key_lateness().size(), 1u);
    EXPECT_LE(paced.host.key_lateness()[0], vpc::AheadPacer::horizon);
}

INSTANTIATE_TEST_SUITE_P(InThePause, KeysWhileAhead,
                         testing::Values(KeyCase{"early", 230ms}, KeyCase{"middle", 777ms},
                                         KeyCase{"late", 1234ms},
                                         KeyCase{"in_the_retraction", 1900ms}),
                         [](const testing::TestParamInfo<KeyCase>& key) {
                             return std::string(key.param.name);
                         });

TEST(AheadPacer, AKeyTheProgramWaitsForReachesItWithinARetrace) {
    for (const Nanos typed : {Nanos{5s}, Nanos{5s + 7ms}, Nanos{6s + 13ms}}) {
        PacedShow paced({{typed, vpc::keys::character('x')}});
        ASSERT_EQ(paced.run().exit_status, 0);
        const std::optional<Nanos> read = paced.key_read_at();
        ASSERT_TRUE(read);
        EXPECT_GE(*read, typed);
        EXPECT_LE(*read - typed,
                  vpc::DisplayTiming::retrace_start(1) - vpc::DisplayTiming::retrace_start(0));
    }
}

// A frame stream recorded from one show: the VGA picture, the words read out
// and the terminal monitor come out of it as they did from the live machine.
TEST(FrameStream, DrivesEveryViewerAsTheLiveMachineDoes) {
    terminal::TerminalEnvironment environment;
    environment.term = "xterm-256color";
    PacedShow paced(key_at_title);
    vga_picture::Picture live_picture;
    browser::ScreenText live_text;
    monitor::Monitor live_monitor(environment, 80, 24);
    std::vector<std::vector<std::uint8_t>> pictures;
    std::vector<std::string> words;
    std::string live_bytes;
    bool started = false;
    paced.each_frame = [&](const vpc::Frame& frame) {
        const vpc::Frame now = paced.machine.frame(frame.number);
        live_picture.draw(now);
        pictures.emplace_back(live_picture.rgba().begin(), live_picture.rgba().end());
        for (std::string& w : live_text.at_frame(now)) {
            words.push_back(std::move(w));
        }
        if (!started) {
            started = true;
            live_bytes += live_monitor.start(now, frame.time);
        }
        live_bytes += live_monitor.show(now, frame.time);
    };
    ASSERT_EQ(paced.run().exit_status, 0);

    vga_picture::Picture picture;
    browser::ScreenText text;
    monitor::Monitor replayed(environment, 80, 24);
    std::vector<std::string> replayed_words;
    std::string bytes = replayed.start(paced.every_frame.front(), paced.every_frame.front().time);
    ASSERT_EQ(paced.every_frame.size(), pictures.size());
    std::size_t different = 0;
    for (std::size_t i = 0; i < paced.every_frame.size(); ++i) {
        const vpc::Frame& frame = paced.every_frame[i];
        picture.draw(frame);
        if (!std::equal(pictures[i].begin(), pictures[i].end(), picture.rgba().begin())) {
            ++different;
        }
        for (std::string& w : text.at_frame(frame)) {
            replayed_words.push_back(std::move(w));
        }
        bytes += replayed.show(frame, frame.time);
    }
    EXPECT_EQ(different, 0u);
    EXPECT_EQ(replayed_words, words);
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(bytes, live_bytes);
    EXPECT_GT(bytes.size(), 1000u);
}

} // namespace

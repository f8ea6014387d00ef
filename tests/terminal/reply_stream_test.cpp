// Streams of replies as terminals send them, with keys typed among them: every
// reply is read whole however the stream is cut, and no byte of one becomes a
// key.
#include "monitor/key_decoder.h"

#include <gtest/gtest.h>

namespace terminal {
namespace {

using namespace monitor;

using namespace std::chrono_literals;

// Decodes streams of replies with keys among them and checks that the way a stream is cut does not
// change the result. Each table row is run whole, cut once at every position with and without a
// pause, and byte by byte. The helper decode feeds the pieces to one decoder on a simulated clock,
// and collect sorts the events into replies and keys. Order is kept within each of the two lists
// but not between them. The timeout tests drive a decoder directly.
struct StreamCase {
    const char* name;
    std::string bytes;
    std::vector<Reply> replies;
    std::string keys; // the characters of the keys typed among them
};

struct Decoded {
    std::vector<Reply> replies;
    std::string keys;
};

void collect(std::vector<InputEvent>& events, Decoded& out) {
    for (const InputEvent& e : events) {
        if (const auto* key = std::get_if<vpc::Keystroke>(&e)) {
            out.keys += static_cast<char>(key->character);
        } else {
            // std::get throws if the event holds neither a keystroke nor a reply, so an unexpected
            // kind fails the test.
            out.replies.push_back(std::get<Reply>(e));
        }
    }
    // The caller uses the same vector for the next piece; left filled, its events would be counted
    // twice.
    events.clear();
}

// The stream in pieces cut at `cuts`, each piece `pause` after the last,
// while the replies are still outstanding.
Decoded decode(const std::string& bytes, const std::vector<std::size_t>& cuts, Nanos pause) {
    InputDecoder decoder;
    decoder.set_cursor_report_expected(true);
    // Replies stay expected for the whole run, so an ESC at the end of a piece gets the longer
    // wait before it counts as a key.
    decoder.set_replies_expected_until(Nanos::max());
    std::vector<InputEvent> events;
    Decoded out;
    Nanos now{0};
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    // The end of the stream closes the last piece, so an empty `cuts` feeds everything at once.
    // Cuts must ascend and stay within the stream, or `to - from` would wrap round.
    ends.push_back(bytes.size());
    for (const std::size_t to : ends) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + from;
        // Time is settled before the new bytes go in, so that anything already timed out is not
        // joined to them.
        decoder.expire(now, events);
        decoder.feed(std::span(data, to - from), now, events);
        collect(events, out);
        from = to;
        now += pause;
    }
    // There is no deadline when nothing is held back. Otherwise the clock jumps to it, which
    // completes a reply whose final bare ESC was still waiting for a possible backslash.
    if (const std::optional<Nanos> due = decoder.deadline()) {
        decoder.expire(*due, events);
    }
    collect(events, out);
    return out;
}

// Each reply ends in a bare ESC, so at the join the decoder meets ESC ESC ]: the first ends one
// reply and the second starts the next.
const std::string urxvt_colours = "\x1b]4;0;rgb:0000/0000/0000\x1b"
                                  "\x1b]4;1;rgb:cdcd/0000/0000\x1b";

class ReplyStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(ReplyStreams, ReadWhole) {
    const StreamCase& c = GetParam();
    const Decoded got = decode(c.bytes, {}, 0ms);
    EXPECT_EQ(got.replies, c.replies);
    EXPECT_EQ(got.keys, c.keys);
}

TEST_P(ReplyStreams, CutAnywhereIntoTwoReads) {
    const StreamCase& c = GetParam();
    // Without a pause only the split itself is tested; with 120 ms, an ESC held over the gap must
    // not become a key.
    for (const Nanos pause : {Nanos(0ms), Nanos(120ms)}) {
        // From 1 to size - 1, so neither piece is empty.
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
            const Decoded got = decode(c.bytes, {cut}, pause);
            EXPECT_EQ(got.replies, c.replies) << "cut at " << cut << ", " << pause.count() << " ns";
            EXPECT_EQ(got.keys, c.keys) << "cut at " << cut << ", " << pause.count() << " ns";
        }
    }
}

TEST_P(ReplyStreams, ByteByByte) {
    const StreamCase& c = GetParam();
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
        cuts.push_back(cut);
    }
    // `expire` runs before every byte, so each sequence is interrupted at all its inner positions
    // in one pass.
    const Decoded got = decode(c.bytes, cuts, 1ms);
    EXPECT_EQ(got.replies, c.replies);
    EXPECT_EQ(got.keys, c.keys);
}

// In the row with a key right after a bare ESC, the ESC ends the colour reply and x stays a plain
// key, not a key with Alt. In "1cc" and "2cq" the first c ends the reply and the next character is
// typed. The garbage row expects no replies, and none of their bytes among the keys.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyStreams,
    testing::Values(
        StreamCase{"xterm_batch",
                   "\x1b[2;1R\x1b]10;rgb:0000/0000/0000\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x07"
                   "\x1bP>|XTerm(379)\x1b\\\x1b[>41;379;0c\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",
                   {CursorPositionReply{2, 1},
                    ColourReply{ColourReply::foreground, {0, 0, 0}, StringEnd::st},
                    ColourReply{ColourReply::background, {0xFFFF, 0xFFFF, 0xFFFF}, StringEnd::bel},
                    VersionReply{"XTerm(379)"}, SecondaryAttributesReply{41, 379, 0},
                    PrimaryAttributesReply{}},
                   ""},
        StreamCase{"bare_escape_endings_then_the_sentinel",
                   urxvt_colours + "\x1b[?1;2c",
                   {ColourReply{0, {0, 0, 0}, StringEnd::bare_escape},
                    ColourReply{1, {0xCDCD, 0, 0}, StringEnd::bare_escape},
                    PrimaryAttributesReply{}},
                   ""},
        StreamCase{"bare_escape_ending_last_of_all",
                   urxvt_colours,
                   {ColourReply{0, {0, 0, 0}, StringEnd::bare_escape},
                    ColourReply{1, {0xCDCD, 0, 0}, StringEnd::bare_escape}},
                   ""},
        StreamCase{"key_typed_right_after_a_bare_escape_ending",
                   "\x1b]4;1;rgb:cdcd/0000/0000\x1bx",
                   {ColourReply{1, {0xCDCD, 0, 0}, StringEnd::bare_escape}},
                   "x"},
        StreamCase{
            "keys_before_between_and_after",
            "a\x1b]4;1;rgb:cdcd/0000/0000\x1b\\b\x1b[>0;10;1cc",
            {ColourReply{1, {0xCDCD, 0, 0}, StringEnd::st}, SecondaryAttributesReply{0, 10, 1}},
            "abc"},
        StreamCase{"late_replies_after_the_sentinel_and_keys",
                   "\x1b[?1;2cq\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[3;4Rw",
                   {PrimaryAttributesReply{},
                    ColourReply{ColourReply::background, {0xFFFF, 0xFFFF, 0xFFFF}, StringEnd::st},
                    CursorPositionReply{3, 4}},
                   "qw"},
        StreamCase{"garbage_reply_is_dropped_whole",
                   "\x1b]11;rgb:zz/yy/xx\x1b\\\x1bP0$r\x1b\\\x1b[?25;7$yk",
                   {},
                   "k"}),
    [](const testing::TestParamInfo<StreamCase>& param_info) { return param_info.param.name; });

TEST(ReplyTimeouts, AStringNeverEndedIsDroppedAndTheKeysAfterItCount) {
    InputDecoder decoder;
    std::vector<InputEvent> events;
    Decoded out;
    const std::string cut_off = "\x1b]11;rgb:0000/00";
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(cut_off.data()), cut_off.size()),
                 Nanos(0), events);
    const std::uint8_t key = 'k';
    // `expire` is not called here, so feed itself must notice from its time that the string has
    // run out; otherwise k would be swallowed as more of the colour text.
    decoder.feed(std::span(&key, 1), InputTokenizer::string_timeout + 1ms, events);
    collect(events, out);
    EXPECT_TRUE(out.replies.empty());
    EXPECT_EQ(out.keys, "k");
}

TEST(ReplyTimeouts, AnEscapeKeyWaitsLongerOnlyWhileRepliesMayCome) {
    const std::uint8_t esc = 0x1B;
    for (const bool outstanding : {false, true}) {
        InputDecoder decoder;
        // The ESC comes at time 0, which is inside a window open until 1 ms but not inside one
        // that ends at 0.
        decoder.set_replies_expected_until(outstanding ? Nanos(1ms) : Nanos(0));
        std::vector<InputEvent> events;
        decoder.feed(std::span(&esc, 1), Nanos(0), events);
        // Must hold before the deadline is dereferenced: a lone ESC may begin a sequence, so it is
        // held and not reported at once.
        ASSERT_TRUE(decoder.deadline());
        EXPECT_EQ(*decoder.deadline(), outstanding ? InputTokenizer::reply_escape_timeout
                                                   : InputTokenizer::escape_timeout);
        // Reaching the deadline exactly is enough to turn the held ESC into one Escape key.
        decoder.expire(*decoder.deadline(), events);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<vpc::Keystroke>(events[0]), vpc::keys::escape);
    }
}

} // namespace
} // namespace terminal

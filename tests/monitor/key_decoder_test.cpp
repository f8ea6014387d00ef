// Bytes a terminal sends for keys, and the PC keystrokes they must become.
#include "monitor/key_decoder.h"

#include <gtest/gtest.h>
#include <ostream>

namespace terminal {
namespace {

using namespace monitor;

using namespace std::chrono_literals;
using vpc::Keystroke;

// Feeds the bytes a terminal would send into an InputDecoder and compares the keystrokes that come
// out with the expected character and scan code pairs. The table of cases goes through decode,
// which hands over a whole string at time zero and then lets the escape timeout pass. The
// KeyTimeout tests drive a decoder by hand instead, to place the bytes before and after that
// timeout. Time is an argument of every call, so the tests pick the moments themselves and never
// sleep.
struct KeyCase {
    const char* name;
    std::string bytes;
    std::vector<Keystroke> keys;
    friend void PrintTo(const KeyCase& c, std::ostream* os) {
        *os << c.name << ' ' << testing::PrintToString(c.bytes);
    }
};

// With then_wait the result includes keys that only the timeout settles: a lone Esc gives no event
// from feed and comes out of expire.
std::vector<Keystroke> decode(const std::string& bytes, bool then_wait) {
    InputDecoder decoder;
    std::vector<InputEvent> events;
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 Nanos(0), events);
    if (then_wait) {
        // The time is exactly the timeout after the feed, so a wait that has just been reached
        // must already count as over.
        decoder.expire(Nanos(0) + InputTokenizer::escape_timeout, events);
    }
    std::vector<Keystroke> keys;
    for (const InputEvent& e : events) {
        // Other kinds of event are skipped, so a table row with no expected keys shows that no
        // keystroke came out, not that there was no event at all.
        if (const auto* key = std::get_if<Keystroke>(&e)) {
            keys.push_back(*key);
        }
    }
    return keys;
}

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, BecomeThePcKeystrokes) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(decode(c.bytes, true), c.keys);
}

// A key that types no character has character 0 and is told apart by its scan code alone, as
// Ctrl+Left is {0, 0x73}.
constexpr Keystroke ext(std::uint8_t scan) { return {0, scan}; }

// Near neighbours are here on purpose: Esc and x make one Alt key but Esc and ! make two keys, and
// ESC [1;2R is Shift+F3 while ESC [12;40R is a cursor position and gives nothing. The literal of
// alt_1 is in two pieces because "\x1b1" would be read as one longer hex escape. Row names become
// test names, so they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    testing::Values(
        KeyCase{"letter", "a", {{'a', 0x1E}}}, KeyCase{"capital", "Q", {{'Q', 0x10}}},
        KeyCase{"digit", "7", {{'7', 0x08}}}, KeyCase{"enter", "\r", {vpc::keys::enter}},
        KeyCase{"delete_is_backspace", "\x7f", {vpc::keys::backspace}},
        KeyCase{"ctrl_h_is_backspace", "\x08", {vpc::keys::backspace}},
        KeyCase{"tab", "\t", {vpc::keys::tab}}, KeyCase{"ctrl_c", "\x03", {vpc::keys::ctrl_c}},
        KeyCase{"ctrl_z", "\x1a", {{0x1A, 0x2C}}},
        KeyCase{"escape_alone", "\x1b", {vpc::keys::escape}},
        KeyCase{"two_escapes", "\x1b\x1b", {vpc::keys::escape, vpc::keys::escape}},
        KeyCase{"up", "\x1b[A", {vpc::keys::up}}, KeyCase{"down_ss3", "\x1bOB", {vpc::keys::down}},
        KeyCase{"right", "\x1b[C", {vpc::keys::right}},
        KeyCase{"left", "\x1b[D", {vpc::keys::left}},
        KeyCase{"ctrl_left", "\x1b[1;5D", {ext(0x73)}}, KeyCase{"alt_up", "\x1b[1;3A", {ext(0x98)}},
        KeyCase{"shift_up_is_up", "\x1b[1;2A", {vpc::keys::up}},
        KeyCase{"home", "\x1b[H", {ext(0x47)}}, KeyCase{"end_tilde", "\x1b[4~", {ext(0x4F)}},
        KeyCase{"insert", "\x1b[2~", {ext(0x52)}}, KeyCase{"delete", "\x1b[3~", {ext(0x53)}},
        KeyCase{"page_up", "\x1b[5~", {ext(0x49)}}, KeyCase{"page_down", "\x1b[6~", {ext(0x51)}},
        KeyCase{"f1", "\x1bOP", {vpc::keys::f1}}, KeyCase{"f5", "\x1b[15~", {ext(0x3F)}},
        KeyCase{"f10", "\x1b[21~", {ext(0x44)}}, KeyCase{"f12", "\x1b[24~", {ext(0x86)}},
        KeyCase{"shift_f3", "\x1b[1;2R", {ext(0x56)}},
        KeyCase{"ctrl_f5", "\x1b[15;5~", {ext(0x62)}}, KeyCase{"linux_f2", "\x1b[[B", {ext(0x3C)}},
        KeyCase{"shift_tab", "\x1b[Z", {ext(0x0F)}}, KeyCase{"alt_x", "\x1bx", {ext(0x2D)}},
        KeyCase{"alt_1",
                "\x1b"
                "1",
                {ext(0x78)}},
        KeyCase{"alt_bracket_by_timeout", "\x1b[", {ext(0x1A)}},
        KeyCase{"alt_o_by_timeout", "\x1bO", {ext(0x18)}},
        KeyCase{"escape_then_symbol", "\x1b!", {vpc::keys::escape, {'!', 0}}},
        KeyCase{"utf8_e_acute", "\xc3\xa9", {{0x82, 0}}},
        KeyCase{"utf8_shade", "\xe2\x96\x91", {{0xB0, 0}}},
        KeyCase{"utf8_not_in_cp437", "\xe2\x82\xac", {}},
        KeyCase{"stray_continuation", "\x80z", {{'z', 0x2C}}},
        KeyCase{"paste_markers_dropped", "\x1b[200~a\x1b[201~", {{'a', 0x1E}}},
        KeyCase{"focus_event_dropped", "\x1b[I", {}},
        KeyCase{"late_reply_dropped", "\x1b]11;rgb:0000/0000/0000\x1b\\k", {{'k', 0x25}}},
        KeyCase{"late_position_dropped", "\x1b[12;40R", {}},
        KeyCase{"overlong_sequence_dropped", "\x1b[" + std::string(200, '1') + "~b", {{'b', 0x30}}},
        KeyCase{"control_breaks_a_sequence", "\x1b[1\r", {vpc::keys::enter}},
        KeyCase{"keypad_enter", "\x1bOM", {vpc::keys::enter}}),
    [](const testing::TestParamInfo<KeyCase>& param_info) { return param_info.param.name; });

TEST(KeyTimeout, EscapeWaitsForWhatFollowsAndNoLonger) {
    InputDecoder decoder;
    std::vector<InputEvent> events;
    const std::uint8_t esc = 0x1B;
    decoder.feed(std::span(&esc, 1), Nanos(0), events);
    EXPECT_TRUE(events.empty());
    // Stops the test here if no deadline is set, as the next call dereferences it.
    ASSERT_TRUE(decoder.deadline());
    // One millisecond early, the Esc must still be held back.
    decoder.expire(*decoder.deadline() - 1ms, events);
    EXPECT_TRUE(events.empty());
    // The rest of a sequence in time: one key.
    const std::string rest = "[B";
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()),
                 Nanos(10ms), events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Keystroke>(events[0]), vpc::keys::down);
    // Drops the Down key, so that the count of two below covers the second half alone.
    events.clear();
    // A letter after the timeout is Esc and then the letter, not Alt.
    decoder.feed(std::span(&esc, 1), Nanos(20ms), events);
    const std::uint8_t letter = 'a';
    // No expire comes in between: feed itself must see that the Esc has run out and put it out
    // before the letter.
    decoder.feed(std::span(&letter, 1), Nanos(20ms) + InputTokenizer::escape_timeout + 1ms, events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<Keystroke>(events[0]), vpc::keys::escape);
    EXPECT_EQ(std::get<Keystroke>(events[1]), (Keystroke{'a', 0x1E}));
}

// The decoder has to keep "ESC [1;" from one feed to the next. When "5C" follows 5 ms later the
// whole is Ctrl+Right, with no Esc or loose characters before it.
TEST(KeyTimeout, SequenceSplitAcrossReadsIsOneKey) {
    InputDecoder decoder;
    std::vector<InputEvent> events;
    const std::string first = "\x1b[1;";
    const std::string second = "5C";
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()),
                 Nanos(0), events);
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()),
                 Nanos(5ms), events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Keystroke>(events[0]), (Keystroke{0, 0x74}));
}

} // namespace
} // namespace terminal

// The terminal's answers: what is taken, and what is refused.
#include "monitor/key_decoder.h"
#include "terminal/replies.h"

#include <gtest/gtest.h>
#include <ostream>

namespace terminal {
namespace {

using namespace monitor;

// Feeds byte strings to an InputDecoder as a terminal would send them and checks which become
// Reply events. Each row of the table pairs some bytes with the reply they must give, or with none
// when they must be refused. The helper feed gives each string to a new decoder and then lets time
// run out, so that unfinished input is settled too. Two further tests check that colour text
// survives being written and read back, and that keys between replies are kept.
struct ReplyCase {
    const char* name;
    std::string bytes;
    // nullopt demands that no Reply comes out at all; keys that come out are not looked at here.
    std::optional<Reply> reply;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) {
        *os << c.name << ' ' << testing::PrintToString(c.bytes);
    }
};

std::vector<InputEvent> feed(const std::string& bytes) {
    InputDecoder decoder;
    // Terminals send F3 with modifiers as a CSI ending in R too, so the decoder has to be told
    // that a cursor report may come.
    decoder.set_cursor_report_expected(true);
    std::vector<InputEvent> events;
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 Nanos(0), events);
    // A final bare ESC could still be the start of ESC \, and a string without an end could still
    // go on; only the passing of time settles either.
    decoder.expire(InputTokenizer::string_timeout, events);
    return events;
}

class Replies : public testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreParsedDefensively) {
    const ReplyCase& c = GetParam();
    std::optional<Reply> got;
    for (const InputEvent& e : feed(c.bytes)) {
        if (const auto* r = std::get_if<Reply>(&e)) {
            // A later reply replaces an earlier one, so a row with two replies is judged by its
            // last: the colour reply ahead of the secondary attributes is not compared.
            got = *r;
        }
    }
    EXPECT_EQ(got, c.reply);
}

// Colour components of one to four hex digits are scaled to 16 bits: f gives FFFF, 8 gives 8888,
// 80 gives 8080. Secondary attributes that are left out count as 0. Rows and columns start at 1,
// so 0 is refused, as are palette index 300, cursor style 9 and mode state 7. A reply with one bad
// part is refused whole, never taken in part.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    testing::Values(
        ReplyCase{"cursor_position", "\x1b[12;5R", CursorPositionReply{12, 5}},
        ReplyCase{"cursor_position_zero_refused", "\x1b[0;5R", std::nullopt},
        ReplyCase{"cursor_position_huge_refused", "\x1b[123456789;1R", std::nullopt},
        ReplyCase{"primary_attributes", "\x1b[?62;22c", PrimaryAttributesReply{}},
        ReplyCase{"xterm_background", "\x1b]11;rgb:1010/2020/3030\x1b\\",
                  ColourReply{ColourReply::background, {0x1010, 0x2020, 0x3030}}},
        ReplyCase{"bel_terminated", "\x1b]10;rgb:ff/80/00\x07",
                  ColourReply{ColourReply::foreground, {0xFFFF, 0x8080, 0x0000}, StringEnd::bel}},
        // rxvt-unicode ends its colour replies in a bare ESC.
        ReplyCase{"bare_escape_terminated_last", "\x1b]4;1;rgb:cdcd/0000/0000\x1b",
                  ColourReply{1, {0xCDCD, 0x0000, 0x0000}, StringEnd::bare_escape}},
        ReplyCase{"bare_escape_terminated_before_the_next_reply",
                  "\x1b]11;rgb:0000/0000/0000\x1b\x1b[>85;95;0c",
                  SecondaryAttributesReply{85, 95, 0}},
        ReplyCase{"secondary_attributes", "\x1b[>41;379;0c", SecondaryAttributesReply{41, 379, 0}},
        ReplyCase{"secondary_attributes_short", "\x1b[>1c", SecondaryAttributesReply{1, 0, 0}},
        ReplyCase{"secondary_attributes_garbage_refused", "\x1b[>4x;1c", std::nullopt},
        ReplyCase{"version", "\x1bP>|XTerm(379)\x1b\\", VersionReply{"XTerm(379)"}},
        ReplyCase{"version_bel_terminated", "\x1bP>|tmux 3.3a\x07", VersionReply{"tmux 3.3a"}},
        ReplyCase{"version_empty_refused", "\x1bP>|\x1b\\", std::nullopt},
        ReplyCase{"version_with_controls_refused", "\x1bP>|a\tb\x1b\\", std::nullopt},
        ReplyCase{"one_digit_components", "\x1b]4;3;rgb:f/0/8\x1b\\",
                  ColourReply{3, {0xFFFF, 0x0000, 0x8888}}},
        ReplyCase{"hash_form", "\x1b]4;15;#ffffff\x1b\\",
                  ColourReply{15, {0xFFFF, 0xFFFF, 0xFFFF}}},
        ReplyCase{"palette_without_index_refused", "\x1b]4;rgb:1111/2222/3333\x1b\\", std::nullopt},
        ReplyCase{"palette_index_out_of_range", "\x1b]4;300;rgb:1/1/1\x1b\\", std::nullopt},
        ReplyCase{"five_digit_component_refused", "\x1b]11;rgb:11111/0/0\x1b\\", std::nullopt},
        ReplyCase{"missing_component_refused", "\x1b]11;rgb:11/22\x1b\\", std::nullopt},
        ReplyCase{"garbage_in_component_refused", "\x1b]11;rgb:1g/22/33\x1b\\", std::nullopt},
        ReplyCase{"trailing_text_refused", "\x1b]11;rgb:11/22/33;rm -rf\x1b\\", std::nullopt},
        ReplyCase{"named_colour_refused", "\x1b]11;black\x1b\\", std::nullopt},
        ReplyCase{"cut_off_reply_dropped", "\x1b]11;rgb:11/22", std::nullopt},
        ReplyCase{"cursor_style", "\x1bP1$r2 q\x1b\\", CursorStyleReply{2}},
        ReplyCase{"cursor_style_invalid_request", "\x1bP0$r\x1b\\", std::nullopt},
        ReplyCase{"cursor_style_out_of_range", "\x1bP1$r9 q\x1b\\", std::nullopt},
        ReplyCase{"mode_report", "\x1b[?2026;2$y", ModeReply{2026, 2}},
        ReplyCase{"mode_report_bad_state", "\x1b[?25;7$y", std::nullopt}),
    [](const testing::TestParamInfo<ReplyCase>& param_info) { return param_info.param.name; });

TEST(ColourText, WrittenBackAsReadExactly) {
    const Rgb16 colour{0x1234, 0xABCD, 0x0001};
    // The leading zeros matter: short components are scaled on reading, so 0x0001 written as "1"
    // would come back as 0x1111.
    EXPECT_EQ(colour_text(colour), "rgb:1234/abcd/0001");
    EXPECT_EQ(parse_colour_text(colour_text(colour)), colour);
}

TEST(RepliesAndKeys, KeysTypedAmongTheRepliesAreKept) {
    // In the literal, `\\b` is the backslash that ends the colour reply, followed by the key b.
    const std::vector<InputEvent> events = feed("a\x1b[3;1R\x1b]10;rgb:0/0/0\x1b\\b\x1b[?1;2c");
    std::string keys;
    int replies = 0;
    for (const InputEvent& e : events) {
        if (const auto* k = std::get_if<vpc::Keystroke>(&e)) {
            keys += static_cast<char>(k->character);
        } else {
            // Counts every event that is not a keystroke; a reply byte taken for a key would show
            // up in `keys` instead.
            ++replies;
        }
    }
    EXPECT_EQ(keys, "ab");
    EXPECT_EQ(replies, 3);
}

} // namespace
} // namespace terminal

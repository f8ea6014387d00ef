// What the browser edition reads out of the text page: rows as words, told
// once each when the screen has held still.
#include "browser/screen_text.h"
#include "virtual_pc/ansi_console.h"
#include "virtual_pc/bios.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Rows = std::vector<std::string>;

class ScreenWords : public testing::Test {
  protected:
    void write(std::string_view bytes) {
        console.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // The text told at each frame from `from` to `to`, in order.
    Rows told_over(long long from, long long to) {
        Rows all;
        for (long long frame = from; frame <= to; ++frame) {
            vpc::Frame shown;
            std::copy(memory.page().begin(), memory.page().end(), shown.page.begin());
            for (std::string& words : text.at_frame(shown.at(frame))) {
                all.push_back(std::move(words));
            }
        }
        return all;
    }

    vpc::TextMemory memory;
    vpc::Bios bios;
    vpc::AnsiConsole console{memory, bios};
    browser::ScreenText text;
};

TEST_F(ScreenWords, AreToldOnceTheScreenHoldsStillAndNotAgain) {
    told_over(0, 30); // the empty screen says nothing
    write("Stub exec failed:\r\ndos4gw.exe\r\n");
    EXPECT_EQ(told_over(31, 31 + browser::ScreenText::settle_frames - 1), Rows{});
    EXPECT_EQ(told_over(31 + browser::ScreenText::settle_frames, 80),
              (Rows{"Stub exec failed:", "dos4gw.exe"}));
    // Typed a letter at a time, faster than the screen settles: told whole.
    long long frame = 81;
    for (const char letter : std::string_view("hehe :)")) {
        write(std::string_view(&letter, 1));
        EXPECT_EQ(told_over(frame, frame + 5), Rows{});
        frame += 6;
    }
    EXPECT_EQ(told_over(frame, frame + 40), Rows{"hehe :)"});
}

TEST_F(ScreenWords, ToldAtOnceWhenAsked) {
    write("press any key to continue");
    EXPECT_EQ(text.now(memory.page()), Rows{"press any key to continue"});
    EXPECT_EQ(text.now(memory.page()), Rows{});
    EXPECT_FALSE(text.due_frame());
}

TEST_F(ScreenWords, ThatScrollUpAreNotToldAgain) {
    write("first\r\n");
    text.now(memory.page());
    for (int row = 0; row < 24; ++row) {
        write("\r\n");
    }
    write("second");
    EXPECT_EQ(text.now(memory.page()), Rows{"second"});
}

struct RowCase {
    const char* name;
    const char* bytes; // written to the console on an empty screen
    const char* words;
};

class RowWords : public testing::TestWithParam<RowCase> {};

TEST_P(RowWords, AreWhatAReaderSays) {
    vpc::TextMemory memory;
    vpc::Bios bios;
    vpc::AnsiConsole console{memory, bios};
    const std::string_view bytes = GetParam().bytes;
    console.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(browser::row_words(memory.page(), 0), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Text, RowWords,
    testing::Values(RowCase{"plain", "The doctor at vusk research says : ",
                            "The doctor at vusk research says :"},
                    RowCase{"runs_of_spaces", "   dr. vusk\x1b[10Cand crew.", "dr. vusk and crew."},
                    // Half blocks, shades and box lines are pictures, not words.
                    RowCase{"pictures", "\xdb\xdf\xb0 Skenzatron \xb2\xc4\xc4", "Skenzatron"},
                    RowCase{"only_pictures", "\xdb\xdb\xb1\xb1 -->", ""},
                    // Code page 437's letters are letters.
                    RowCase{"accented", "caf\x82 \xe1", "caf\xc3\xa9 \xc3\x9f"},
                    // Black on black shows nothing (the blanked screen's cells).
                    RowCase{"concealed", "\x1b[30;40mhidden\x1b[0m shown", "shown"}),
    [](const testing::TestParamInfo<RowCase>& row) { return row.param.name; });

} // namespace

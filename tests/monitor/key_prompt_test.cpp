// Where a screen asks for a key: the row a window too small for the picture
// keeps in view while nothing is being typed.
#include "monitor/monitor.h"
#include "virtual_pc/text_memory.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace monitor {
namespace {

// Writes one text into an otherwise blank page of video memory and checks whether key_prompt finds
// a request for a key there, in which row, and at which column its words end.
struct PromptCase {
    const char* name;
    int row;
    int column;
    std::string_view text; // written there in light grey on black
    // The end column is one past the last letter: 13 letters and spaces from column 4 end at 17.
    // It is nullopt where nothing may be found.
    std::optional<KeyPrompt> expected;
    friend void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }
};

class KeyPromptOnScreen : public testing::TestWithParam<PromptCase> {};

TEST_P(KeyPromptOnScreen, IsFoundWithTheEndOfItsWords) {
    const PromptCase& c = GetParam();
    // The page is one run of cells, so a longer text would spill into the next row.
    ASSERT_LE(c.column + static_cast<int>(c.text.size()), vpc::screen_columns) << "the case's text";
    std::vector<std::uint16_t> page(vpc::screen_columns * vpc::screen_rows, 0x0720);
    for (std::size_t i = 0; i < c.text.size(); ++i) {
        // Without the cast to an unsigned byte, a signed char such as \xdb would spread ones over
        // the attribute.
        page[static_cast<std::size_t>(c.row * vpc::screen_columns + c.column) + i] =
            static_cast<std::uint16_t>(0x0700 | static_cast<std::uint8_t>(c.text[i]));
    }
    const std::optional<KeyPrompt> found = key_prompt(page);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
        EXPECT_EQ(found->row, c.expected->row);
        EXPECT_EQ(found->end_column, c.expected->end_column);
    }
}

// One space continues the words and two end them: "press any key  now" ends at 13, not 18.
INSTANTIATE_TEST_SUITE_P(
    Prompts, KeyPromptOnScreen,
    testing::Values(
        PromptCase{"the_title", 6, 0, "press any key to continue  \xdf\xdb", KeyPrompt{6, 25}},
        PromptCase{"in_capitals", 12, 4, "PRESS ANY KEY", KeyPrompt{12, 17}},
        PromptCase{"ended_by_a_picture_character", 3, 10, "Press any key\xdb\xdb",
                   KeyPrompt{3, 23}},
        PromptCase{"at_the_end_of_the_last_row", 24, 61, "press any key to go", KeyPrompt{24, 80}},
        PromptCase{"words_apart_after_two_spaces", 0, 0, "press any key  now", KeyPrompt{0, 13}},
        PromptCase{"cut_by_the_row_end", 0, 69, "press any k", std::nullopt},
        PromptCase{"no_prompt", 6, 0, "art by k. vusk", std::nullopt}),
    [](const testing::TestParamInfo<PromptCase>& param_info) {
        return std::string(param_info.param.name);
    });

} // namespace
} // namespace monitor

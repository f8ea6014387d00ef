// The built skenzatron at the far end of a slow link: a terminal whose
// replies come back a round trip late (or never), and one whose reader
// takes at most 2 KB a second. The show must look and keep time as it does
// on the machine it runs on.
#include "show_timeline.h"
#include "terminal_checks.h"
#include "vterm_session.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <ostream>

namespace skenzatron_test {
namespace {

using namespace std::chrono_literals;

struct LinkCase {
    const char* name;
    std::optional<std::chrono::milliseconds> reply_delay; // none: the terminal never answers
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

SessionOptions on_link(const LinkCase& c) {
    SessionOptions options;
    options.before = three_commands_then_the_show;
    if (c.reply_delay) {
        options.reply_delay = *c.reply_delay;
    } else {
        options.answers = Answers::never;
    }
    return options;
}

std::optional<int> error_row(const VtermSession& s) {
    for (int row = 0; row + 2 < s.rows(); ++row) {
        if (s.row_text(row) == "Stub exec failed:" && s.row_text(row + 1) == "dos4gw.exe" &&
            s.row_text(row + 2) == "No such file or directory") {
            return row;
        }
    }
    return std::nullopt;
}

std::optional<Clock::time_point> first_error_byte_at(const VtermSession& s) {
    if (const std::optional<double> ms = first_error_byte_ms(s)) {
        return s.started_at() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double, std::milli>(*ms));
    }
    return std::nullopt;
}

// Each colour the show set, by its OSC, with the first value it was set to.
std::map<std::string, VTermColor> first_colours_set(const VtermSession& s) {
    std::map<std::string, VTermColor> first;
    for (const VtermSession::Osc& osc : s.oscs()) {
        const std::size_t at = osc.command.rfind(";rgb:");
        if (at == std::string::npos) {
            continue;
        }
        if (const auto colour = colour_of_text(std::string_view(osc.command).substr(at + 1))) {
            first.try_emplace(osc.command.substr(0, at), *colour);
        }
    }
    return first;
}

// Whether `shown` is within a few DAC steps (4 in 8 bits each) of `reported`.
bool near(const VTermColor& shown, const VTermColor& reported) {
    const auto close = [](int a, int b) { return std::abs(a - b) <= 16; };
    return close(shown.rgb.red, reported.rgb.red) && close(shown.rgb.green, reported.rgb.green) &&
           close(shown.rgb.blue, reported.rgb.blue);
}

std::string name_of(const testing::TestParamInfo<LinkCase>& param_info) {
    return param_info.param.name;
}

const LinkCase every_link[] = {
    {"replies_at_once", 0ms},         {"replies_after_50ms", 50ms},
    {"replies_after_150ms", 150ms},   {"replies_after_400ms", 400ms},
    {"replies_after_1000ms", 1000ms}, {"no_replies", std::nullopt},
};

class ErrorOverASlowLink : public testing::TestWithParam<LinkCase> {};

TEST_P(ErrorOverASlowLink, StartsUnderThePromptWithoutWaiting) {
    VtermSession s(on_link(GetParam()));
    std::optional<int> row;
    ASSERT_TRUE(s.pump_until([&] {
        row = error_row(s);
        return row.has_value();
    })) << "the error never stood whole";
    EXPECT_EQ(*row, error_row_under_the_prompt);
    // Nothing waited for the terminal: its first reply (a round trip after
    // the questions) reached the show after the error was on its way. With
    // replies at once the order says nothing, and without replies the row
    // does.
    const std::optional<Clock::time_point> error_at = first_error_byte_at(s);
    ASSERT_TRUE(error_at);
    if (GetParam().reply_delay && GetParam().reply_delay->count() > 0 && !s.replies().empty()) {
        EXPECT_LT(*error_at, s.replies().front().delivered)
            << "the error came " << milliseconds_between(s.replies().front().delivered, *error_at)
            << " ms after the first reply";
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, ErrorOverASlowLink, testing::ValuesIn(every_link), name_of);

class FadeOverASlowLink : public testing::TestWithParam<LinkCase> {};

TEST_P(FadeOverASlowLink, StartsFromTheColoursTheTerminalReported) {
    VtermSession s(on_link(GetParam()));
    const auto all_set = [&] {
        const std::map<std::string, VTermColor> first = first_colours_set(s);
        const std::vector<std::string> lit = lit_colours();
        return std::all_of(lit.begin(), lit.end(),
                           [&](const std::string& name) { return first.contains(name); });
    };
    ASSERT_TRUE(s.pump_until(all_set)) << "the fade never lowered every lit colour";
    const ColourState user = VtermSession::user_colours();
    const std::map<std::string, VTermColor> first = first_colours_set(s);
    EXPECT_TRUE(near(first.at("10"), user.foreground)) << "the text's colour jumped";
    if (first.contains("11")) {
        EXPECT_TRUE(near(first.at("11"), user.background)) << "the background jumped";
    }
    for (std::size_t i = 0; i < 16; ++i) {
        const std::string name = "4;" + std::to_string(i);
        if (first.contains(name)) {
            EXPECT_TRUE(near(first.at(name), user.palette[i])) << "colour " << i << " jumped";
        }
    }
}

// (A terminal that never answers reports no colours.)
INSTANTIATE_TEST_SUITE_P(Delays, FadeOverASlowLink,
                         testing::ValuesIn(std::begin(every_link), std::end(every_link) - 1),
                         name_of);

class KeysOverASlowLink : public testing::TestWithParam<LinkCase> {};

TEST_P(KeysOverASlowLink, OnlyTheUsersKeyEndsTheWaitAndTheTerminalIsGivenBack) {
    VtermSession s(on_link(GetParam()));
    const CursorLook before = cursor_look(s);
    ASSERT_TRUE(s.pump_until([&] { return title_on_screen(s) && !s.cursor_visible(); }));
    // Every reply has reached the show by now; none of them was a key.
    ASSERT_TRUE(s.pump_until([&] { return s.replies_on_the_way() == 0; }));
    // Nothing to wait for: a verdict that must not come in this window.
    EXPECT_FALSE(s.pump_until([&] { return s.screen_contains(doctor_line); }, 300ms))
        << "a verdict before any key";
    s.send("x");
    ASSERT_TRUE(s.pump_until([&] { return s.screen_contains(doctor_line); }));
    const std::optional<int> status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::vector<std::string> faults = terminal_faults(s, before);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

INSTANTIATE_TEST_SUITE_P(Delays, KeysOverASlowLink, testing::ValuesIn(every_link), name_of);

// The show as it is on a terminal that takes everything at once.
const Timeline& local_run() {
    static const Timeline local = run_with_reader(0, {});
    return local;
}

// Frames the link cannot take are dropped: the terminal is never far behind.
TEST(SlowReader, TheFadeEndsOnTheTerminalWhenItEndsLocally) {
    const Timeline& local = local_run();
    const Timeline slow = run_with_reader(two_kb, local.final_rows);
    ASSERT_TRUE(local.fade_black_ms && slow.fade_black_ms)
        << "the fade never reached black "
        << (local.fade_black_ms ? "on the slow link" : "locally");
    EXPECT_LE(*slow.fade_black_ms, *local.fade_black_ms + 500)
        << "locally " << *local.fade_black_ms << " ms";
}

TEST(SlowReader, TheTitleArrivesAsFastAsTheLinkAllows) {
    const Timeline& local = local_run();
    const Timeline slow = run_with_reader(two_kb, local.final_rows);
    ASSERT_TRUE(local.title_done_ms && slow.title_done_ms)
        << "the title never stood whole " << (local.title_done_ms ? "on the slow link" : "locally");
    const double transfer_ms = 1000.0 * static_cast<double>(local.title_bytes) / two_kb;
    EXPECT_LE(*slow.title_done_ms, *local.title_done_ms + transfer_ms + 500)
        << "locally " << *local.title_done_ms << " ms, " << local.title_bytes << " bytes";
}

TEST(SlowReader, TheFinalScreenIsExact) {
    const Timeline& local = local_run();
    const Timeline slow = run_with_reader(two_kb, local.final_rows);
    ASSERT_TRUE(slow.status && WIFEXITED(*slow.status) && WEXITSTATUS(*slow.status) == 0)
        << describe_status(slow.status);
    ASSERT_EQ(slow.final_cells.size(), local.final_cells.size());
    const auto columns = local.final_cells.size() / local.final_rows.size();
    for (std::size_t row = 0; row < local.final_rows.size(); ++row) {
        // The verdict is drawn at random; the doctor's words are not.
        if (local.final_rows[row].starts_with(doctor_line)) {
            EXPECT_TRUE(slow.final_rows[row].starts_with(doctor_line)) << "row " << row;
            continue;
        }
        EXPECT_EQ(slow.final_rows[row], local.final_rows[row]) << "row " << row;
        for (std::size_t column = 0; column < columns; ++column) {
            const CellView& a = slow.final_cells[row * columns + column];
            const CellView& b = local.final_cells[row * columns + column];
            ASSERT_TRUE(same_colour(a.background, b.background) &&
                        (a.text == " " || same_colour(a.foreground, b.foreground)) &&
                        a.blink == b.blink)
                << "colours differ at " << row << "," << column;
        }
    }
}

} // namespace
} // namespace skenzatron_test

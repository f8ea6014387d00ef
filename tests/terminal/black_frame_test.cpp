// The dark moment as the terminal shows it: the window black for at least a
// frame between the fade and the title, and the title painted top to bottom
// over more than one frame, as the machine paints it. The output is cut into
// the frames the front end sent (each ends with its status question) and
// played again frame by frame into a terminal of the same size.
#include "terminal_checks.h"
#include "vterm_session.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace skenzatron_test {
namespace {

constexpr std::string_view end_of_frame = "\x1b[5n";

struct Frame {
    double at_ms; // when its last byte reached the terminal
    bool dark;    // the show's 80x25 all black, nothing on it
    int rows;     // rows from the top with something on them
};

std::vector<Frame> frames_of(const VtermSession& s, const SessionOptions& options) {
    VTerm* vt = vterm_new(options.rows, options.columns);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, options.before.data(), options.before.size());
    const auto cell = [&](int row, int column) {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen, VTermPos{row, column}, &c);
        vterm_screen_convert_color_to_rgb(screen, &c.bg);
        return c;
    };
    std::vector<Frame> frames;
    std::string pending;
    for (const VtermSession::Chunk& chunk : s.chunks()) {
        pending += chunk.bytes;
        for (std::size_t end = pending.find(end_of_frame); end != std::string::npos;
             end = pending.find(end_of_frame)) {
            const std::string frame = pending.substr(0, end + end_of_frame.size());
            pending.erase(0, frame.size());
            vterm_input_write(vt, frame.data(), frame.size());
            vterm_screen_flush_damage(screen);
            Frame f{milliseconds_between(s.started_at(), chunk.at), true, 0};
            for (int row = 0; row < std::min(options.rows, 25); ++row) {
                bool something = false;
                for (int column = 0; column < std::min(options.columns, 80); ++column) {
                    const VTermScreenCell c = cell(row, column);
                    const bool glyph = c.chars[0] != 0 && c.chars[0] != U' ';
                    const bool lit_background =
                        !(c.bg.rgb.red == 0 && c.bg.rgb.green == 0 && c.bg.rgb.blue == 0);
                    something = something || glyph || lit_background;
                }
                f.dark = f.dark && !something;
                if (something) {
                    f.rows = row + 1;
                }
            }
            frames.push_back(f);
        }
    }
    vterm_free(vt);
    return frames;
}

struct Played {
    SessionOptions options;
    std::vector<Frame> frames;
    std::optional<std::size_t> first_dark; // index of the first dark frame
};

const Played& one_show() {
    static const Played played = [] {
        Played p;
        p.options.columns = 80;
        p.options.rows = 25;
        VtermSession s(p.options);
        run_to_the_end(s);
        p.frames = frames_of(s, p.options);
        for (std::size_t i = 0; i < p.frames.size() && !p.first_dark; ++i) {
            if (p.frames[i].dark) {
                p.first_dark = i;
            }
        }
        return p;
    }();
    return played;
}

TEST(BlackFrame, HoldsAtLeastAFrameBetweenTheFadeAndTheTitle) {
    const Played& p = one_show();
    ASSERT_TRUE(p.first_dark) << "the window never went black";
    const Frame& dark = p.frames[*p.first_dark];
    std::optional<double> lit_again;
    for (std::size_t i = *p.first_dark + 1; i < p.frames.size() && !lit_again; ++i) {
        if (!p.frames[i].dark) {
            lit_again = p.frames[i].at_ms;
        }
    }
    ASSERT_TRUE(lit_again) << "nothing came after the black";
    // The machine holds black for two frames (the blank and the restore take
    // their time, as in DOSBox): at least 12 ms of it reach the terminal,
    // however late a busy host sends each frame.
    RecordProperty("black_ms", std::to_string(*lit_again - dark.at_ms));
    EXPECT_GE(*lit_again - dark.at_ms, 12.0)
        << "black from " << dark.at_ms << " ms to " << *lit_again << " ms";
}

TEST(BlackFrame, TheTitleComesTopToBottomOverMoreThanOneFrame) {
    const Played& p = one_show();
    ASSERT_TRUE(p.first_dark) << "the window never went black";
    int partial_frames = 0;
    int rows_before = 0;
    for (std::size_t i = *p.first_dark + 1; i < p.frames.size(); ++i) {
        const int rows = p.frames[i].rows;
        if (rows >= 23) {
            break;
        }
        EXPECT_GE(rows, rows_before) << "frame " << i << " took rows away";
        if (rows > 0) {
            ++partial_frames;
        }
        rows_before = rows;
    }
    EXPECT_GE(partial_frames, 1) << "the whole title came in one frame";
}

} // namespace
} // namespace skenzatron_test

// One run of the built show to its end on the pseudo-terminal, timed from
// what reached the terminal: for the slow-link tests and their figures.
#pragma once

#include "support/terminal_checks.h"
#include "support/vterm_session.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skenzatron_test {

using namespace std::chrono_literals;

// The shell's prompt on row 3, as after a few commands: the error belongs
// on the rows right under it, not at the window's bottom.
inline const std::string three_commands_then_the_show = std::string(steady_bar) +
                                                        "user@host:~$ cd work\r\n"
                                                        "user@host:~/work$ ls\r\n"
                                                        "notes.txt\r\n"
                                                        "user@host:~/work$ skenzatron\r\n";
inline constexpr int error_row_under_the_prompt = 4;

// The colours the fade lowers, by their OSC: the default foreground and
// the palette's 1-15 (the default background and colour 0 are VGA black,
// which the fade leaves as it is).
inline std::vector<std::string> lit_colours() {
    std::vector<std::string> names = {"10"};
    for (int i = 1; i < 16; ++i) {
        names.push_back("4;" + std::to_string(i));
    }
    return names;
}

// What one run to the end showed, for a run behind a slow reader to be
// held against one without.
struct Timeline {
    std::optional<double> fade_black_ms; // every colour out on the terminal
    std::optional<double> title_done_ms; // the title whole on the terminal
    std::size_t title_bytes = 0;         // from the fade's end to the title whole
    std::size_t fade_frames = 0;         // frames that lowered the text's colour
    std::size_t fade_bytes = 0;          // the bytes from the first to the black
    std::size_t bytes = 0;               // the whole show's
    double end_ms = 0;                   // the last byte on the terminal
    std::vector<std::string> final_rows;
    std::vector<CellView> final_cells;
    std::optional<int> status;
};

inline constexpr std::size_t two_kb = 2048;
inline constexpr int title_rows = 23;

inline bool same_colour(const VTermColor& a, const VTermColor& b) {
    if (VTERM_COLOR_IS_DEFAULT_FG(&a) || VTERM_COLOR_IS_DEFAULT_BG(&a) ||
        VTERM_COLOR_IS_DEFAULT_FG(&b) || VTERM_COLOR_IS_DEFAULT_BG(&b)) {
        return (VTERM_COLOR_IS_DEFAULT_FG(&a) == VTERM_COLOR_IS_DEFAULT_FG(&b)) &&
               (VTERM_COLOR_IS_DEFAULT_BG(&a) == VTERM_COLOR_IS_DEFAULT_BG(&b));
    }
    if (VTERM_COLOR_IS_INDEXED(&a) || VTERM_COLOR_IS_INDEXED(&b)) {
        return VTERM_COLOR_IS_INDEXED(&a) && VTERM_COLOR_IS_INDEXED(&b) &&
               a.indexed.idx == b.indexed.idx;
    }
    return same_rgb(a, b);
}

// The run's output fed again, read by read, into a terminal of the same
// size: when the fade ended and when the title stood whole (its rows as
// `title` has them).
inline void time_the_picture(const VtermSession& s, const SessionOptions& options,
                             const std::vector<std::string>& title, Timeline& timeline) {
    VTerm* vt = vterm_new(options.rows, options.columns);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, options.before.data(), options.before.size());
    std::map<std::string, bool> black;
    std::size_t osc = 0;
    std::size_t bytes_since_black = 0;
    std::string tail;
    WholeStrings whole;
    bool fading = false;
    for (std::size_t n = 0; n < s.chunks().size(); ++n) {
        const VtermSession::Chunk& chunk = s.chunks()[n];
        const std::string bytes = whole.take(chunk.bytes);
        vterm_input_write(vt, bytes.data(), bytes.size());
        vterm_screen_flush_damage(screen);
        for (; osc < s.oscs().size() && s.oscs()[osc].chunk <= n; ++osc) {
            const std::string& command = s.oscs()[osc].command;
            const std::size_t at = command.rfind(";rgb:");
            if (at != std::string::npos) {
                const auto c = colour_of_text(std::string_view(command).substr(at + 1));
                black[command.substr(0, at)] = c && rgb_is(*c, 0, 0, 0);
                // Each frame of the fade lowers the text's colour.
                if (!timeline.fade_black_ms && command.starts_with("10;")) {
                    ++timeline.fade_frames;
                    fading = true;
                }
            }
        }
        const double ms = milliseconds_between(s.started_at(), chunk.at);
        if (fading && !timeline.fade_black_ms) {
            timeline.fade_bytes += chunk.bytes.size();
        }
        const std::vector<std::string> lit = lit_colours();
        const bool all_out = std::all_of(lit.begin(), lit.end(), [&](const std::string& name) {
            const auto it = black.find(name);
            return it != black.end() && it->second;
        });
        // The fade has ended on the terminal when its colours are out, or the
        // window went black (a link too slow for every frame may never see
        // the frame where all of them are out). A slow reader's reads can
        // cut the sequence anywhere.
        const std::string seen = tail + chunk.bytes;
        tail = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 3));
        const bool window_went_black = seen.find("\x1b[2J") != std::string::npos;
        if (!timeline.fade_black_ms && (all_out || window_went_black)) {
            timeline.fade_black_ms = ms;
        } else if (timeline.fade_black_ms && !timeline.title_done_ms) {
            bytes_since_black += chunk.bytes.size();
            bool complete = !title.empty();
            for (int row = 0; complete && row < title_rows; ++row) {
                complete = screen_row_text(screen, options.columns, row) ==
                           title[static_cast<std::size_t>(row)];
            }
            if (complete) {
                timeline.title_done_ms = ms;
                timeline.title_bytes = bytes_since_black;
            }
        }
    }
    vterm_free(vt);
}

inline Timeline run_with_reader(std::size_t read_rate, const std::vector<std::string>& title) {
    SessionOptions options;
    options.before = three_commands_then_the_show;
    options.read_rate = read_rate;
    VtermSession s(options);
    Timeline timeline;
    run_to_the_end(s, {}, 90s);
    // Behind a slow reader, the rest of the output is still in the pty.
    timeline.status = s.wait_exit(60s);
    for (int row = 0; row < s.rows(); ++row) {
        timeline.final_rows.push_back(s.row_text(row));
        for (int column = 0; column < s.columns(); ++column) {
            timeline.final_cells.push_back(s.cell(row, column));
        }
    }
    time_the_picture(s, options, title.empty() ? timeline.final_rows : title, timeline);
    timeline.bytes = s.bytes_received();
    if (!s.chunks().empty()) {
        timeline.end_ms = milliseconds_between(s.started_at(), s.chunks().back().at);
    }
    return timeline;
}

} // namespace skenzatron_test

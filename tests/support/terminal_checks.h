// What a run must leave behind in the terminal, however it ended, as a list
// of what is wrong (empty: the terminal held), so a table of cases can both
// fail and report it.
#pragma once

#include "support/vterm_session.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace skenzatron_test {

inline constexpr std::string_view doctor_line = "The doctor at vusk research says : ";

// The shell left a steady bar cursor: neither the VGA's underline nor
// libvterm's default block, so a shape put back by guess shows.
inline constexpr std::string_view steady_bar = "\x1b[6 q";
inline const std::string prompt_with_bar = std::string(steady_bar) + "user@host:~$ skenzatron\r\n";

inline bool same_colours(const ColourState& a, const ColourState& b) {
    if (!same_rgb(a.foreground, b.foreground) || !same_rgb(a.background, b.background)) {
        return false;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        if (!same_rgb(a.palette[i], b.palette[i])) {
            return false;
        }
    }
    return true;
}

inline bool same_termios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

inline bool title_on_screen(const VtermSession& s) {
    return s.rows() > 2 && s.row_text(2).starts_with("Skenzatron");
}

// The title's whole frame is on the screen: the cursor, hidden, stands where
// the title's last line feed left the console's, under the picture.
inline bool title_frame_complete(const VtermSession& s) {
    return title_on_screen(s) && !s.cursor_visible() && s.cursor().row == 23 && s.cursor().col == 0;
}

// The cursor as the shell left it, read when the session starts.
struct CursorLook {
    bool visible = true;
    int shape = 0;
    bool blink = false;
};

inline CursorLook cursor_look(const VtermSession& s) {
    return {s.cursor_visible(), s.cursor_shape(), s.cursor_blink()};
}

// Whether `pid` sits in write(2) (the terminal's output is held); false
// where /proc does not tell.
inline bool blocked_in_write(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    syscall >> number;
    return number == "1";
}

// Whether the terminal is back as the shell left it, as far as it can be
// read without writing to it: for waiting until the last bytes have come.
inline bool terminal_given_back(const VtermSession& s, const CursorLook& before) {
    return same_termios(s.pty_modes(), s.modes_at_start()) &&
           s.cursor_visible() == before.visible && s.cursor_shape() == before.shape &&
           s.cursor_blink() == before.blink &&
           same_colours(s.colours(), VtermSession::user_colours()) && !s.alternate_screen();
}

// Everything the terminal must be after the show. Ends with the shell's
// own output: a prompt in its own colours, and a line feed at the bottom
// that scrolls the whole window, as it does with no scroll region.
inline std::vector<std::string> terminal_faults(VtermSession& s, const CursorLook& before) {
    std::vector<std::string> faults;
    if (!same_termios(s.pty_modes(), s.modes_at_start())) {
        faults.push_back("terminal modes changed");
    }
    if (s.cursor_visible() != before.visible) {
        faults.push_back("cursor visibility changed");
    }
    if (s.cursor_shape() != before.shape || s.cursor_blink() != before.blink) {
        faults.push_back("cursor shape " + std::to_string(s.cursor_shape()) +
                         (s.cursor_blink() ? " blinking" : " steady") + ", was " +
                         std::to_string(before.shape) + (before.blink ? " blinking" : " steady"));
    }
    if (!same_colours(s.colours(), VtermSession::user_colours())) {
        faults.push_back("colours not the user's");
    }
    if (s.alternate_screen()) {
        faults.push_back("left on the alternate screen");
    }
    const VTermPos at = s.cursor();
    s.write_as_shell("$");
    const CellView prompt = s.cell(at.row, at.col);
    if (prompt.text != "$" || !VTERM_COLOR_IS_DEFAULT_FG(&prompt.foreground) ||
        !VTERM_COLOR_IS_DEFAULT_BG(&prompt.background) || prompt.blink) {
        faults.push_back("the shell's text not in its own rendition");
    }
    // (One row has no room for a region, and libvterm erases it rather
    // than scroll it.)
    const std::size_t scrolled = s.scrollback_lines();
    s.write_as_shell("\x1b[" + std::to_string(s.rows() + 1) + ";1H\n");
    if (s.rows() > 1 && (s.cursor().row != s.rows() - 1 || s.scrollback_lines() != scrolled + 1)) {
        faults.push_back("a scroll region is left");
    }
    return faults;
}

inline std::string joined(const std::vector<std::string>& faults) {
    std::ostringstream out;
    for (std::size_t i = 0; i < faults.size(); ++i) {
        out << (i > 0 ? "; " : "") << faults[i];
    }
    return out.str();
}

inline std::string describe_status(std::optional<int> status) {
    if (!status) {
        return "did not end";
    }
    if (WIFEXITED(*status)) {
        return "exit " + std::to_string(WEXITSTATUS(*status));
    }
    if (WIFSIGNALED(*status)) {
        return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(*status));
    }
    return "status " + std::to_string(*status);
}

// The outcome of one case, for the test's verdict and the reliability table.
inline void report(const std::vector<std::string>& terminal, const std::vector<std::string>& show) {
    testing::Test::RecordProperty("terminal", terminal.empty() ? "held" : joined(terminal));
    testing::Test::RecordProperty("show", show.empty() ? "held" : joined(show));
    EXPECT_TRUE(terminal.empty()) << joined(terminal);
    EXPECT_TRUE(show.empty()) << joined(show);
}

inline double milliseconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// When the first byte of the fake error reached the terminal, after the
// show was started; nullopt if it never came.
inline std::optional<double> first_error_byte_ms(const VtermSession& s) {
    std::string all;
    for (const VtermSession::Chunk& chunk : s.chunks()) {
        all += chunk.bytes;
    }
    const std::size_t at = all.find("Stub");
    std::size_t end = 0;
    for (const VtermSession::Chunk& chunk : s.chunks()) {
        end += chunk.bytes.size();
        if (at != std::string::npos && at < end) {
            return milliseconds_between(s.started_at(), chunk.at);
        }
    }
    return std::nullopt;
}

// Whether the program has put out every colour of the terminal that shows a
// lit VGA colour (the fade's last pass): the 15 indexed colours but black,
// and the default foreground (grey); black and the default background, which
// show VGA black, go out with them where the terminal reported them (not
// counted here). From what was sent: a read can
// bring that frame and the next at once, so the terminal's state may never
// be seen so.
inline bool fade_reached_black(const VtermSession& s) {
    std::set<std::string> out;
    for (const VtermSession::Osc& osc : s.oscs()) {
        const std::string& c = osc.command;
        const std::size_t colour_at = c.rfind(";rgb:");
        if (colour_at != std::string::npos && c.substr(colour_at + 5) == "00/00/00") {
            out.insert(c.substr(0, colour_at));
        }
    }
    int lit_ones_out = out.contains("10") ? 1 : 0;
    for (int i = 1; i < 16; ++i) {
        lit_ones_out += out.contains("4;" + std::to_string(i)) ? 1 : 0;
    }
    return lit_ones_out == 16;
}

// The window's part that the show draws on (its top-left 80x25) is black
// and empty: the dark moment between the fade and the title.
inline bool window_black(const VtermSession& s) {
    for (int row = 0; row < std::min(s.rows(), 25); ++row) {
        for (int column = 0; column < std::min(s.columns(), 80); ++column) {
            const CellView cell = s.cell(row, column);
            if ((!cell.text.empty() && cell.text != " ") || !rgb_is(cell.background, 0, 0, 0)) {
                return false;
            }
        }
    }
    return true;
}

// Whether the last read brought an ED 2.
inline bool sent_erase_display(const VtermSession& s) {
    return !s.chunks().empty() && s.chunks().back().bytes.find("\x1b[2J") != std::string::npos;
}

// The title is up and waits for a key: at the window's top-left where the
// front end draws it, or anywhere (the DOS bytes as they are).
inline bool title_text_on_screen(const VtermSession& s) {
    return title_on_screen(s) || s.screen_contains("press any key to continue");
}

// How a run to the end went.
struct RunToEnd {
    std::optional<int> status;
    bool saw_black = false;        // every lit colour of the terminal went out
    bool saw_window_black = false; // the show's part of the window all black, nothing on it
    bool key_wait_seen = true;     // the key was typed at the key wait, not by time
    std::optional<int> error_row;  // where the fake error first stood whole
};

// Runs the show to its end, typing a key at the key wait: once the title is
// on the screen, or (where the picture is not on this terminal) once the
// colours came back after the blank. `between` runs every few
// milliseconds, for storms of signals. Every read is looked at, the last
// ones too: a show that takes its key from what the terminal sent may end
// in the read that brings the black frame.
inline RunToEnd run_to_the_end(VtermSession& s, const std::function<void()>& between = {},
                               std::chrono::seconds limit = std::chrono::seconds(45)) {
    using namespace std::chrono_literals;
    RunToEnd run;
    bool key_sent = false;
    const auto deadline = Clock::now() + limit;
    std::size_t checked_at_bytes = s.bytes_received();
    // The screen is read only when something came: a read of a large
    // window is slow, and while it runs the terminal answers nothing.
    const auto look = [&](bool always) {
        const bool fresh = checked_at_bytes != s.bytes_received();
        checked_at_bytes = s.bytes_received();
        if (!fresh && !always) {
            return false;
        }
        for (int row = 0; !run.error_row && row + 2 < s.rows(); ++row) {
            if (s.row_text(row) == "Stub exec failed:" && s.row_text(row + 1) == "dos4gw.exe" &&
                s.row_text(row + 2) == "No such file or directory") {
                run.error_row = row;
            }
        }
        run.saw_black = run.saw_black || fade_reached_black(s);
        // The front end blacks the window with one ED 2 in black (it draws
        // everything else cell by cell): a read can bring that and the title
        // at once, so the bytes tell it where the screen may not.
        run.saw_window_black = run.saw_window_black || sent_erase_display(s) || window_black(s);
        return title_text_on_screen(s) ||
               (run.saw_black && same_colours(s.colours(), VtermSession::user_colours()));
    };
    // (What is on the screen already counts: a show continued after a stop
    // may have nothing new to draw.)
    bool ready = look(true);
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        ended = s.pump_once(2);
        ready = look(false) || ready;
        if (ended) {
            break;
        }
        if (between) {
            between();
        }
        if (!key_sent && ready) {
            s.send("x");
            key_sent = true;
        }
        // The show takes about four seconds to its key wait, and a terminal
        // that never answers costs a few more: by now it missed its key.
        if (!key_sent && Clock::now() - s.started_at() > 20s) {
            s.send("x");
            key_sent = true;
            run.key_wait_seen = false;
        }
    }
    run.status = ended ? s.wait_exit() : std::nullopt;
    look(false);
    return run;
}

} // namespace skenzatron_test

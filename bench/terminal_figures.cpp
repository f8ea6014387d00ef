// Figures of the show as a terminal sees it: the built skenzatron on a
// pseudo-terminal read by libvterm, one run, a key pressed as soon as the
// title is up.
#include "dosbox_session.h"
#include "monitor/renderer.h"
#include "title/title_screen.h"
#include "virtual_pc/ansi_console.h"
#include "virtual_pc/bios.h"
#include "virtual_pc/text_memory.h"
#include "support/vterm_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <vector>

using namespace std::chrono;
using skenzatron_test::Clock;
using skenzatron_test::VtermSession;

namespace {

struct ChildUsage {
    double cpu_ms;
    long wakeups;  // voluntary context switches: the times it went to sleep
    long switches; // involuntary ones: the times it was made to wait
};

// What the waited-for children have used so far.
ChildUsage children_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3,
            usage.ru_nvcsw, usage.ru_nivcsw};
}

double ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// Bytes of one full redraw of the title, drawn on a black window.
std::size_t full_title_redraw_bytes() {
    vpc::TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console(text, bios);
    const std::string_view title(title_screen);
    const auto end = title.find('\x1a');
    const std::string_view shown = title.substr(0, end);
    console.write(std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
    monitor::TerminalScreen screen(80, 25, terminal::ColourDepth::direct);
    std::string out;
    screen.clear_to_black(out);
    out.clear();
    screen.draw(monitor::render(text.page(),
                                monitor::text_colours(vpc::AttributeController{}, vpc::VgaDac{}),
                                monitor::Look::exact_colours),
                out);
    return out.size();
}

// The same show in DOSBox, run right after, for comparison: SKENZA.COM with
// a key waiting in its input, from DOSBox's start to its exit.
void dosbox_beside() {
    const auto dosbox = dosbox::find_dosbox();
    const std::filesystem::path com = SKENZA_COM_PATH;
    if (!dosbox || com.empty() || !std::filesystem::exists(com)) {
        std::printf("DOSBox: not run (no dosbox, or no SKENZA.COM)\n");
        return;
    }
    dosbox::Session session(*dosbox);
    session.copy_in(com, "SKENZA.COM");
    session.write_file("KEY.TXT", "x");
    const ChildUsage before = children_usage();
    const Clock::time_point start = Clock::now();
    session.run({"SKENZA.COM < KEY.TXT"});
    const double wall = ms(Clock::now() - start);
    const ChildUsage after = children_usage();
    const double cpu = after.cpu_ms - before.cpu_ms;
    std::printf("DOSBox running SKENZA.COM: CPU %.1f ms over wall %.1f ms: %.2f %%, %ld wake-ups "
                "(%.0f a second)\n",
                cpu, wall, 100.0 * cpu / wall, after.wakeups - before.wakeups,
                static_cast<double>(after.wakeups - before.wakeups) / wall * 1e3);
}

} // namespace

int main() {
    VtermSession s;
    const Clock::time_point start = s.started_at();

    // The error, then each piece of the retraction as it appears.
    std::optional<Clock::time_point> first_error;
    std::vector<Clock::time_point> pieces;
    std::size_t row4 = 0;
    s.pump_until([&] {
        if (!first_error && s.row_text(1).starts_with("S")) {
            first_error = Clock::now();
        }
        const std::size_t length = s.row_text(4).size();
        if (length > row4) {
            // Pieces ending in a space show as one more column only later.
            pieces.push_back(Clock::now());
            row4 = length;
        }
        return s.row_text(4) == "hehe just kidding :)";
    });
    s.pump_until([&] { return s.row_text(2).starts_with("Skenzatron"); });
    s.send("x");
    s.wait_exit();
    const Clock::time_point end = Clock::now();
    const ChildUsage usage = children_usage();

    std::printf("time to the first byte of the error: %.1f ms (goal < 20 ms)\n",
                first_error ? ms(*first_error - start) : -1.0);
    for (const auto& chunk : s.chunks()) {
        if (chunk.bytes.find("Stub") != std::string::npos) {
            std::printf("time to the write that carries the error: %.1f ms\n",
                        ms(chunk.at - start));
            break;
        }
    }
    std::printf("retraction pieces seen (columns that grew): %zu\n", pieces.size());
    if (first_error && !pieces.empty()) {
        std::printf("  column  1 after %6.1f ms (pause before it: 1500 ms)\n",
                    ms(pieces[0] - *first_error));
    }
    std::printf("  (pauses 75 ms, 80 before the last; pieces ending in a space show with the "
                "next)\n");
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::printf("  column %2zu after %6.1f ms\n", i + 1, ms(pieces[i] - pieces[i - 1]));
    }

    // Fade frames: batches of palette changes, told apart by their time.
    std::vector<Clock::time_point> frames;
    std::size_t fade_bytes = 0;
    Clock::time_point fade_start{};
    Clock::time_point fade_end{};
    // The fade is the longest run of such frames (the harness sets the
    // colours before the show, and the show puts them back after it).
    std::vector<Clock::time_point> run;
    const auto end_run = [&] {
        if (run.size() > frames.size()) {
            frames = run;
        }
        run.clear();
    };
    for (const auto& osc : s.oscs()) {
        if (osc.command.starts_with("10;rgb:") && osc.command.size() == 15) {
            if (!run.empty() && osc.at - run.back() > milliseconds(100)) {
                end_run();
            }
            if (run.empty() || osc.at - run.back() > milliseconds(3)) {
                run.push_back(osc.at);
            }
        }
    }
    end_run();
    if (!frames.empty()) {
        fade_start = frames.front();
        fade_end = frames.back();
        for (const auto& chunk : s.chunks()) {
            if (chunk.at >= fade_start && chunk.at <= fade_end + milliseconds(1)) {
                fade_bytes += chunk.bytes.size();
            }
        }
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        gaps.push_back(ms(frames[i] - frames[i - 1]));
    }
    std::sort(gaps.begin(), gaps.end());
    std::printf("fade frames changing the default foreground: %zu over %.1f ms\n", frames.size(),
                frames.empty() ? 0.0 : ms(fade_end - fade_start));
    if (!gaps.empty()) {
        std::printf("  spacing: min %.2f ms, median %.2f ms, max %.2f ms (a VGA frame: 14.27 ms)\n",
                    gaps.front(), gaps[gaps.size() / 2], gaps.back());
    }
    const std::size_t full = full_title_redraw_bytes();
    const double per_frame =
        frames.empty() ? 0.0 : static_cast<double>(fade_bytes) / static_cast<double>(frames.size());
    std::printf("bytes per fade frame: %.0f; a full 80x25 redraw of the title: %zu (ratio %.3f, "
                "goal <= 0.1)\n",
                per_frame, full, per_frame / static_cast<double>(full));
    std::printf("bytes to the terminal for the whole show: %zu\n", s.bytes_received());
    const double wall = ms(end - start);
    std::printf("CPU %.1f ms over wall %.1f ms: %.2f %% (goal <= 5 ms), %ld wake-ups and %ld "
                "involuntary switches, %ld in all (goal <= 150; %.0f a second)\n",
                usage.cpu_ms, wall, 100.0 * usage.cpu_ms / wall, usage.wakeups, usage.switches,
                usage.wakeups + usage.switches,
                static_cast<double>(usage.wakeups + usage.switches) / wall * 1e3);
    std::printf("  (getrusage of the show's processes, waited for: the show itself and the "
                "process that starts it on the pseudo-terminal)\n");
    dosbox_beside();
    return 0;
}

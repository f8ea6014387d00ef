// Figures of the show at the far end of a slow link: the built skenzatron
// (or the one SKENZATRON_PATH names, to hold two builds against each other)
// on a pseudo-terminal read by libvterm, whose replies come a round trip
// late or never, and whose reader may take only 2 KB a second; and the bytes
// the renderer needs for the title at each colour depth.
#include "monitor/renderer.h"
#include "support/show_timeline.h"
#include "title/title_screen.h"
#include "virtual_pc/ansi_console.h"
#include "virtual_pc/bios.h"
#include "virtual_pc/text_memory.h"

#include <cstdio>

using namespace std::chrono;
using namespace skenzatron_test;

namespace {

// Bytes of the title drawn on a black window, at `depth`.
std::size_t title_on_black_bytes(terminal::ColourDepth depth) {
    vpc::TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console(text, bios);
    const std::string_view title(title_screen);
    const std::string_view shown = title.substr(0, title.find('\x1a'));
    console.write(std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
    monitor::TerminalScreen screen(80, 25, depth);
    std::string out;
    screen.clear_to_black(out);
    out.clear();
    screen.draw(monitor::render(text.page(),
                                monitor::text_colours(vpc::AttributeController{}, vpc::VgaDac{}),
                                monitor::Look::exact_colours),
                out);
    return out.size();
}

struct ErrorFigure {
    std::optional<double> first_byte_ms;
    std::optional<int> row;
};

// Start to the first byte of the error, and the row it stands on (the
// prompt is on row 3).
ErrorFigure error_with(std::optional<milliseconds> reply_delay) {
    SessionOptions options;
    options.before = three_commands_then_the_show;
    if (reply_delay) {
        options.reply_delay = *reply_delay;
    } else {
        options.answers = Answers::never;
    }
    VtermSession s(options);
    ErrorFigure figure;
    s.pump_until([&] {
        for (int row = 0; row + 2 < s.rows(); ++row) {
            if (s.row_text(row) == "Stub exec failed:" && s.row_text(row + 1) == "dos4gw.exe" &&
                s.row_text(row + 2) == "No such file or directory") {
                figure.row = row;
            }
        }
        return figure.row.has_value();
    });
    figure.first_byte_ms = first_error_byte_ms(s);
    return figure;
}

void print_run(const char* name, const Timeline& t) {
    std::printf("%s: %zu bytes for the whole show, last byte after %.0f ms\n", name, t.bytes,
                t.end_ms);
    std::printf(
        "  fade: %zu frames, %.0f bytes a frame; every colour out after %.0f ms\n", t.fade_frames,
        t.fade_frames == 0 ? 0.0
                           : static_cast<double>(t.fade_bytes) / static_cast<double>(t.fade_frames),
        t.fade_black_ms.value_or(-1));
    std::printf("  title: %zu bytes from the fade's end, whole after %.0f ms\n", t.title_bytes,
                t.title_done_ms.value_or(-1));
}

} // namespace

int main() {
    std::printf("title drawn on black: %zu bytes (24-bit), %zu (256 colours), %zu (16)\n",
                title_on_black_bytes(terminal::ColourDepth::direct),
                title_on_black_bytes(terminal::ColourDepth::indexed256),
                title_on_black_bytes(terminal::ColourDepth::indexed16));

    std::printf("\nreplies     first byte of the error   error row (prompt on 3)\n");
    const std::pair<const char*, std::optional<milliseconds>> delays[] = {
        {"0 ms", 0ms},     {"50 ms", 50ms},     {"150 ms", 150ms},
        {"400 ms", 400ms}, {"1000 ms", 1000ms}, {"never", std::nullopt},
    };
    for (const auto& [name, delay] : delays) {
        const ErrorFigure figure = error_with(delay);
        std::printf("%-10s  %8.1f ms               %d\n", name, figure.first_byte_ms.value_or(-1),
                    figure.row.value_or(-1));
    }

    std::printf("\n");
    const Timeline local = run_with_reader(0, {});
    print_run("reader takes all", local);
    const Timeline slow = run_with_reader(two_kb, local.final_rows);
    print_run("reader takes 2 KB/s", slow);
    std::printf("  the fade ends %+.0f ms from where it ends with a reader that takes all\n",
                slow.fade_black_ms.value_or(0) - local.fade_black_ms.value_or(0));
    return 0;
}

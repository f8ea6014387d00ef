/*
 * Puts each kind of screen work under a PIT stopwatch and gathers the clock counts in one static
 * report. The title rows are timed first, then the single operations in repeated rounds. The
 * counts reach text memory only after the last timing, because the timed code itself writes over
 * and clears that screen.
 */
#include "console_timing.h"

#include "console/console.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "timer/pit_stopwatch.h"
#include "title/title_screen.h"

namespace {

ConsoleTimingReport report;
char row_text[256];

void write_text(const char* text) {
    uint16_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    dos_write(dos_stdout, text, length);
}

void home() { write_text("\033[H"); }

// Copies the title row that starts at `from` (through its CR LF) into
// row_text; returns where the next row starts.
const char* copy_row(const char* from) {
    // A row over 255 bytes is cut there and its rest comes back as the next row. At a NUL or 0x1A
    // nothing is copied and the pointer stays put.
    uint16_t n = 0;
    while (from[n] != '\0' && from[n] != '\x1a' && static_cast<unsigned>(n + 1) < sizeof row_text) {
        row_text[n] = from[n];
        ++n;
        if (from[n - 1] == '\n') {
            break;
        }
    }
    row_text[n] = '\0';
    return from + n;
}

template <typename Step> uint16_t timed(Step step) {
    PitStopwatch watch;
    pit_stopwatch_start(watch);
    step();
    // The report keeps 16 bits, so a step has to end within 65,535 clocks, about 55 ms.
    return static_cast<uint16_t>(pit_stopwatch_clocks(watch));
}

// `to` needs room for every copy and the NUL: 80 x "x" takes 81 bytes.
void fill(char* to, const char* piece, int times) {
    char* out = to;
    for (int i = 0; i < times; ++i) {
        for (const char* p = piece; *p != '\0'; ++p) {
            *out++ = *p;
        }
    }
    *out = '\0';
}

} // namespace

int console_timing_main() {
    console_start();
    // The first timed restore_palette() comes before the loop's own save_palette().
    save_palette();
    static char letters[81];
    static char renditions[80];
    static char forwards[80];
    fill(letters, "x", 80);
    fill(renditions, "\033[1;33m", 10);
    fill(forwards, "\033[5C", 10);

    home();
    const char* next = title_screen;
    for (int row = 0; row < console_timing_title_rows; ++row) {
        next = copy_row(next);
        report.title_rows[row] = timed([] { console_write("%s", row_text); });
    }
    for (int i = 0; i < console_timing_repeats; ++i) {
        home();
        report.plain[i] = timed([] { write_text(letters); });
        home();
        report.plain_formatted[i] = timed([] { console_write("%s", letters); });
        home();
        report.rendition[i] = timed([] { write_text(renditions); });
        write_text("\033[0m");
        home();
        report.forward[i] = timed([] { write_text(forwards); });
        report.blank[i] = timed([] { blank_text_screen(); });
        report.restore[i] = timed([] { restore_palette(); });
        report.save[i] = timed([] { save_palette(); });
        report.clear[i] = timed([] { write_text("\033[2J"); });
        report.nothing[i] = timed([] {});
    }
    home();
    // All members are uint16_t arrays, so the report reads as 23 + 9 x 4 = 59 words, for cells 800
    // to 858.
    const uint16_t* words = reinterpret_cast<const uint16_t*>(&report);
    for (uint16_t i = 0; i < sizeof report / 2; ++i) {
        text_memory_write(static_cast<uint16_t>(console_timing_first_cell + i), words[i]);
    }
    return 0;
}

// What finding out the terminal's capabilities costs before the first byte
// of the show can go out: the terminfo reads, and the probe's first batch
// and the record made from a whole set of answers.
#include "monitor/key_decoder.h"
#include "terminal/capability_probe.h"
#include "terminal_os/terminfo_database.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// TERM's own entry and its -direct sibling, as the front end reads them at
// start.
void BM_ReadTerminfo(benchmark::State& state, const char* term) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(terminal::read_terminfo(term));
    }
}
BENCHMARK_CAPTURE(BM_ReadTerminfo, xterm_256color, "xterm-256color")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadTerminfo, mlterm, "mlterm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadTerminfo, unknown, "no-such-terminal")->Unit(benchmark::kMicrosecond);

// The first questions, and the answers of a terminal that reports all 18
// colours decoded and taken, up to the second batch.
void BM_ProbeFirstBatchAnswered(benchmark::State& state) {
    std::string answers =
        "\x1b[2;1R\x1b]10;rgb:0000/0000/0000\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x1b\\";
    for (int i = 0; i < 16; ++i) {
        answers += "\x1b]4;" + std::to_string(i) + ";rgb:cdcd/0000/0000\x1b\\";
    }
    answers += "\x1bP>|XTerm(379)\x1b\\\x1b[>41;379;0c\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answers.data());
    for (auto _ : state) {
        terminal::CapabilityProbe probe(terminal::TerminalEnvironment{},
                                        terminal::PaletteProtocol::osc);
        benchmark::DoNotOptimize(probe.start(terminal::Nanos(0)));
        monitor::InputDecoder decoder;
        decoder.set_cursor_report_expected(true);
        std::vector<monitor::InputEvent> events;
        decoder.feed(std::span(bytes, answers.size()), terminal::Nanos(0), events);
        for (const monitor::InputEvent& e : events) {
            probe.take(std::get<terminal::Reply>(e), terminal::Nanos(0));
        }
        benchmark::DoNotOptimize(probe.next());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answers.size()));
}
BENCHMARK(BM_ProbeFirstBatchAnswered)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

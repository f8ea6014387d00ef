// How much host time the program's stages cost on the virtual PC in
// simulated time, where a test plays the whole show.
#include "console/console.h"
#include "screen/screen.h"
#include "show/show.h"
#include "title/title_screen.h"
#include "virtual_pc/machine.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// One whole show, key pressed 6 s in, output to a file.
void BM_WholeShowInSimulatedTime(benchmark::State& state) {
    for (auto _ : state) {
        vpc::SimulatedClock clock;
        vpc::Machine machine(clock);
        machine.dos().bind_output({vpc::Device::file, [](std::span<const std::uint8_t>) {}});
        machine.keyboard().press(vpc::keys::enter, 6s);
        const vpc::RunResult result = machine.run(program_main);
        benchmark::DoNotOptimize(result.exit_status);
        state.counters["simulated_s"] = std::chrono::duration<double>(clock.now()).count();
    }
}
BENCHMARK(BM_WholeShowInSimulatedTime)->Unit(benchmark::kMillisecond);

// The 64 fade passes alone.
void BM_FadeInSimulatedTime(benchmark::State& state) {
    for (auto _ : state) {
        vpc::SimulatedClock clock;
        vpc::Machine machine(clock);
        machine.run([] { return fade_palette_to_black(); });
    }
}
BENCHMARK(BM_FadeInSimulatedTime)->Unit(benchmark::kMillisecond);

// The title through the ANSI console driver, as DOS hands it over.
void BM_TitleThroughAnsiConsole(benchmark::State& state) {
    vpc::TextMemory text;
    vpc::Bios bios;
    vpc::AnsiConsole console(text, bios);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(title_screen);
    const std::size_t length = std::strlen(title_screen);
    for (auto _ : state) {
        console.write(std::span(bytes, length));
        benchmark::DoNotOptimize(text.generation());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_TitleThroughAnsiConsole);

} // namespace

BENCHMARK_MAIN();

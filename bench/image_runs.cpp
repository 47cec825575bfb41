// Wall time of one run of the bare-metal image on the Cortex-M0 model,
// against the 102 ms the real device takes. The image is the arm preset's
// (HUMITRACE_IMAGE overrides it). Before the timing, one run's figures:
// instructions and cycles, the cycles of one %d and one %f line's
// formatting, the run's duration over its serial-wire time, and the
// instructions per hook call of the fast core and the exact one. The runs
// are timed on both cores (the second argument: 1 for the exact one), each
// with a fresh engine and with the engine kept from the run before, as a
// campaign's worker runs them (the third: 1 to keep it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_image.h"
#include "emu/core/engine_pool.h"
#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"

namespace {

using bench::image;
using bench::image_path;

std::string text_at(const emu::ElfImage &elf, std::uint32_t address)
{
    for (const emu::Segment &s : elf.segments)
        if (address >= s.load_address && address < s.load_address + s.bytes.size())
            return reinterpret_cast<const char *>(s.bytes.data() + (address - s.load_address));
    return {};
}

void report(unsigned wait_states)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    emu::Options options;
    options.wait_states = wait_states;
    options.timed_function = "snprintf";
    emu::Machine machine(board, image(), options);
    emu::Result r = machine.run();
    std::uint64_t d_cycles = 0, f_cycles = 0;
    for (const emu::TimedCall &c : machine.timed_calls()) {
        std::string format = text_at(image(), c.args[2]);
        if (!f_cycles && format.find("%f") != std::string::npos)
            f_cycles = c.cycles;
        if (!d_cycles && format.find("%d") != std::string::npos)
            d_cycles = c.cycles;
    }
    double wire = static_cast<double>(board.uart.sent().size() * sim::Uart::kCharNs);
    emu::Options exact = options;
    exact.exact = true;
    sim::Board exact_board;
    exact_board.sensor.image = sim::default_image();
    emu::Result e = emu::Machine(exact_board, image(), exact).run();
    std::fprintf(stderr,
                 "image, %u wait states: instructions per hook call %.2f on the fast core (%llu blocks run whole), "
                 "%.2f on the exact one; %llu poll laps counted at once, %llu of them in SysTick waits\n",
                 wait_states, static_cast<double>(r.instructions) / static_cast<double>(r.code_hook_calls),
                 static_cast<unsigned long long>(r.fast_blocks),
                 static_cast<double>(e.instructions) / static_cast<double>(e.code_hook_calls),
                 static_cast<unsigned long long>(r.polls_skipped), static_cast<unsigned long long>(r.counter_laps));
    std::fprintf(stderr,
                 "image, %u wait states: %llu instructions, %llu cycles; snprintf of the first %%d line %llu cycles, "
                 "of the first %%f line %llu cycles; duration / serial wire %.4f; stack %u, heap %u bytes\n",
                 wait_states, static_cast<unsigned long long>(r.instructions),
                 static_cast<unsigned long long>(r.cycles), static_cast<unsigned long long>(d_cycles),
                 static_cast<unsigned long long>(f_cycles), static_cast<double>(board.uart.idle_at()) / wire,
                 r.stack_high_water.value_or(0), r.heap_high_water.value_or(0));
}

void BM_ImageRun(benchmark::State &state)
{
    const emu::ElfImage &elf = image();
    emu::Options options;
    options.wait_states = static_cast<unsigned>(state.range(0));
    options.exact = state.range(1) != 0;
    emu::EnginePool engines;
    if (state.range(2))
        options.engines = &engines;
    for (auto _ : state) {
        sim::Board board;
        board.sensor.image = sim::default_image();
        emu::Machine machine(board, elf, options);
        emu::Result r = machine.run();
        if (r.outcome != emu::Outcome::idle)
            state.SkipWithError(r.message.c_str());
        benchmark::DoNotOptimize(board.uart.sent().size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageRun)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->ArgNames({"ws", "exact", "reuse"})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    for (unsigned ws = 0; ws <= 2; ++ws)
        report(ws);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

// Full native firmware runs per second: the rate at which random register
// images can be checked.
#include <benchmark/benchmark.h>

#include "app/humitrace.h"
#include "platform/host/host_backend.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"

static void BM_FullRun(benchmark::State &state)
{
    sim::RegisterImage image = sim::default_image();
    for (auto _ : state) {
        sim::Board board;
        board.sensor.image = image;
        host::Session session(board);
        session.run(humitrace_run);
        benchmark::DoNotOptimize(board.uart.sent().size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullRun)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

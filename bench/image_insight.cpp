// What looking inside an image run costs: one default run of the image on
// the Cortex-M0 model with nothing, with the cycle profile (--profile) and
// with coverage (--coverage), each with its output written (to memory), as
// humitrace-sim does it. The image is the arm preset's (HUMITRACE_IMAGE
// overrides it).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_image.h"
#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "emu/insight/coverage.h"
#include "emu/insight/profile.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"

namespace {

using bench::image;
using bench::image_path;

enum Facility { kNone, kProfile, kCoverage };

void BM_ImageRunWith(benchmark::State &state)
{
    const emu::ElfImage &elf = image();
    auto facility = static_cast<Facility>(state.range(0));
    for (auto _ : state) {
        sim::Board board;
        board.sensor.image = sim::default_image();
        emu::Options options;
        std::optional<emu::Profile> profile;
        std::unique_ptr<emu::Coverage> coverage;
        if (facility == kProfile)
            options.profile = &profile.emplace();
        if (facility == kCoverage) {
            coverage = std::make_unique<emu::Coverage>();
            options.coverage = coverage.get();
        }
        emu::Machine machine(board, elf, options);
        emu::Result r = machine.run();
        if (r.outcome != emu::Outcome::idle)
            state.SkipWithError(r.message.c_str());
        std::ostringstream out;
        std::string error;
        if (profile)
            profile->write_folded(out);
        if (coverage && !emu::write_lcov(out, *coverage, image_path(), elf, HUMITRACE_SOURCE_DIR, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(out.str().size());
    }
    state.SetLabel(facility == kNone ? "none" : facility == kProfile ? "--profile" : "--coverage");
}
BENCHMARK(BM_ImageRunWith)->Arg(kNone)->Arg(kProfile)->Arg(kCoverage)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// Every way of running an image against the plain path: the block core and
// the exact core, poll loops and SysTick waits counted at once or
// executed, a fresh engine and one kept from a run of the same image with
// other options. Each run of the input (fuzz_machine's: a header, then
// Thumb code; see machine_image.h) must end as the plain one does: the
// same outcome and message, instructions, cycles, end and starts, the
// same characters at the same times and the same bus edges.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "emu/core/engine_pool.h"
#include "emu/core/machine.h"
#include "fuzz/check.h"
#include "fuzz/machine_image.h"
#include "sim/faults/faults.h"
#include "sim/models/board.h"

namespace {

using namespace fuzz_image;

struct Way {
    const char *name;
    bool shortcuts, exact, skip, kept;
};

// The plain path first: what the others are held to.
constexpr Way kWays[] = {
    {"the plain path", false, false, false, false},
    {"the block core", true, false, true, false},
    {"the exact core", true, true, true, false},
    {"the block core, every lap executed", true, false, false, false},
    {"the block core on a kept engine", true, false, true, true},
    {"the exact core on a kept engine", true, true, true, true},
};

struct Seen {
    emu::Result r;
    std::vector<sim::Uart::Char> sent;
    std::vector<sim::Edge> edges;
};

Seen run(const Header &h, const emu::ElfImage &image, emu::Options o)
{
    Seen s;
    sim::Board board;
    board.bus.record(true);
    const auto injector = fault_party(board, h);
    try {
        s.r = emu::Machine(board, image, o).run();
    } catch (const std::exception &e) {
        check(false, "the machine sets up on any image the loader takes", e.what());
    }
    s.sent = board.uart.sent();
    s.edges = board.bus.edges();
    return s;
}

std::string summary(const Seen &s)
{
    return std::to_string(static_cast<int>(s.r.outcome)) + " \"" + s.r.message + "\", " +
           std::to_string(s.r.instructions) + " instructions, " + std::to_string(s.r.cycles) + " cycles, end " +
           std::to_string(s.r.end) + " ns, " + std::to_string(s.r.starts) + " starts, " +
           std::to_string(s.sent.size()) + " characters, " + std::to_string(s.edges.size()) + " edges";
}

// Where `got` first differs from `want`, or empty.
std::string difference(const Seen &got, const Seen &want)
{
    const emu::Result &a = got.r, &b = want.r;
    if (a.outcome != b.outcome || a.message != b.message || a.instructions != b.instructions ||
        a.cycles != b.cycles || a.end != b.end || a.starts != b.starts || got.sent.size() != want.sent.size() ||
        got.edges.size() != want.edges.size())
        return summary(got) + "\nagainst " + summary(want);
    for (std::size_t i = 0; i < got.sent.size(); ++i)
        if (got.sent[i].byte != want.sent[i].byte || got.sent[i].start != want.sent[i].start)
            return "character " + std::to_string(i) + ": " + std::to_string(got.sent[i].byte) + " at " +
                   std::to_string(got.sent[i].start) + " ns against " + std::to_string(want.sent[i].byte) + " at " +
                   std::to_string(want.sent[i].start) + " ns";
    for (std::size_t i = 0; i < got.edges.size(); ++i) {
        const sim::Edge &x = got.edges[i], &y = want.edges[i];
        if (x.time != y.time || x.line != y.line || x.level != y.level || x.by != y.by)
            return "edge " + std::to_string(i) + ": at " + std::to_string(x.time) + " ns against " +
                   std::to_string(y.time) + " ns";
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Input input = read_input(data, size);
    const Header &h = input.header;
    const emu::ElfImage &image = input.image;

    emu::Options base;
    base.wait_states = h.wait_states;
    base.resets = h.resets;
    base.limit = h.limit;
    base.ram_pattern = h.ram_pattern;

    // The kept engine ran the image before with other wait states, RAM
    // and resets, and, for the second, on the other core.
    emu::EnginePool pool;
    {
        emu::Options before = base;
        before.wait_states = (h.wait_states + 1) % 16;
        before.ram_pattern = ~h.ram_pattern;
        before.resets.clear();
        before.engines = &pool;
        run(h, image, before);
    }

    Seen plain;
    for (const Way &w : kWays) {
        emu::Options o = base;
        o.shortcuts = w.shortcuts;
        o.exact = w.exact;
        o.skip_polls = w.skip;
        o.engines = w.kept ? &pool : nullptr;
        Seen s = run(h, image, o);
        if (!w.shortcuts) {
            plain = std::move(s);
            if (std::getenv("FUZZ_PATHS_VERBOSE"))
                std::fprintf(stderr, "%s: %s\n", w.name, summary(plain).c_str());
            continue;
        }
        std::string d = difference(s, plain);
        check(d.empty(), "every way of running an image ends as the plain path does",
              std::string(w.name) + ": " + d);
    }
    return 0;
}

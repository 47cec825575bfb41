// Runs on an engine kept from the runs before (emu::EnginePool, as
// humitrace-sim-image --serve-runs keeps them) against runs that each set
// up a fresh engine: over a table of stimuli run in several orders, a
// faulting or hostile run among them, the same status, serial output,
// messages, --timing report, bus log and waveform; in process the same
// outcome, instructions, cycles, edges and figures. And what the pool
// hands out: only an engine of the same image, and none after the
// engine's own error.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/core/engine_pool.h"
#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "testing/run.h"
#include "tools/sim/sim_run.h"

using testing_support::command_line;
using testing_support::expect_same_outputs;
using testing_support::run_with_outputs;
using testing_support::RunOutputs;

namespace {

using testing_support::arm_file;

const std::string kImage = arm_file("humitrace.elf");

// One humitrace-sim run of `args` in this process, every output to files;
// with `engines`, the run takes its engine from there and leaves it there.
RunOutputs run(const std::vector<std::string> &args, emu::EnginePool *engines = nullptr)
{
    return run_with_outputs(args, "reuse", engines);
}

std::vector<std::vector<std::string>> stimuli()
{
    std::vector<std::vector<std::string>> clean = {
        {},
        {"--wait-states", "2"},
        {"--wait-states", "15"},
        {"--reset-at", "1500"},
        {"--reset-at", "31234.567", "--wait-states", "1"},
        {"--reset-at", "10000", "--reset-at", "20000.3", "--reset-at", "20400", "--wait-states", "2"},
        {"--fault", "stretch@5:2500"},
        {"--fault", "sda-glitch@3.5", "--wait-states", "2"},
        {"--fault", "arbitration@4"},
        {"--absent"},
        {"--set", "0x28=XX"},
        {"--run-limit", "0.0312345", "--wait-states", "2"},
        {"--exact-core"},
        {"--exact-core", "--wait-states", "2", "--reset-at", "20000.3"},
        {"--ram-pattern", "7"},
        {"--ram-pattern", "12345", "--wait-states", "15"},
    };
    std::vector<std::vector<std::string>> table;
    for (auto &args : clean) {
        std::vector<std::string> a = {"--image", kImage};
        a.insert(a.end(), args.begin(), args.end());
        table.push_back(a);
    }
    // Hostile images: code in RAM overwritten, the stack overflowed, an
    // unmapped read (the engine's own error), RAM left unzeroed (its output
    // is the power-up pattern's), output floods, a trap, a sleep.
    for (const char *name : {"flood-rewrite.elf", "strict-stack_overflow.elf", "strict-unmapped_read.elf",
                             "startup-no-bss-zeroing.elf", "flood-lines.elf", "strict-trap.elf", "strict-wfe.elf",
                             "heap-probe-forward.elf", "strict-udf.elf"})
        for (const char *ws : {"0", "2"})
            table.push_back({"--image", arm_file(name), "--run-limit", "0.05", "--wait-states", ws});
    table.push_back({"--image", arm_file("startup-no-bss-zeroing.elf"), "--ram-pattern", "7"});
    table.push_back({"--image", arm_file("flood-rewrite.elf"), "--exact-core"});
    return table;
}

TEST(EngineReuse, RunsAgreeWithFreshEnginesInAnyOrder)
{
    const auto table = stimuli();
    std::vector<RunOutputs> fresh;
    for (const auto &args : table)
        fresh.push_back(run(args));

    std::vector<std::size_t> forward(table.size()), reversed, hostile_first;
    for (std::size_t i = 0; i < table.size(); ++i)
        forward[i] = i;
    reversed.assign(forward.rbegin(), forward.rend());
    // Each clean run after a hostile one and after a faulting run of the
    // shipped image (its run limit cut it), and the hostile images twice.
    const std::size_t cut = 11, first_hostile = 16;
    for (std::size_t i = 0; i < first_hostile; ++i)
        hostile_first.insert(hostile_first.end(), {first_hostile + i % (table.size() - first_hostile), cut, i});
    for (std::size_t i = first_hostile; i < table.size(); ++i)
        hostile_first.insert(hostile_first.end(), {i, i});

    emu::EnginePool pool;
    for (const auto *order : {&forward, &reversed, &hostile_first})
        for (std::size_t i : *order) {
            SCOPED_TRACE(command_line(table[i]));
            expect_same_outputs(run(table[i], &pool), fresh[i]);
        }
    // The clean runs of the shipped image took a kept engine.
    EXPECT_GT(pool.reused(), 3 * first_hostile);
}

struct InProcess {
    emu::Result result;
    std::vector<sim::Edge> edges;
    std::string sent;
    std::vector<std::uint64_t> timed; // cycles of each call of Options::timed_function
};

InProcess run_machine(const emu::ElfImage &elf, emu::Options o)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    emu::Machine machine(board, elf, o);
    InProcess r{machine.run(), board.bus.edges(), board.uart.text(), {}};
    for (const emu::TimedCall &c : machine.timed_calls())
        r.timed.push_back(c.cycles);
    return r;
}

void expect_same(const InProcess &got, const InProcess &fresh)
{
    EXPECT_EQ(got.result.outcome, fresh.result.outcome);
    EXPECT_EQ(got.result.message, fresh.result.message);
    EXPECT_EQ(got.result.instructions, fresh.result.instructions);
    EXPECT_EQ(got.result.cycles, fresh.result.cycles);
    EXPECT_EQ(got.result.end, fresh.result.end);
    EXPECT_EQ(got.result.polls_skipped, fresh.result.polls_skipped);
    EXPECT_EQ(got.result.starts, fresh.result.starts);
    EXPECT_EQ(got.result.stack_high_water, fresh.result.stack_high_water);
    EXPECT_EQ(got.result.heap_high_water, fresh.result.heap_high_water);
    EXPECT_EQ(got.result.i2c_busy, fresh.result.i2c_busy);
    EXPECT_EQ(got.result.code_hook_calls, fresh.result.code_hook_calls);
    EXPECT_EQ(got.result.fast_blocks, fresh.result.fast_blocks);
    EXPECT_EQ(got.sent, fresh.sent);
    EXPECT_EQ(got.timed, fresh.timed);
    ASSERT_EQ(got.edges.size(), fresh.edges.size());
    for (std::size_t i = 0; i < got.edges.size(); ++i) {
        EXPECT_EQ(got.edges[i].time, fresh.edges[i].time) << i;
        EXPECT_EQ(got.edges[i].line, fresh.edges[i].line) << i;
        EXPECT_EQ(got.edges[i].level, fresh.edges[i].level) << i;
    }
}

TEST(EngineReuse, InProcessTheSameInstructionsCyclesAndEdges)
{
    std::string error;
    auto elf = emu::load_elf(kImage, error);
    ASSERT_TRUE(elf) << error;
    std::vector<emu::Options> table;
    for (unsigned ws : {0u, 2u, 15u})
        for (bool exact : {false, true}) {
            emu::Options o;
            o.wait_states = ws;
            o.exact = exact;
            table.push_back(o);
        }
    table[1].resets = {31'234'567};
    table[2].ram_pattern = 99;
    table[3].resets = {1'500'000, 20'000'300};
    table[4].limit = 31'234'500;
    // A mark of its own at a function's entry: the blocks worked out in
    // flash without it do not hold.
    table[5].timed_function = "snprintf";
    table.push_back(table[0]);
    table.back().timed_function = "snprintf";
    std::vector<InProcess> fresh;
    for (const emu::Options &o : table)
        fresh.push_back(run_machine(*elf, o));
    EXPECT_EQ(fresh[4].result.outcome, emu::Outcome::limit);
    EXPECT_GT(fresh.back().timed.size(), 10u);

    emu::EnginePool pool;
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t k = 0; k < table.size(); ++k) {
            std::size_t i = pass ? table.size() - 1 - k : k;
            SCOPED_TRACE(i);
            emu::Options o = table[i];
            o.engines = &pool;
            expect_same(run_machine(*elf, o), fresh[i]);
        }
    EXPECT_EQ(pool.made(), 1u);
    EXPECT_EQ(pool.reused(), 2 * table.size() - 1);
}

// An image without symbols whose reset handler jumps to RAM no segment
// fills: it runs the power-up pattern's bytes there, as far as they go.
emu::ElfImage jump_to_ram()
{
    const std::uint8_t flash[] = {
        0x00, 0x40, 0x00, 0x20, // initial SP: the top of RAM
        0x09, 0x00, 0x00, 0x00, // reset: 0x08, Thumb
        0x00, 0x48,             // ldr r0, [pc, #0]
        0x00, 0x47,             // bx r0
        0x01, 0x10, 0x00, 0x20, // 0x20001000, Thumb
    };
    emu::ElfImage image;
    image.entry = 0x09;
    image.segments.push_back({0, std::vector<std::uint8_t>(std::begin(flash), std::end(flash))});
    return image;
}

TEST(EngineReuse, CodeARunBeforeRanFromRamIsNotRunAgain)
{
    // Each pattern puts other code at the same RAM address: a kept engine
    // that ran what a pattern before left there would give that run's
    // figures. The seeds are those whose code ends in a check of the
    // machine's (the engine is kept), after more than the jump.
    emu::ElfImage image = jump_to_ram();
    std::vector<std::uint32_t> seeds;
    std::vector<InProcess> fresh;
    for (std::uint32_t seed = 1; seed < 400 && seeds.size() < 6; ++seed) {
        emu::EnginePool probe;
        emu::Options o;
        o.ram_pattern = seed;
        o.limit = 1'000'000;
        o.engines = &probe;
        InProcess r = run_machine(image, o);
        if (probe.size() == 1 && r.result.instructions > 4) {
            seeds.push_back(seed);
            fresh.push_back(r);
        }
    }
    ASSERT_GE(seeds.size(), 3u);
    emu::EnginePool pool;
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t k = 0; k < seeds.size(); ++k) {
            std::size_t i = pass ? seeds.size() - 1 - k : k;
            SCOPED_TRACE(seeds[i]);
            emu::Options o;
            o.ram_pattern = seeds[i];
            o.limit = 1'000'000;
            o.engines = &pool;
            o.exact = k % 2;
            InProcess got = run_machine(image, o);
            o.engines = nullptr;
            expect_same(got, run_machine(image, o));
        }
    EXPECT_EQ(pool.made(), 1u);
}

TEST(EngineReuse, OnlyTheSameImageTakesAKeptEngine)
{
    std::string error;
    auto elf = emu::load_elf(kImage, error);
    ASSERT_TRUE(elf) << error;
    auto other = emu::load_elf(arm_file("strict-stack_overflow.elf"), error);
    ASSERT_TRUE(other) << error;
    // The same image but for four bytes at the end of flash it never reads.
    emu::ElfImage changed = *elf;
    changed.segments.push_back({emu::kFlashSize - 4, {1, 2, 3, 4}});
    emu::EnginePool pool(2);
    emu::Options o;
    o.engines = &pool;
    o.limit = 1'000'000;
    run_machine(*elf, o);
    run_machine(*other, o);
    EXPECT_EQ(pool.made(), 2u);
    EXPECT_EQ(pool.size(), 2u);
    run_machine(*elf, o);
    run_machine(*other, o);
    EXPECT_EQ(pool.reused(), 2u);
    // Another image's bytes: an engine of its own, and the one used
    // longest ago goes.
    run_machine(changed, o);
    EXPECT_EQ(pool.made(), 3u);
    EXPECT_EQ(pool.size(), 2u);
    run_machine(*other, o);
    EXPECT_EQ(pool.reused(), 3u);
    run_machine(*elf, o);
    EXPECT_EQ(pool.made(), 4u);
}

TEST(EngineReuse, AnEnginesOwnErrorKeepsNoEngine)
{
    std::string error;
    auto elf = emu::load_elf(arm_file("strict-unmapped_read.elf"), error);
    ASSERT_TRUE(elf) << error;
    emu::EnginePool pool;
    emu::Options o;
    o.engines = &pool;
    InProcess r = run_machine(*elf, o);
    EXPECT_EQ(r.result.outcome, emu::Outcome::fault);
    EXPECT_NE(r.result.message.find("unmapped"), std::string::npos) << r.result.message;
    EXPECT_EQ(pool.size(), 0u);
    // A fault the machine finds leaves the engine as a run can go on from.
    auto overflow = emu::load_elf(arm_file("strict-stack_overflow.elf"), error);
    ASSERT_TRUE(overflow) << error;
    r = run_machine(*overflow, o);
    EXPECT_NE(r.result.message.find("stack overflow"), std::string::npos) << r.result.message;
    EXPECT_EQ(pool.size(), 1u);
}

} // namespace

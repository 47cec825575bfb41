// The image's run on the fast core (a hook per block of instructions, the
// cycles worked out at each access) against the exact one (a hook before
// every instruction): over a table of stimuli, the same status, serial
// output, messages and --timing report, bus log and waveform, profile and
// coverage; and the same instructions, cycles and edges in process.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "testing/run.h"

using testing_support::read_file;
using testing_support::run_sim;
using testing_support::CliResult;
using testing_support::command_line;
using testing_support::expect_same_outputs;
using testing_support::own_file;
using testing_support::run_with_outputs;
using testing_support::RunOutputs;

namespace {

using testing_support::arm_file;

const std::string kImage = arm_file("humitrace.elf");

// One run of `args` on one core; `files`: with every output it writes.
RunOutputs run(std::vector<std::string> args, bool exact, bool files)
{
    if (exact)
        args.push_back("--exact-core");
    if (files)
        return run_with_outputs(args, exact ? "exact" : "fast");
    CliResult r = run_sim(args);
    return {r.status, r.out, r.err, "", ""};
}

void expect_same(const std::vector<std::string> &args, bool files = true)
{
    RunOutputs exact = run(args, true, files), fast = run(args, false, files);
    expect_same_outputs(fast, exact);
    if (files) {
        EXPECT_FALSE(exact.vcd.empty());
    }
}

TEST(DualPath, TheImageAgreesOverStimuli)
{
    std::vector<std::vector<std::string>> table = {{}};
    for (const char *ws : {"0", "1", "2", "6", "15"})
        table.push_back({"--wait-states", ws});
    for (const char *f : {"stretch@3:300", "stretch@5:2500", "stretch@20:3000", "sda-low@3", "sda-low@20:30",
                          "sda-low@7:90", "scl-low@5", "sda-glitch@3.5", "sda-glitch@20.5", "arbitration@4",
                          "arbitration@20", "nack-addr@3", "nack-reg@5", "nack-read@20", "bus-error@7"})
        for (const char *ws : {"0", "2"})
            table.push_back({"--fault", f, "--wait-states", ws});
    table.push_back({"--absent"});
    table.push_back({"--absent", "--wait-states", "2"});
    table.push_back({"--set", "0x28=XX"});
    // Resets: early, in a transaction, in the middle of a line, and several.
    for (const char *at : {"5", "1500", "31234.567", "60000.001"})
        for (const char *ws : {"0", "1"})
            table.push_back({"--reset-at", at, "--wait-states", ws});
    table.push_back({"--reset-at", "10000", "--reset-at", "20000.3", "--reset-at", "20400"});
    // A reset at each cycle of a few, and a run limit that cuts a run.
    for (int ns = 31'250'000; ns < 31'250'000 + 8 * 21; ns += 21)
        table.push_back({"--reset-at", std::to_string(ns / 1000) + "." + std::to_string(ns % 1000 + 1000).substr(1),
                         "--wait-states", "1"});
    table.push_back({"--run-limit", "0.05"});
    table.push_back({"--run-limit", "0.0312345", "--wait-states", "2"});
    for (const auto &args : table) {
        std::vector<std::string> a = {"--image", kImage};
        a.insert(a.end(), args.begin(), args.end());
        SCOPED_TRACE(command_line(args));
        expect_same(a);
    }
}

TEST(DualPath, HostileImagesAgree)
{
    // Every test image of the arm preset that breaks a rule: the same fault
    // at the same instruction, with the same outputs before it.
    std::vector<std::string> images;
    for (const auto &e : std::filesystem::directory_iterator(HUMITRACE_ARM_DIR)) {
        std::string name = e.path().filename().string();
        if (name.ends_with(".elf") &&
            (name.starts_with("strict-") || name.starts_with("flood-") || name.starts_with("call-order-")))
            images.push_back(name);
    }
    std::sort(images.begin(), images.end());
    ASSERT_GT(images.size(), 30u);
    for (const std::string &name : images) {
        SCOPED_TRACE(name);
        for (const char *ws : {"0", "2"})
            expect_same({"--image", arm_file(name), "--run-limit", "0.2", "--wait-states", ws});
    }
}

TEST(DualPath, ProfileAndCoverageAgree)
{
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"--wait-states", "2"}, {"--reset-at", "31234.567"}, {"--fault", "stretch@5:2500"}}) {
        SCOPED_TRACE(command_line(args));
        std::string folded[2], lcov[2];
        for (int exact = 0; exact < 2; ++exact) {
            std::string p = own_file("folded"), c = own_file("info");
            std::vector<std::string> a = {"--image", kImage, "--profile", p, "--coverage", c};
            a.insert(a.end(), args.begin(), args.end());
            if (exact)
                a.push_back("--exact-core");
            auto r = run_sim(a);
            ASSERT_EQ(r.status, 0) << r.err;
            folded[exact] = read_file(p);
            lcov[exact] = read_file(c);
        }
        EXPECT_FALSE(folded[1].empty());
        EXPECT_EQ(folded[0], folded[1]);
        EXPECT_EQ(lcov[0], lcov[1]);
    }
}

TEST(DualPath, TheFastCoreRunsBlocksAndTheSameCycles)
{
    // In process: the same instructions, cycles, end and edges, the fast
    // core taking one hook call for several instructions.
    std::string error;
    auto elf = emu::load_elf(kImage, error);
    ASSERT_TRUE(elf) << error;
    for (unsigned ws : {0u, 2u}) {
        SCOPED_TRACE(ws);
        emu::Result r[2];
        std::vector<sim::Edge> edges[2];
        for (int exact = 0; exact < 2; ++exact) {
            sim::Board board;
            board.sensor.image = sim::default_image();
            board.bus.record(true);
            emu::Options o;
            o.wait_states = ws;
            o.exact = exact;
            emu::Machine machine(board, *elf, o);
            r[exact] = machine.run();
            edges[exact] = board.bus.edges();
        }
        EXPECT_EQ(r[0].outcome, emu::Outcome::idle) << r[0].message;
        EXPECT_EQ(r[0].instructions, r[1].instructions);
        EXPECT_EQ(r[0].cycles, r[1].cycles);
        EXPECT_EQ(r[0].end, r[1].end);
        EXPECT_EQ(r[0].polls_skipped, r[1].polls_skipped);
        ASSERT_EQ(edges[0].size(), edges[1].size());
        for (std::size_t i = 0; i < edges[0].size(); ++i) {
            EXPECT_EQ(edges[0][i].time, edges[1][i].time) << i;
            EXPECT_EQ(edges[0][i].level, edges[1][i].level) << i;
        }
        EXPECT_EQ(r[1].fast_blocks, 0u);
        EXPECT_GT(r[0].fast_blocks, 10'000u);
        // Several instructions per hook call.
        EXPECT_LT(r[0].code_hook_calls * 3, r[1].code_hook_calls);
    }
}

} // namespace

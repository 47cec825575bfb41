// The shortcuts a run takes (the block core, poll loops and SysTick waits
// counted at once, an engine kept from a run before) against the plain
// path, humitrace-sim --no-shortcuts: code copied into RAM and replaced
// after a reset, a poll loop whose load writes its own base, resets to
// the cycle across blocks of flash loads that wait and across waits on
// SysTick; a return awaited inside a block; a reset exactly on a
// boundary, a store over code at either end of RAM; and what the kept
// engine is kept by.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/core/engine_pool.h"
#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "testing/machine_seen.h"
#include "testing/run.h"
#include "testing/tiny_image.h"

using testing_support::arm_file;
using testing_support::command_line;
using testing_support::expect_same_outputs;
using testing_support::run_sim;
using testing_support::run_with_outputs;
using testing_support::RunOutputs;

namespace {

using testing_support::bytes_of;
using testing_support::tiny_image;

using Seen = testing_support::MachineSeen;

Seen run_machine(const emu::ElfImage &image, const emu::Options &o)
{
    Seen s;
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    s.r = emu::Machine(board, image, o).run();
    s.sent = board.uart.sent();
    s.edges = board.bus.edges();
    return s;
}

void expect_same(const Seen &got, const Seen &want) { testing_support::expect_same_run(got, want); }

emu::Options plain(emu::Options o)
{
    o.shortcuts = false;
    return o;
}

// ---- the two cases, as a user runs them ---------------------------------------

TEST(FastPaths, CodeReplacedInRamAndALoadIntoItsBaseEndAsThePlainPath)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err; // what the run shows (empty: nothing asked)
    } cases[] = {
        // Each function copied to RAM after the reset returns 2.
        {{"--image", arm_file("strict-stale_ram.elf"), "--reset-at", "5000"}, 0, "after the reset: 2 2 2\n", ""},
        {{"--image", arm_file("strict-stale_ram.elf"), "--reset-at", "5000", "--wait-states", "2"},
         0, "after the reset: 2 2 2\n", ""},
        // The second lap of the poll loads from the state it read, at once.
        {{"--image", arm_file("strict-poll_base.elf")}, 1, "", "unaligned 4-byte read of 0x00000005 at PC"},
        {{"--image", arm_file("strict-poll_base.elf"), "--wait-states", "3"}, 1, "", "unaligned 4-byte read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(command_line(c.args));
        RunOutputs ways[3];
        const char *flags[3] = {nullptr, "--exact-core", "--no-shortcuts"};
        for (int w = 0; w < 3; ++w) {
            std::vector<std::string> args = c.args;
            if (flags[w])
                args.push_back(flags[w]);
            ways[w] = run_with_outputs(args, flags[w] ? flags[w] + 2 : "default");
        }
        EXPECT_EQ(ways[2].status, c.status) << ways[2].err;
        EXPECT_NE(ways[2].out.find(c.out), std::string::npos) << ways[2].out;
        EXPECT_NE(ways[2].err.find(c.err), std::string::npos) << ways[2].err;
        for (int w = 0; w < 2; ++w) {
            SCOPED_TRACE(flags[w] ? flags[w] : "the default way");
            expect_same_outputs(ways[w], ways[2]);
        }
    }
}

TEST(FastPaths, ThePollLoadIntoItsBaseFaultsAtItsSecondLap)
{
    // In process: the fault at the cycle it comes on the plain path, no
    // lap of the loop counted at once (the poll loops before it fill the
    // FIFO a character at a time and may be).
    std::string error;
    auto elf = emu::load_elf(arm_file("strict-poll_base.elf"), error);
    ASSERT_TRUE(elf) << error;
    for (unsigned ws : {0u, 2u}) {
        SCOPED_TRACE(ws);
        emu::Options o;
        o.wait_states = ws;
        Seen want = run_machine(*elf, plain(o));
        ASSERT_EQ(want.r.outcome, emu::Outcome::fault);
        o.exact = false;
        expect_same(run_machine(*elf, o), want);
        o.exact = true;
        expect_same(run_machine(*elf, o), want);
    }
}

TEST(FastPaths, NoShortcutsTakesNone)
{
    // Whatever else the options say: no block, no lap counted, no engine
    // of the pool's; the same run all the same.
    std::string error;
    auto elf = emu::load_elf(arm_file("humitrace.elf"), error);
    ASSERT_TRUE(elf) << error;
    emu::EnginePool pool;
    emu::Options o;
    o.engines = &pool;
    o.wait_states = 1;
    Seen fast = run_machine(*elf, o);
    EXPECT_GT(fast.r.fast_blocks, 0u);
    EXPECT_GT(fast.r.polls_skipped, 0u);
    EXPECT_EQ(pool.made(), 1u);
    Seen slow = run_machine(*elf, plain(o));
    EXPECT_EQ(slow.r.fast_blocks, 0u);
    EXPECT_EQ(slow.r.polls_skipped, 0u);
    EXPECT_EQ(slow.r.counter_laps, 0u);
    EXPECT_EQ(pool.made(), 1u);
    EXPECT_EQ(pool.reused(), 0u);
    EXPECT_EQ(pool.size(), 1u);
    // A hook before every instruction it executed.
    EXPECT_GE(slow.r.code_hook_calls, slow.r.instructions);
    expect_same(fast, slow);

    auto r = run_sim({"--no-shortcuts"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "humitrace-sim: --no-shortcuts needs --image\n");
}

TEST(FastPaths, AReturnAwaitedInsideABlockIsSeenWhereItIs)
{
    // timed_hop is entered with LR at the second instruction of a block
    // of straight-line code and comes back at the first: its call returns
    // there, 7 cycles after its entry on the Cortex-M0 (MOVS 1, LDR 2,
    // BX 3, MOVS 1), on every way of running it.
    std::string error;
    auto elf = emu::load_elf(arm_file("strict-mid_block_return.elf"), error);
    ASSERT_TRUE(elf) << error;
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way == 0 ? "the default way" : way == 1 ? "exact core" : "no shortcuts");
        sim::Board board;
        emu::Options o;
        o.timed_function = "timed_hop";
        o.exact = way == 1;
        o.shortcuts = way != 2;
        emu::Machine machine(board, *elf, o);
        emu::Result r = machine.run();
        EXPECT_EQ(r.outcome, emu::Outcome::idle) << r.message;
        // The image goes on to its end, saying so.
        EXPECT_EQ(board.uart.text(), "case mid_block_return\nnot stopped\n");
        ASSERT_EQ(machine.timed_calls().size(), 1u);
        EXPECT_EQ(machine.timed_calls()[0].cycles, 7u);
    }
}

// ---- resets to the cycle ------------------------------------------------------

// Each reset of a span, a cycle apart, on every way of running `image`.
void expect_resets_agree(const emu::ElfImage &image, unsigned ws, std::uint64_t from, std::uint64_t to)
{
    for (std::uint64_t cycle = from; cycle < to; ++cycle) {
        SCOPED_TRACE("reset at cycle " + std::to_string(cycle));
        emu::Options o;
        o.wait_states = ws;
        o.limit = 200'000;
        o.resets = {emu::ns_of(cycle) + 1};
        Seen want = run_machine(image, plain(o));
        ASSERT_EQ(want.r.starts, 2);
        expect_same(run_machine(image, o), want);
        emu::Options skip_off = o;
        skip_off.skip_polls = false;
        expect_same(run_machine(image, skip_off), want);
        emu::Options exact = o;
        exact.exact = true;
        expect_same(run_machine(image, exact), want);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(FastPaths, ABlockOfFlashLoadsThatWaitIsNotRunPastAReset)
{
    // Six literal loads from flash and a branch back, a block whose worst
    // case is mostly its loads' wait states (15 each): the block core must
    // leave it to the exact one wherever a reset falls inside it.
    const emu::ElfImage image = tiny_image(bytes_of("03480349024a024b014c014d4018f7e778563412"));
    expect_resets_agree(image, 15, 300, 600);
}

TEST(FastPaths, LapsOfASysTickWaitAfterAResetAreMeasuredAnew)
{
    // A wait on SysTick's counter (laps of 6 cycles) that a reset cuts;
    // after it, a word in RAM says SysTick was set up, and the core goes
    // straight back to the same load, the same way round, with the
    // counter stopped at 0 (SysTick is off after a reset): its first reads
    // come a few cycles after the last ones before the reset, with no
    // device access between. Laps measured across the reset would count
    // the wait after it wrong.
    //   ldr r6, =SysTick; ldr r7, =0x20000100; ldr r2, =0xB007B007;
    //   ldr r1, [r7]; str r2, [r7]; cmp r1, r2; beq 1f
    //   ldr r0, =0xFFFFFF; str r0, [r6, #4]; movs r0, #0; str r0, [r6, #8];
    //   movs r0, #5; str r0, [r6]
    //   1: movs r3, #1; 2: ldr r0, [r6, #8]; cmp r0, r3; bne 2b; wfi
    const emu::ElfImage image = tiny_image(bytes_of("084e094f094a39683a60914205d0084870600020b060052030600123b06898"
                                                    "42fcd130bf10e000e00001002007b007b0ffffff00"));
    emu::Options o;
    o.limit = 200'000;
    Seen once = run_machine(image, o);
    EXPECT_GT(once.r.counter_laps, 1000u);
    expect_resets_agree(image, 0, 100, 160);
    expect_resets_agree(image, 2, 150, 200);
}

// A --reset-at reset comes at the first instruction boundary at or after
// its time. On a run of NOPs (a cycle each on the Cortex-M0, from cycle 0)
// every cycle is a boundary, and at 48 MHz 125 ns are 6 cycles: a reset at
// 125k ns retires exactly the 6k NOPs before it, one a ns earlier the same
// (its cycle, 6k - 0.048, is begun at 6k), one a ns later a NOP more. The
// NOPs the first run retired are the run's instructions beyond those of a
// run without the reset.
TEST(FastPaths, AResetComesAtTheFirstBoundaryAtOrAfterItsTime)
{
    std::string nops;
    for (int i = 0; i < 400; ++i)
        nops += "00bf";
    const emu::ElfImage image = tiny_image(bytes_of((nops + "30bf").c_str())); // NOPs, then WFI
    struct Case {
        sim::Ns at;
        std::uint64_t retired; // before the reset
    } cases[] = {{1249, 60}, {1250, 60}, {1251, 61}, {2499, 120}, {2500, 120}, {2501, 121}};
    for (bool shortcuts : {true, false}) {
        emu::Options o;
        o.shortcuts = shortcuts;
        const std::uint64_t alone = run_machine(image, o).r.instructions;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.at) + " ns" + (shortcuts ? "" : ", no shortcuts"));
            o.resets = {c.at};
            Seen s = run_machine(image, o);
            EXPECT_EQ(s.r.starts, 2);
            EXPECT_EQ(s.r.instructions - alone, c.retired);
        }
    }
}

// A store over code run since the reset is refused at either end of RAM:
// a function (MOVS r0, #1; BX LR) at RAM's first word or its last, called
// and its result sent, then a byte stored into it, at RAM's first byte or
// its last: the run ends there, on every way, having sent "1" alone.
//   UART on; ldr r5, =FUNCTION; ldr r1, =0x47702001; str r1, [r5];
//   adds r6, r5, #1; blx r6; adds r0, #'0'; str r0, [r4]; movs r1, #0x20;
//   strb r1, [r5, #BYTE]; adds r0, #1; str r0, [r4]; wfi
TEST(FastPaths, CodeOverwrittenAtEitherEndOfRamIsRefused)
{
    struct Case {
        const char *code;
        const char *message;
    } cases[] = {
        {"084c094820610120a060084d084929606e1cb04730302060202129700130206030bfc04600400040a40100000000002001207047",
         "code in RAM at 0x20000000 was overwritten at PC "},
        {"084c094820610120a060084d084929606e1cb047303020602021e9700130206030bfc04600400040a4010000fc3f002001207047",
         "code in RAM at 0x20003FFF was overwritten at PC "},
    };
    for (const Case &c : cases) {
        const emu::ElfImage image = tiny_image(bytes_of(c.code));
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(std::string(c.message) + (way == 0 ? "default" : way == 1 ? "exact core" : "no shortcuts"));
            emu::Options o;
            o.exact = way == 1;
            o.shortcuts = way != 2;
            Seen s = run_machine(image, o);
            EXPECT_EQ(s.r.outcome, emu::Outcome::fault);
            EXPECT_EQ(s.r.message.rfind(c.message, 0), 0u) << s.r.message;
            ASSERT_EQ(s.sent.size(), 1u);
            EXPECT_EQ(s.sent[0].byte, '1');
        }
    }
}

// A data load from flash waits its wait states, one from RAM none, at
// either end of each: `ldr r1, =ADDRESS; ldrb r0, [r1]; wfi` costs the
// same as the load from the middle of RAM, plus the wait states where
// ADDRESS is in flash, on every way.
TEST(FastPaths, ALoadAtEitherEndOfFlashWaitsAndOneAtEitherEndOfRamDoesNot)
{
    auto load_from = [](std::uint32_t address) {
        std::vector<std::uint8_t> code = bytes_of("0149087830bfc046");
        for (int i = 0; i < 4; ++i)
            code.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
        return tiny_image(code);
    };
    struct Case {
        std::uint32_t address;
        bool flash;
    } cases[] = {{0x00000000, true}, {0x0001FFFF, true}, {0x20000000, false}, {0x20003FFF, false}};
    const emu::ElfImage middle = load_from(0x20002000);
    for (unsigned ws : {0u, 3u})
        for (int way = 0; way < 3; ++way) {
            emu::Options o;
            o.wait_states = ws;
            o.exact = way == 1;
            o.shortcuts = way != 2;
            const Seen base = run_machine(middle, o);
            ASSERT_EQ(base.r.outcome, emu::Outcome::idle) << base.r.message;
            for (const Case &c : cases) {
                SCOPED_TRACE(emu::hex32(c.address) + ", " + std::to_string(ws) + " wait states, way " +
                             std::to_string(way));
                const Seen s = run_machine(load_from(c.address), o);
                EXPECT_EQ(s.r.outcome, emu::Outcome::idle) << s.r.message;
                EXPECT_EQ(s.r.cycles, base.r.cycles + (c.flash ? ws : 0));
            }
        }
}

// ---- what the kept engine is kept by ------------------------------------------

TEST(FastPaths, AKeptEngineIsKeptByTheImagesBytesWhereTheyLoad)
{
    std::string error;
    auto elf = emu::load_elf(arm_file("humitrace.elf"), error);
    ASSERT_TRUE(elf) << error;
    const emu::EngineKey key = emu::EngineKey::of(*elf);
    ASSERT_GE(elf->segments.size(), 2u);
    auto with = [&](auto change) {
        emu::ElfImage e = *elf;
        change(e);
        return emu::EngineKey::of(e);
    };
    struct Row {
        const char *name;
        emu::EngineKey other;
        bool same;
    } rows[] = {
        {"the same image", with([](emu::ElfImage &) {}), true},
        {"other symbols",
         with([](emu::ElfImage &e) {
             std::erase_if(e.symbols, [](const emu::Symbol &s) { return s.name == "main"; });
         }),
         true},
        {"a byte of code", with([](emu::ElfImage &e) { e.segments[0].bytes.back() ^= 1; }), false},
        {"a byte of the last segment", with([](emu::ElfImage &e) { e.segments.back().bytes.front() ^= 1; }), false},
        {"the same bytes 4 bytes on", with([](emu::ElfImage &e) { e.segments.back().load_address += 4; }), false},
        {"a segment more", with([](emu::ElfImage &e) { e.segments.push_back({emu::kFlashSize - 4, {1, 2, 3, 4}}); }),
         false},
        {"a segment less", with([](emu::ElfImage &e) { e.segments.pop_back(); }), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.other == key, row.same);
        EXPECT_EQ(key == row.other, row.same);
    }
    // The RAM its code runs from, as its symbols say.
    emu::EngineKey moved = key;
    moved.ram_code_end += 4;
    EXPECT_FALSE(moved == key);
}

} // namespace

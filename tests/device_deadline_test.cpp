// A device's own deadlines (DeviceHost::schedule) and reset requests, as a
// timer or a watchdog makes them, on a board of the emulated devices and
// a test ticker: every shortcut (the block core, poll loops skipped, SysTick
// waits counted at once, a kept engine) must see each deadline at the cycle
// the plain path (--no-shortcuts) sees it, and reset where it resets.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/boards/board_map.h"
#include "emu/core/engine_pool.h"
#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "sim/models/board.h"
#include "testing/machine_seen.h"
#include "testing/run.h"
#include "testing/tiny_image.h"

using testing_support::arm_file;

namespace {

// What the ticker does, and what it saw: set before a run, read after.
struct TickerPlan {
    std::uint64_t first = 0;      // cycles from each reset to its first deadline
    std::uint64_t period = 0;     // between a deadline and the next it asks for
    std::size_t reset_at = 0;     // the deadline (counted over the run, from 1) that asks for a reset; 0: none
    std::size_t most = 0;         // deadlines asked for in all
    std::size_t fault_at = 0;     // the deadline that refuses the run; 0: none
    std::vector<std::uint64_t> fired; // the cycle each deadline came at
    int resets = 0;
};
TickerPlan plan;

// No registers: the image never touches it; it lives by its deadlines.
class Ticker final : public emu::Device {
public:
    Ticker(const char *name, std::uint32_t base, emu::DeviceHost &host) : Device(name, base, host) {}
    std::uint32_t read(std::uint32_t offset, unsigned) override
    {
        no_register(name(), offset, false);
        return 0;
    }
    void write(std::uint32_t offset, unsigned, std::uint32_t) override { no_register(name(), offset, true); }
    bool peek(std::uint32_t, std::uint32_t &) const override { return false; }
    void reset() override
    {
        ++plan.resets;
        if (plan.fired.size() < plan.most)
            host().schedule(host().cycle() + plan.first);
    }
    void deadline() override
    {
        plan.fired.push_back(host().cycle());
        if (plan.fired.size() == plan.fault_at)
            host().fault("the ticker ran out");
        else if (plan.fired.size() == plan.reset_at)
            host().request_reset();
        else if (plan.fired.size() < plan.most)
            host().schedule(host().cycle() + plan.period);
    }
};

const emu::BoardSpec &ticking_board()
{
    static const std::vector<emu::DeviceSpec> devices = [] {
        std::vector<emu::DeviceSpec> d(emu::emulated_board().devices.begin(), emu::emulated_board().devices.end());
        d.push_back({"the ticker", 0x40050000, 0x1000,
                     [](const emu::DeviceSpec &s, emu::DeviceHost &h, sim::Board &) -> std::unique_ptr<emu::Device> {
                         return std::make_unique<Ticker>(s.name, s.base, h);
                     }});
        return d;
    }();
    const emu::BoardSpec &base = emu::emulated_board();
    static const emu::BoardSpec board{"ticking", devices, base.flash_size, base.ram_size, base.cpu_hz, true, "a ticking board",
                                      nullptr};
    return board;
}

struct Seen : testing_support::MachineSeen {
    std::vector<std::uint64_t> fired;
    int resets = 0;
};

Seen run(const emu::ElfImage &image, const TickerPlan &p, emu::Options o)
{
    plan = p;
    o.board = &ticking_board();
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    Seen s;
    s.r = emu::Machine(board, image, o).run();
    s.fired = plan.fired;
    s.resets = plan.resets;
    s.sent = board.uart.sent();
    s.edges = board.bus.edges();
    return s;
}

void expect_same(const Seen &got, const Seen &want)
{
    EXPECT_EQ(got.fired, want.fired);
    EXPECT_EQ(got.resets, want.resets);
    testing_support::expect_same_run(got, want);
}

TEST(DeviceDeadlines, EveryShortcutMeetsThemWhereThePlainPathDoes)
{
    std::string error;
    auto image = emu::load_elf(arm_file("humitrace.elf"), error);
    ASSERT_TRUE(image) << error;
    // Odd periods land inside UART polls, SysTick waits and blocks alike.
    struct Case {
        const char *what;
        TickerPlan plan;
        unsigned wait_states;
    } cases[] = {
        {"a timer through the whole run", {1000, 7919, 0, 400, 0, {}, 0}, 0},
        {"a timer with wait states", {333, 4801, 0, 600, 0, {}, 0}, 2},
        {"a watchdog that resets mid-run", {50'000, 104'729, 9, 30, 0, {}, 0}, 0},
        {"a watchdog that resets at its first deadline", {2'000'003, 1, 1, 2, 0, {}, 0}, 1},
        // Past the idle loop: deadlines met while the core sleeps, one
        // of which resets it.
        {"a watchdog that wakes the sleeping core", {30'000'001, 30'000'001, 2, 3, 0, {}, 0}, 0},
        // A device that refuses the run at a deadline ends it there, awake
        // or asleep.
        {"a timer that faults mid-run", {20'011, 20'011, 0, 10, 4, {}, 0}, 0},
        {"a timer that faults while the core sleeps", {30'000'001, 1000, 0, 10, 2, {}, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        emu::Options o;
        o.wait_states = c.wait_states;
        emu::Options plain = o;
        plain.shortcuts = false;
        const Seen want = run(*image, c.plan, plain);
        // The deadlines came, each at or after the cycle it was asked for,
        // and a reset request reset the board.
        ASSERT_FALSE(want.fired.empty());
        EXPECT_GE(want.fired[0], c.plan.first);
        for (std::size_t i = 1; i < want.fired.size(); ++i)
            if (i != c.plan.reset_at) {
                EXPECT_GE(want.fired[i], want.fired[i - 1] + c.plan.period) << i;
            }
        EXPECT_EQ(want.r.starts, c.plan.reset_at && want.fired.size() >= c.plan.reset_at ? 2 : 1);
        if (c.plan.fault_at) {
            EXPECT_EQ(want.fired.size(), c.plan.fault_at);
            EXPECT_EQ(want.r.outcome, emu::Outcome::fault);
            EXPECT_NE(want.r.message.find("the ticker ran out at PC "), std::string::npos) << want.r.message;
        }
        EXPECT_EQ(want.resets, want.r.starts);

        emu::Options exact = o;
        exact.exact = true;
        emu::EnginePool pool;
        emu::Options kept = o;
        kept.engines = &pool;
        struct Way {
            const char *name;
            emu::Options options;
        } ways[] = {{"the default way", o}, {"the exact core", exact}, {"a fresh engine to keep", kept},
                    {"a kept engine", kept}};
        for (const Way &w : ways) {
            SCOPED_TRACE(w.name);
            expect_same(run(*image, c.plan, w.options), want);
        }
        EXPECT_EQ(pool.reused(), 1u);
    }
}

// On a run of NOPs (a cycle each, from cycle 0) every cycle is an
// instruction boundary: each deadline comes at exactly the cycle it was
// asked for, on every way, and the core reaches its WFI after them all.
TEST(DeviceDeadlines, OnARunOfNopsEachComesAtItsOwnCycle)
{
    std::string nops;
    for (int i = 0; i < 400; ++i)
        nops += "00bf";
    const emu::ElfImage image = testing_support::tiny_image(testing_support::bytes_of((nops + "30bf").c_str()));
    const TickerPlan p{100, 7, 0, 30, 0, {}, 0};
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 0; i < p.most; ++i)
        want.push_back(p.first + i * p.period);
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way == 0 ? "the default way" : way == 1 ? "the exact core" : "no shortcuts");
        emu::Options o;
        o.exact = way == 1;
        o.shortcuts = way != 2;
        const Seen s = run(image, p, o);
        EXPECT_EQ(s.fired, want);
        EXPECT_EQ(s.r.outcome, emu::Outcome::idle) << s.r.message;
    }
}

// The board a machine maps is part of what its engine is kept by: an
// engine kept from the emulated board is not handed to another.
TEST(DeviceDeadlines, AnEngineIsKeptForItsBoardAlone)
{
    std::string error;
    auto image = emu::load_elf(arm_file("humitrace.elf"), error);
    ASSERT_TRUE(image) << error;
    emu::EnginePool pool;
    emu::Options o;
    o.engines = &pool;
    sim::Board board;
    board.sensor.image = sim::default_image();
    EXPECT_EQ(emu::Machine(board, *image, o).run().outcome, emu::Outcome::idle);
    const Seen ticked = run(*image, {1000, 7919, 0, 3, 0, {}, 0}, o);
    EXPECT_EQ(ticked.fired.size(), 3u);
    EXPECT_EQ(pool.reused(), 0u);
    EXPECT_EQ(pool.made(), 2u);
}

} // namespace

// The cycle profile of the image's run (--profile): the folded stacks add
// up to the run's cycles on the exact path and the poll-skipping one, the
// stacks are the calls the image makes, and the waits land where the
// image waits.
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "emu/insight/profile.h"
#include "sim/faults/faults.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "testing/run.h"

using testing_support::run_sim;

namespace {

const std::string kImage = std::string(HUMITRACE_ARM_DIR) + "/humitrace.elf";

const emu::ElfImage &image()
{
    static const emu::ElfImage elf = [] {
        std::string error;
        auto loaded = emu::load_elf(kImage, error);
        EXPECT_TRUE(loaded) << error;
        return loaded ? *loaded : emu::ElfImage{};
    }();
    return elf;
}

struct RunSetup {
    unsigned wait_states = 0;
    std::vector<std::string> faults;
    std::vector<sim::Ns> resets;
    bool skip_polls = true;
    std::string timed_function;
};

RunSetup with(unsigned wait_states, std::vector<std::string> faults = {}, std::vector<sim::Ns> resets = {})
{
    RunSetup s;
    s.wait_states = wait_states;
    s.faults = std::move(faults);
    s.resets = std::move(resets);
    return s;
}

struct Profiled {
    emu::Result result;
    std::string folded;
    std::vector<emu::TimedCall> timed;
    std::vector<emu::Profile::Function> top;
};

Profiled profile_run(const RunSetup &s)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    std::vector<sim::Fault> faults;
    for (const std::string &spec : s.faults) {
        std::string error;
        auto f = sim::parse_fault(spec, error);
        EXPECT_TRUE(f) << error;
        if (f)
            faults.push_back(*f);
    }
    std::optional<sim::FaultInjector> injector;
    if (!faults.empty())
        injector.emplace(board, faults);
    emu::Profile profile;
    emu::Options o;
    o.wait_states = s.wait_states;
    o.resets = s.resets;
    o.skip_polls = s.skip_polls;
    o.timed_function = s.timed_function;
    o.profile = &profile;
    emu::Machine machine(board, image(), o);
    Profiled p;
    p.result = machine.run();
    std::ostringstream out;
    profile.write_folded(out);
    p.folded = out.str();
    p.timed = machine.timed_calls();
    p.top = profile.top(10);
    return p;
}

// The folded lines as stack: cycles.
std::map<std::string, std::uint64_t> stacks(const std::string &folded)
{
    std::map<std::string, std::uint64_t> m;
    std::istringstream in(folded);
    for (std::string line; std::getline(in, line);) {
        std::size_t space = line.rfind(' ');
        EXPECT_NE(space, std::string::npos) << line;
        EXPECT_EQ(m.count(line.substr(0, space)), 0u) << "a stack twice: " << line;
        m[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }
    return m;
}

std::vector<std::string> frames(const std::string &stack)
{
    std::vector<std::string> f;
    std::istringstream in(stack);
    for (std::string frame; std::getline(in, frame, ';');)
        f.push_back(frame);
    return f;
}

// The cycles of the stacks that pass through a frame named `name`.
std::uint64_t inclusive(const std::map<std::string, std::uint64_t> &m, const std::string &name)
{
    std::uint64_t sum = 0;
    for (const auto &[stack, cycles] : m)
        for (const std::string &f : frames(stack))
            if (f == name) {
                sum += cycles;
                break;
            }
    return sum;
}

std::uint64_t leaf_total(const std::map<std::string, std::uint64_t> &m, const std::string &leaf)
{
    std::uint64_t sum = 0;
    for (const auto &[stack, cycles] : m)
        if (stack.ends_with(";" + leaf))
            sum += cycles;
    return sum;
}

TEST(Profile, AddsUpToTheRunsCyclesOnTheExactPathAndTheFastOne)
{
    // Every cycle is charged once, to one stack: the sum is the run's
    // cycle count, and counting the UART's poll loop at once changes
    // no stack's share.
    struct Case {
        const char *name;
        RunSetup setup;
    } cases[] = {
        {"clean", {}},
        {"one wait state", with(1)},
        {"two wait states", with(2)},
        {"a reset inside a line", with(0, {}, {30'000'000})},
        {"a stretched clock", with(0, {"stretch@3:3000"})},
        {"SDA held low", with(1, {"sda-low@1"})},
        {"no sensor", with(0, {"absent"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunSetup exact = c.setup;
        exact.skip_polls = false;
        Profiled fast = profile_run(c.setup), slow = profile_run(exact);
        EXPECT_GT(fast.result.polls_skipped, 0u);
        EXPECT_EQ(slow.result.polls_skipped, 0u);
        std::uint64_t sum = 0;
        for (const auto &[stack, cycles] : stacks(fast.folded))
            sum += cycles;
        EXPECT_EQ(sum, fast.result.cycles);
        EXPECT_EQ(fast.result.cycles, slow.result.cycles);
        EXPECT_EQ(fast.folded, slow.folded);
    }
}

TEST(Profile, StacksAreTheImagesCalls)
{
    Profiled p = profile_run({});
    auto m = stacks(p.folded);
    ASSERT_FALSE(m.empty());
    // Every stack starts where the reset vector points.
    std::uint32_t vector = 0;
    for (const emu::Segment &s : image().segments)
        if (s.load_address == 0 && s.bytes.size() >= 8)
            vector = s.bytes[4] | s.bytes[5] << 8 | s.bytes[6] << 16 | static_cast<std::uint32_t>(s.bytes[7]) << 24;
    const emu::Symbol *reset = image().function_at(vector);
    ASSERT_NE(reset, nullptr);
    for (const auto &[stack, cycles] : m) {
        EXPECT_EQ(frames(stack).front(), reset->name) << stack;
        // Names without parameter lists or clone suffixes, and every
        // pseudo-frame a leaf.
        for (const std::string &f : frames(stack)) {
            EXPECT_FALSE(f.ends_with(")")) << stack;
            EXPECT_EQ(f.find("[clone"), std::string::npos) << stack;
            if (f.starts_with("[wait:")) {
                EXPECT_TRUE(stack.ends_with(f)) << stack;
            }
        }
    }
    // The application's register read, through the component to the
    // master's template: the path the source takes.
    bool through = false;
    for (const auto &[stack, cycles] : m)
        through |= stack.starts_with(std::string(reset->name) +
                                     ";main;humitrace_run;(anonymous namespace)::read_reg;I2C_I2CMasterReadByte;"
                                     "I2cMaster<(anonymous namespace)::BoardPort>::read_byte;");
    EXPECT_TRUE(through);
    // Flash wait states are a pseudo-frame only when there are some.
    EXPECT_EQ(leaf_total(m, "[wait:flash]"), 0u);
    EXPECT_GT(leaf_total(stacks(profile_run(with(2)).folded), "[wait:flash]"), 0u);
}

TEST(Profile, CallsAgreeWithTheCallTimer)
{
    // The call tracer times each snprintf from its entry to its return on
    // its own hooks: the stacks through that frame hold those cycles, all
    // of them and no more.
    RunSetup s;
    s.timed_function = "sniprintf";
    Profiled p = profile_run(s);
    ASSERT_FALSE(p.timed.empty());
    std::uint64_t timed = 0;
    for (const emu::TimedCall &c : p.timed)
        timed += c.cycles;
    EXPECT_EQ(inclusive(stacks(p.folded), "sniprintf"), timed);
}

TEST(Profile, CleanRunSpendsItsTimeWaitingForTheSerialLine)
{
    // The run is bound by the serial line: it lasts about the characters'
    // wire time (--timing's ratio is 1.0009), so the core's time is what
    // the bus operations and the formatting take, and the rest it waits
    // for room in the UART's FIFO, inside UART_UartPutString. Both parts
    // are measured here by other means: the bus operations' time by the
    // call hooks, the formatting's by the call timer.
    RunSetup s;
    s.timed_function = "sniprintf";
    Profiled p = profile_run(s);
    const double total = static_cast<double>(p.result.cycles);
    std::uint64_t formatting = 0;
    for (const emu::TimedCall &c : p.timed)
        formatting += c.cycles;
    double bus = static_cast<double>(emu::cycles_at(p.result.i2c_busy));
    double busy = (bus + static_cast<double>(formatting)) / total;
    ASSERT_GE(p.top.size(), 3u);
    EXPECT_EQ(p.top[0].name, "UART_UartPutString");
    double uart = static_cast<double>(p.top[0].cycles) / total;
    // At most what the two leave; at least that less 2 % for start-up,
    // the conversions and the loops between the calls.
    EXPECT_LE(uart, 1 - busy);
    EXPECT_GE(uart, 1 - busy - 0.02);
    EXPECT_GT(static_cast<double>(p.top[0].waiting) / static_cast<double>(p.top[0].cycles), 0.95);
    // Next come the master's bit clocking and its high phase, both inside
    // the bus operations' share.
    EXPECT_TRUE(p.top[1].name.starts_with("I2cMaster<")) << p.top[1].name;
    EXPECT_TRUE(p.top[2].name.starts_with("I2cMaster<")) << p.top[2].name;
    EXPECT_LT(static_cast<double>(p.top[1].cycles + p.top[2].cycles), bus);
    for (std::size_t i = 1; i < p.top.size(); ++i)
        EXPECT_LE(p.top[i].cycles, p.top[i - 1].cycles);
}

TEST(Profile, UartPollIsTheFifoWaitOfThePutString)
{
    // The poll of UART0's state before each character is the run's one
    // wait for room in the FIFO: its cycles are the [wait:uart-fifo] leaf
    // of UART_UartPutString and of no other frame, its fetches' wait
    // states included (more of them would not make the wait longer). No
    // SysTick wait is charged there. The serial line bounds the leaf: no
    // more than the characters' wire time, 10 bits of 420 cycles each
    // (48 MHz / 420, the line's bit rate).
    constexpr std::uint64_t kCyclesPerCharacter = 10 * 420;
    const std::uint64_t characters = run_sim({"--image", kImage}).out.size();
    ASSERT_GT(characters, 0u);
    for (unsigned ws : {0u, 2u}) {
        SCOPED_TRACE(std::to_string(ws) + " wait states");
        Profiled p = profile_run(with(ws));
        std::uint64_t fifo = 0, flash_in_put = 0;
        for (const auto &[stack, cycles] : stacks(p.folded)) {
            std::vector<std::string> f = frames(stack);
            if (f.size() < 2)
                continue; // the reset handler's own cycles
            const std::string &leaf = f.back(), &owner = f[f.size() - 2];
            if (leaf == "[wait:uart-fifo]") {
                EXPECT_EQ(owner, "UART_UartPutString") << stack;
                fifo += cycles;
            }
            if (leaf == "[wait:systick]") {
                EXPECT_NE(owner, "UART_UartPutString") << stack;
            }
            if (leaf == "[wait:flash]" && owner == "UART_UartPutString")
                flash_in_put += cycles;
        }
        ASSERT_FALSE(p.top.empty());
        ASSERT_EQ(p.top[0].name, "UART_UartPutString");
        EXPECT_GE(static_cast<double>(fifo), 0.95 * static_cast<double>(p.top[0].cycles));
        EXPECT_LE(fifo, characters * kCyclesPerCharacter);
        // Outside the poll: a few instructions a character, each fetch
        // waiting `ws` cycles.
        EXPECT_LE(flash_in_put, characters * 16 * ws);
        std::printf("%u wait states: [wait:uart-fifo] %llu cycles of %llu in UART_UartPutString, [wait:flash] there %llu; "
                    "%llu characters\n", ws, static_cast<unsigned long long>(fifo),
                    static_cast<unsigned long long>(p.top[0].cycles), static_cast<unsigned long long>(flash_in_put),
                    static_cast<unsigned long long>(characters));
    }
}

TEST(Profile, StretchedClockMovesCyclesIntoTheMastersSystickWait)
{
    // stretch@3:3000 holds SCL low for 3 ms in transaction 3; the master
    // polls the line against its 1 ms stretch limit (48,000 cycles) in a
    // loop that reads only the line and SysTick, then gives up. That
    // millisecond is a SysTick wait; what the transaction's remaining
    // bits would have waited (under 10 % of it) is not.
    auto systick = [](const Profiled &p) {
        std::uint64_t sum = 0;
        for (const auto &[stack, cycles] : stacks(p.folded))
            if (stack.ends_with(";[wait:systick]") && stack.find(";I2cMaster<") != std::string::npos)
                sum += cycles;
        return sum;
    };
    std::uint64_t clean = systick(profile_run({})), stretched = systick(profile_run(with(0, {"stretch@3:3000"})));
    ASSERT_GT(stretched, clean);
    EXPECT_GE(stretched - clean, 48'000u * 9 / 10 - 4'800u);
    EXPECT_LE(stretched - clean, 48'000u);
}

// A wait's loop is every path from its start to its branch back: a B
// inside it (over a halfword never run) leaves it a wait. Two waits of
// 3000 SysTick counts, one plain and one with such a B, are each
// [wait:systick] but for the few cycles of the call around it.
TEST(Profile, AWaitWithABranchInsideIsAWait)
{
    const std::string folded = ::testing::TempDir() + "inner-b.folded";
    auto r = run_sim({"--image", testing_support::arm_file("strict-wait_inner_b.elf"), "--profile", folded});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto m = stacks(testing_support::read_file(folded));
    for (const std::string f : {"(anonymous namespace)::wait_plain", "(anonymous namespace)::wait_jumping"}) {
        std::uint64_t waited = 0, own = 0;
        for (const auto &[stack, cycles] : m) {
            if (stack.ends_with(";" + f + ";[wait:systick]"))
                waited += cycles;
            if (stack.ends_with(";" + f))
                own += cycles;
        }
        // The deadline was read in main, a few cycles before the loop's
        // first load.
        EXPECT_GE(waited, 2900u) << f;
        EXPECT_LT(own, 50u) << f;
    }
}

TEST(Profile, FrameNamesHaveNoParameterLists)
{
    struct Case {
        const char *symbol, *frame;
    } cases[] = {
        {"main", "main"},
        {"_ZN12_GLOBAL__N_18read_regEm", "(anonymous namespace)::read_reg"},
        {"_ZNK3Foo3barEv", "Foo::bar"},
        {"_ZN3FooclEi", "Foo::operator()"},
        {"_ZN9I2cMasterIN12_GLOBAL__N_19BoardPortEE9read_byteEm.constprop.0",
         "I2cMaster<(anonymous namespace)::BoardPort>::read_byte"},
        {"___ZN9I2cMasterIN12_GLOBAL__N_19BoardPortEE9send_stopEv.constprop.0_veneer",
         "I2cMaster<(anonymous namespace)::BoardPort>::send_stop_veneer"},
        {"__aeabi_dmul", "__aeabi_dmul"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(emu::frame_name(c.symbol), c.frame) << c.symbol;
}

TEST(Profile, CommandLine)
{
    std::string folded = ::testing::TempDir() + "profile.folded";
    auto r = run_sim({"--image", kImage, "--profile", folded, "--timing"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::uint64_t sum = 0;
    for (const auto &[stack, cycles] : stacks(testing_support::read_file(folded)))
        sum += cycles;
    // --timing's cycle count and its top ten, first the serial wait.
    EXPECT_NE(r.err.find(std::to_string(sum) + " cycles at 48 MHz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("timing: top 10 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("timing:  1 "), std::string::npos);
    EXPECT_NE(r.err.find("timing: 10 "), std::string::npos);
    std::size_t first = r.err.find("timing:  1 ");
    EXPECT_NE(r.err.find("UART_UartPutString", first), std::string::npos);
}

TEST(Profile, TimingTopListsAsManyAsAskedAndNoneSparesTheProfile)
{
    // The same run: the lines other than the top list are the same with 3,
    // with 0 or with the default 10.
    auto with = [](std::vector<std::string> extra) {
        std::vector<std::string> args = {"--image", kImage, "--timing"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_sim(args);
    };
    auto ten = with({}), three = with({"--timing-top", "3"}), none = with({"--timing-top", "0"});
    ASSERT_EQ(ten.status, 0) << ten.err;
    ASSERT_EQ(three.status, 0) << three.err;
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(three.out, ten.out);
    EXPECT_EQ(none.out, ten.out);
    auto rest = [](const std::string &err, int &listed) {
        std::istringstream in(err);
        std::string line, kept;
        listed = 0;
        while (std::getline(in, line)) {
            if (std::regex_search(line, std::regex("^timing: [ 1-9][0-9]  .* cycles, ")))
                ++listed;
            else if (line.rfind("timing: top ", 0) != 0)
                kept += line + "\n";
        }
        return kept;
    };
    int n10 = 0, n3 = 0, n0 = 0;
    std::string base = rest(ten.err, n10);
    EXPECT_EQ(rest(three.err, n3), base);
    EXPECT_EQ(rest(none.err, n0), base);
    EXPECT_EQ(n10, 10);
    EXPECT_EQ(n3, 3);
    EXPECT_EQ(n0, 0);
    EXPECT_NE(three.err.find("timing: top 3     functions"), std::string::npos) << three.err;
    EXPECT_EQ(none.err.find("timing: top"), std::string::npos) << none.err;
    // Only with --image and --timing, 0 to 100.
    struct Bad {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"--timing-top", "3"}, "--timing-top needs --image and --timing"},
        {{"--timing", "--timing-top", "3"}, "--timing-top needs --image"},
        {{"--image", kImage, "--timing-top", "3"}, "--timing-top needs --timing"},
        {{"--image", kImage, "--timing", "--timing-top", "101"}, "--timing-top"},
    };
    for (const Bad &b : bad) {
        auto r = run_sim(b.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
}

TEST(Profile, OutputsNeitherCollideNorStandAlone)
{
    std::string log = ::testing::TempDir() + "same.txt";
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--profile", log}, "--profile needs --image"},
        {{"--coverage", log}, "--coverage needs --image"},
        {{"--image", kImage, "--profile", log, "--bus-log", log}, "--bus-log"},
        {{"--image", kImage, "--profile", log, "--coverage", log}, "--coverage"},
        {{"--image", kImage, "--profile", kImage}, "--image"},
        {{"--image", kImage, "--coverage", kImage}, "--image"},
        {{"--image", kImage, "--profile", "-"}, "--profile"},
    };
    for (const Case &c : cases) {
        std::remove(log.c_str());
        auto r = run_sim(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(log).good()) << "an output was written";
    }
}

} // namespace

// Two masters on one wire: a rival with its own standard-mode clock
// contends with ours for the address byte or the register byte, at every
// bit, at several clocks of its own, natively and on the image at 0, 6 and
// 15 wait states. Where the rival sends a 0 against our 1 it wins: our call
// returns 1 (never 256), our master makes no edge until the rival's STOP
// and the bus free time after it, sigrok reads the rival's frame whole,
// and the monitor charges our master nothing. Where it sends a 1 against
// our 0 it loses and our run is the clean one.
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "platform/calls/call_log.h"
#include "platform/host/host_backend.h"
#include "platform/include/component.h"
#include "sim/faults/faults.h"
#include "sim/formats/register_file.h"
#include "sim/formats/vcd.h"
#include "sim/models/board.h"
#include "sim/probes/monitor.h"
#include "testing/run.h"

using namespace testing_support;

namespace {

constexpr int kTxn = 5;                 // its register byte is 0x30: 0011 0000
constexpr unsigned kAddressByte = 0xBE; // 1011 1110
constexpr unsigned kRegisterByte = 0x30;

struct Mode {
    const char *name;
    bool image;
    unsigned wait_states;
};

struct Clock {
    const char *name;
    sim::RivalClock clock;
};

const Mode kModes[] = {{"native", false, 0}, {"image_ws0", true, 0}, {"image_ws6", true, 6}, {"image_ws15", true, 15}};
// At the minima; at 50 and 10 kHz (whose bit of a 1 holds both lines high
// for 50 us: our next START must still wait for its STOP); faster than ours
// in its low phase (ours is 5.3 us) and slower high; slower low and faster
// high (ours is 4.9 us).
const Clock kClocks[] = {{"minima", {4700, 4000, 4000, 0}},
                         {"50kHz", {10000, 10000, 10000, 0}},
                         {"10kHz", {50000, 50000, 50000, 0}},
                         {"fast_low", {4700, 7000, 4000, 0}},
                         {"fast_high", {8000, 4000, 4000, 0}}};

struct Case {
    Mode mode;
    Clock clock;
    bool in_register;
    int bit;
};

std::string name_of(const Case &c)
{
    return std::string(c.mode.name) + "_" + c.clock.name + (c.in_register ? "_reg" : "_addr") + std::to_string(c.bit);
}

void PrintTo(const Case &c, std::ostream *os) { *os << name_of(c); }

bool rival_wins(const Case &c)
{
    unsigned ours = c.in_register ? kRegisterByte : kAddressByte;
    return (ours >> (8 - c.bit)) & 1u;
}

struct Outcome {
    std::vector<std::string> lines;
    std::vector<sim::CallRecord> calls;
    std::vector<sim::Edge> edges;
    std::vector<sim::Uart::Char> tx;
    sim::Ns end = 0;
    sim::Ns rival_stop = sim::kNever;
    bool rival_lost = false;
    int master_violations = 0;
    std::string violations;
    bool scl = true, sda = true;
};

Outcome run(const Mode &mode, const std::vector<sim::Fault> &faults)
{
    Outcome r;
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    std::optional<sim::FaultInjector> injector;
    if (!faults.empty())
        injector.emplace(board, faults);
    sim::Monitor monitor(board.bus);
    BoardRun fw = run_firmware(board, mode.image ? std::string(HUMITRACE_ARM_DIR) + "/humitrace.elf" : "",
                               mode.wait_states);
    EXPECT_TRUE(fw.idle) << fw.message;
    r.calls = fw.calls;
    r.lines = split_lines(board.uart.text());
    r.edges = board.bus.edges();
    r.tx = board.uart.sent();
    r.end = board.clock.now();
    if (injector && injector->rival()) {
        r.rival_stop = injector->rival()->stopped_at();
        r.rival_lost = injector->rival()->lost();
    }
    r.master_violations = monitor.violations(sim::Role::master);
    for (const auto &v : monitor.violations())
        if (v.by == sim::Role::master)
            r.violations += std::string(sim::rule_name(v.rule)) + " at " + std::to_string(v.at) + "\n";
    r.scl = board.bus.scl();
    r.sda = board.bus.sda();
    return r;
}

const Outcome &clean(const Mode &mode)
{
    static std::map<std::string, Outcome> runs;
    auto it = runs.find(mode.name);
    if (it == runs.end())
        it = runs.emplace(mode.name, run(mode, {})).first;
    return it->second;
}

// The calls of transaction `n`, from its SendStart to the next one.
std::vector<sim::CallRecord> calls_of(const std::vector<sim::CallRecord> &calls, int n)
{
    std::vector<sim::CallRecord> out;
    int txn = 0;
    for (const auto &c : calls) {
        if (c.call == sim::Call::send_start)
            ++txn;
        if (txn == n && sim::is_bus_call(c.call))
            out.push_back(c);
    }
    return out;
}

// Transactions in which a bus call failed.
std::set<int> failed(const std::vector<sim::CallRecord> &calls)
{
    std::set<int> out;
    int txn = 0;
    for (const auto &c : calls) {
        if (c.call == sim::Call::send_start)
            ++txn;
        bool bad = c.call == sim::Call::read_byte ? c.result == I2C_READ_FAILED : sim::is_bus_call(c.call) && c.result;
        if (bad)
            out.insert(txn);
    }
    return out;
}

// What sigrok's I2C decoder makes of the edges in [from, to], one
// annotation a line (bits left out).
std::string sigrok_frames(const Outcome &r, sim::Ns from, sim::Ns to, const std::string &name)
{
    std::vector<sim::Edge> window;
    for (const auto &e : r.edges)
        if (e.time >= from && e.time <= to)
            window.push_back(e);
    std::string path = temp_file(name + ".vcd", "");
    {
        std::ofstream out(path);
        sim::write_vcd(out, window, {}, to);
    }
    std::string cmd = std::string(SIGROK_CLI) + " -i " + path +
                      " -P i2c:scl=scl:sda=sda -A i2c=start:repeat-start:stop:ack:nack:address-read:address-write:"
                      "data-read:data-write 2>&1";
    std::string text;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            text += buf;
        pclose(p);
    }
    return text;
}

class Arbitration : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(Arbitration, TheRivalWinsOrLosesByTheBitsAloneAndOurMasterKeepsTheRules)
{
    const Case &c = GetParam();
    sim::Fault f;
    f.kind = sim::FaultKind::arbitration;
    f.transaction = kTxn;
    f.bit = c.bit;
    f.in_register = c.in_register;
    f.rival = c.clock.clock;
    Outcome got = run(c.mode, {f});
    const Outcome &ref = clean(c.mode);

    ASSERT_EQ(got.lines.size(), 69u);
    EXPECT_EQ(got.master_violations, 0) << got.violations;
    EXPECT_TRUE(got.scl && got.sda);
    std::vector<sim::CallRecord> ours = calls_of(got.calls, kTxn);
    ASSERT_GE(ours.size(), 2u);
    const sim::CallRecord &contested = ours[c.in_register ? 1 : 0];

    if (!rival_wins(c)) {
        // It sent a 1 against our 0: it left, and nothing of it shows.
        EXPECT_TRUE(got.rival_lost);
        EXPECT_EQ(contested.result, I2C_RESULT_DONE);
        EXPECT_EQ(got.lines, ref.lines);
        return;
    }
    EXPECT_FALSE(got.rival_lost);
    EXPECT_EQ(contested.result, I2C_RESULT_ARB_LOST);
    ASSERT_NE(got.rival_stop, sim::kNever);

    // The contested bit's SCL rise: bit B of the address byte, or of the
    // register byte after the address and its acknowledge.
    sim::Ns start = sim::kNever;
    for (const auto &e : got.edges)
        if (e.by == sim::Role::master && e.line == sim::Line::sda && !e.level && e.time >= ours[0].time) {
            start = e.time;
            break;
        }
    ASSERT_NE(start, sim::kNever);
    int rises = 0, want = c.in_register ? 9 + c.bit : c.bit;
    sim::Ns contested_rise = sim::kNever;
    for (const auto &e : got.edges)
        if (e.time > start && e.line == sim::Line::scl && e.level && ++rises == want) {
            contested_rise = e.time;
            break;
        }
    ASSERT_NE(contested_rise, sim::kNever);
    // No edge of ours from the loss until the bus is free again.
    sim::Ns first_after = sim::kNever;
    for (const auto &e : got.edges)
        if (e.by == sim::Role::master && e.time > contested_rise) {
            first_after = e.time;
            break;
        }
    EXPECT_GE(first_after, got.rival_stop + 4700);

    // The rival's frame, whole.
    std::string frames = sigrok_frames(got, start - 1000, got.rival_stop + 1000, name_of(c));
    // Our byte up to the bit, then the rival's 0 there; after it 0x28's
    // write address, or zeros for the register it reads.
    unsigned flip = 0x80u >> (c.bit - 1), before = ~((flip << 1) - 1) & 0xFF;
    char expect[160];
    if (c.in_register)
        std::snprintf(expect, sizeof expect,
                      "Start\nAddress write: 5F\nACK\nData write: %02X\nACK\nStart repeat\nAddress read: 5F\nACK\n",
                      kRegisterByte & before);
    else
        std::snprintf(expect, sizeof expect, "Start\nAddress write: %02X\nNACK\nStop\n",
                      ((kAddressByte & before) | (0x50u & (flip - 1))) >> 1);
    std::string seen;
    std::istringstream in(frames);
    for (std::string line; std::getline(in, line);) {
        std::string what = line.substr(line.find(": ") + 2);
        if (what != "Write" && what != "Read")
            seen += what + "\n";
    }
    std::string wanted = expect;
    EXPECT_EQ(seen.substr(0, wanted.size()), wanted) << frames;
    if (c.in_register) {
        EXPECT_NE(seen.find("NACK\nStop\n", wanted.size()), std::string::npos) << frames;
    }

    // Only ours failed, and the next one if a slow rival still held the
    // bus when it began (busy at once); the lines of every other
    // transaction are the clean run's.
    std::set<int> bad = failed(got.calls);
    EXPECT_TRUE(bad.count(kTxn));
    for (int n : bad)
        EXPECT_LE(n, kTxn + 1) << "transaction " << n << " failed";
    int differ = 0;
    for (std::size_t i = 0; i < got.lines.size(); ++i)
        differ += got.lines[i] != ref.lines[i];
    EXPECT_GT(differ, 0);
}

namespace {

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const Mode &m : kModes)
        for (const Clock &k : kClocks)
            for (bool reg : {false, true})
                for (int b = 1; b <= 8; ++b)
                    cases.push_back({m, k, reg, b});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(TwoMasters, Arbitration, ::testing::ValuesIn(all_cases()),
                         [](const auto &info) { return name_of(info.param); });

// The rival's START anywhere inside our START's hold: it wins the same way.
TEST(Arbitration, RivalStartAnywhereInOurStartHold)
{
    for (sim::Ns offset = 0; offset <= 3500; offset += 500) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        sim::Fault f;
        f.kind = sim::FaultKind::arbitration;
        f.transaction = kTxn;
        f.rival.offset = offset;
        Outcome got = run(kModes[0], {f});
        ASSERT_EQ(got.lines.size(), 69u);
        EXPECT_EQ(got.master_violations, 0) << got.violations;
        EXPECT_EQ(calls_of(got.calls, kTxn)[0].result, I2C_RESULT_ARB_LOST);
        EXPECT_FALSE(got.rival_lost);
        // Whichever master pulls SCL first, both start their low phase
        // there: the first low lasts the longer of the two (ours, 5.3 us)
        // and not one master's low from its own, later fall.
        sim::Ns start = calls_of(got.calls, kTxn)[0].time, fell = 0;
        for (const auto &e : got.edges) {
            if (e.time < start || e.line != sim::Line::scl)
                continue;
            if (!e.level && !fell) {
                fell = e.time;
            } else if (e.level && fell) {
                EXPECT_LT(e.time - fell, 5600u);
                break;
            }
        }
    }
}

// Every bus fault at every transaction it applies to: the run completes
// with its 69 lines, the faulted transactions' values are those a failed
// or unanswered read gives, every other line is as in the clean run, the
// calls and the later transactions go out as listed, and the bus is free
// afterwards unless the fault holds it for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "app/humitrace.h"
#include "platform/host/host_backend.h"
#include "sim/faults/faults.h"
#include "sim/models/board.h"
#include "sim/probes/monitor.h"
#include "testing/bus_shape.h"
#include "testing/run.h"

using namespace testing_support;

namespace {

// The run's transactions in order: the register address byte each sends,
// the lines that print the byte it reads (register byte, or the int16
// register value on lines 6 and 8), the lines of the readout derived from
// it, and whether the conversion (lines 51 to 69) reads it.
struct Transaction {
    unsigned reg;
    std::vector<int> direct;
    std::vector<int> derived;
    bool converted;
};

const std::vector<Transaction> kRun = {
    {0x10, {2}, {}, false},          {0x1B, {3}, {}, false},          {0x20, {4}, {}, false},
    {0x85, {5}, {}, false},          {0x30, {6}, {9}, true},          {0x31, {8}, {10}, true},
    {0x36, {11, 12}, {15}, true},    {0x37, {13, 14}, {15}, true},    {0x3A, {16, 17}, {20}, true},
    {0x3B, {18, 19}, {20}, true},    {0x32, {21, 22}, {28}, true},    {0x33, {23, 24}, {29}, true},
    {0x35, {25, 26}, {27, 28, 29}, true}, {0x3C, {30, 31}, {34}, true}, {0x3D, {32, 33}, {34}, true},
    {0x3E, {35, 36}, {39}, true},    {0x3F, {37, 38}, {39}, true},    {0x28, {40}, {}, false},
    {0x80, {41}, {}, false},         {0xA8, {43, 44, 45, 46}, {}, false}, {0x28, {47}, {}, true},
    {0x29, {48}, {}, true},          {0x2A, {49}, {}, true},          {0x2B, {50}, {}, true},
};

// The registers whose bytes a transaction delivers: the block read's
// four from 0x28 on, otherwise the one its address byte names.
std::vector<int> registers_of(int txn)
{
    unsigned reg = kRun[txn - 1].reg;
    if (txn == 20)
        return {0x28, 0x29, 0x2A, 0x2B};
    return {static_cast<int>(reg & 0x7F)};
}

struct Case {
    std::string name;
    std::vector<sim::Fault> faults;
    std::set<int> failed;     // transactions whose reads fail
    bool failure_value;       // reads return the failure value, not a byte 0xFF
    int first_clean;          // from this transaction on the wires match the clean run (25: none)
    bool frees_bus;           // lines high and the master idle at the end
    bool held = false;        // a line held for ever from the faulted transaction on
    // A stretch that outlasts its transaction: the STARTs that find SCL
    // still held report a busy bus, so the failed transactions are those
    // whose calls failed, from the faulted one on.
    bool failed_from_calls = false;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    std::set<int> every;
    for (int n = 1; n <= sim::kTransactions; ++n)
        every.insert(n);
    cases.push_back({"absent", {{sim::FaultKind::absent, 0, 0}}, every, false, 25, true});

    struct Kind {
        const char *name;
        sim::FaultKind kind;
        sim::Ns ns;
        bool failure_value;
        enum { one, none, from_here } fails;
    };
    const Kind kinds[] = {
        {"nack_addr", sim::FaultKind::nack_addr, 0, false, Kind::one},
        {"nack_reg", sim::FaultKind::nack_reg, 0, false, Kind::one},
        {"nack_read", sim::FaultKind::nack_read, 0, false, Kind::one},
        {"arbitration", sim::FaultKind::arbitration, 0, true, Kind::one},
        {"bus_error", sim::FaultKind::bus_error, 0, true, Kind::one},
        // Longer than the master's 1 ms limit: the read times out.
        {"stretch_1500us", sim::FaultKind::stretch, 1500000, true, Kind::one},
        {"sda_low", sim::FaultKind::sda_low, 0, true, Kind::from_here},
        // Three pulses of clocking: the bus clear before the START frees it.
        {"sda_low_30us", sim::FaultKind::sda_low, 30000, true, Kind::none},
        {"scl_low", sim::FaultKind::scl_low, 0, true, Kind::from_here},
        // Across the next transaction's START, or the next two.
        {"stretch_3000us", sim::FaultKind::stretch, 3000000, true, Kind::one},
        {"stretch_4200us", sim::FaultKind::stretch, 4200000, true, Kind::one},
    };
    for (const Kind &k : kinds) {
        for (int n = 1; n <= sim::kTransactions; ++n) {
            Case c{std::string(k.name) + "_at_" + std::to_string(n), {{k.kind, n, k.ns}}, {}, k.failure_value,
                   n + 1, true};
            if (k.fails == Kind::one)
                c.failed = {n};
            c.failed_from_calls = k.kind == sim::FaultKind::stretch && k.ns > 2000000;
            // Cut off in its first data byte, the sensor keeps SDA at that
            // byte's first bit until the next START's bus clear; after the
            // last transaction there is none.
            if (k.kind == sim::FaultKind::stretch && n == sim::kTransactions)
                c.frees_bus = false;
            if (k.fails == Kind::none)
                c.first_clean = n;
            if (k.fails == Kind::from_here) {
                for (int m = n; m <= sim::kTransactions; ++m)
                    c.failed.insert(m);
                c.first_clean = 25;
                c.frees_bus = false;
                c.held = true;
            }
            cases.push_back(c);
        }
    }
    return cases;
}

struct Outcome {
    std::vector<std::string> lines;
    std::string trace;
    std::vector<host::CallRecord> calls;
    std::vector<std::string> symbols;
    bool scl, sda, idle;
    sim::Ns duration;
    std::vector<sim::Monitor::Violation> violations;
    std::vector<sim::Edge> edges;
};

// The master's violations, one line each, for a failure message.
std::string masters(const std::vector<sim::Monitor::Violation> &v)
{
    std::string out;
    for (const auto &x : v)
        if (x.by == sim::Role::master)
            out += std::string(sim::rule_name(x.rule)) + " at " + std::to_string(x.at) + " ns, measured " +
                   std::to_string(x.measured) + " ns\n";
    return out;
}

// The transactions (1 to 24) in which a bus call failed, from the calls:
// each transaction begins with its SendStart.
std::set<int> failed_transactions(const std::vector<host::CallRecord> &calls)
{
    std::set<int> failed;
    int txn = 0;
    for (const host::CallRecord &c : calls) {
        if (c.call == host::Call::send_start)
            ++txn;
        bool bad = c.call == host::Call::read_byte ? c.result == I2C_READ_FAILED
                                                   : (c.call >= host::Call::send_start &&
                                                      c.call <= host::Call::send_stop && c.result != 0);
        if (bad && txn > 0)
            failed.insert(txn);
    }
    return failed;
}

// Where the firmware runs: natively, or the image on the Cortex-M0 model
// at some flash wait states.
struct Mode {
    bool image = false;
    unsigned wait_states = 0;
};

Outcome run_with(const sim::RegisterImage &image, const std::vector<sim::Fault> &faults, Mode mode = {})
{
    sim::Board board;
    board.sensor.image = image;
    board.bus.record(true);
    std::optional<sim::FaultInjector> injector;
    if (!faults.empty())
        injector.emplace(board, faults);
    sim::Monitor monitor(board.bus);
    std::string elf;
#ifdef HUMITRACE_ARM_DIR
    if (mode.image)
        elf = std::string(HUMITRACE_ARM_DIR) + "/humitrace.elf";
#endif
    // On the image the master's state is the image's own: a run that
    // reached its idle loop left it as the last call did.
    BoardRun fw = run_firmware(board, elf, mode.wait_states);
    EXPECT_TRUE(!mode.image || fw.idle) << fw.message;
    const std::vector<sim::CallRecord> &calls = fw.calls;
    bool idle = fw.idle;
    std::string trace = board.uart.text();
    return {split_lines(trace), trace, calls, bus_symbols(board.bus.edges()),
            board.bus.scl(), board.bus.sda(), idle, board.uart.idle_at(),
            monitor.violations(), board.bus.edges()};
}

const Outcome &clean()
{
    static const Outcome o = run_with(sim::default_image(), {});
    return o;
}

// The symbols of transactions `from` to 24 of a clean run.
std::vector<std::string> clean_from(int from)
{
    const auto &s = clean().symbols;
    int seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == "S" && ++seen == from)
            return {s.begin() + static_cast<std::ptrdiff_t>(i), s.end()};
    return {};
}

std::string value_of(const std::string &line) { return line.substr(line.find(':') + 1); }

// The lines that show the transactions' bytes or derive from them.
std::set<int> reach_of(const std::set<int> &transactions)
{
    std::set<int> reach;
    for (int n : transactions) {
        const Transaction &t = kRun[n - 1];
        reach.insert(t.direct.begin(), t.direct.end());
        reach.insert(t.derived.begin(), t.derived.end());
        if (t.converted)
            for (int line = 51; line <= 69; ++line)
                reach.insert(line);
    }
    return reach;
}

// A case of the matrix in a mode; the verdicts are the native run's in
// every mode.
void check_case(Case c, Mode mode)
{
    Outcome got = run_with(sim::default_image(), c.faults, mode);
    EXPECT_EQ(masters(got.violations), "");
    if (c.failed_from_calls) {
        c.failed = failed_transactions(got.calls);
        ASSERT_FALSE(c.failed.empty());
        int n = c.faults[0].transaction;
        EXPECT_EQ(*c.failed.begin(), n);
        // Contiguous: only the STARTs inside the stretch fail.
        EXPECT_EQ(*c.failed.rbegin() - n + 1, static_cast<int>(c.failed.size()));
        c.first_clean = *c.failed.rbegin() + 1;
        c.frees_bus = *c.failed.rbegin() < sim::kTransactions;
    }

    ASSERT_EQ(got.lines.size(), 69u);
    ASSERT_EQ(got.trace.substr(got.trace.size() - 2), "\n\r");
    EXPECT_LT(got.duration, 1000000000u) << "virtual ns";

    // A failed read prints like a byte 0xFF: the same run with those
    // registers at 0xFF gives the values of every line that depends on
    // the faulted transactions; every other line is the clean one.
    sim::RegisterImage ff = sim::default_image();
    for (int n : c.failed)
        for (int reg : registers_of(n))
            ff.value[reg] = 0xFF;
    std::set<int> reach = reach_of(c.failed);
    Outcome as_ff = run_with(ff, {});
    for (int i = 1; i <= 69; ++i) {
        const std::string &want = reach.count(i) ? as_ff.lines[i - 1] : clean().lines[i - 1];
        if (c.failure_value && ((i == 6 && c.failed.count(5)) || (i == 8 && c.failed.count(6))))
            EXPECT_EQ(value_of(got.lines[i - 1]), "-1") << "line " << i;
        else
            EXPECT_EQ(got.lines[i - 1], want) << "line " << i;
    }
    for (int n : c.failed) {
        for (int line : kRun[n - 1].direct) {
            if (line != 6 && line != 8) {
                EXPECT_EQ(value_of(got.lines[line - 1]), "255") << "line " << line;
            }
        }
    }

    // The firmware makes the same calls with the same arguments.
    ASSERT_EQ(got.calls.size(), clean().calls.size());
    for (std::size_t i = 0; i < got.calls.size(); ++i) {
        EXPECT_EQ(got.calls[i].call, clean().calls[i].call) << "call " << i;
        EXPECT_EQ(got.calls[i].arg0, clean().calls[i].arg0) << "call " << i;
    }

    // On the wires: the transactions before the fault as in the clean run,
    // and those after it too once the fault lets them through.
    int first_faulted = c.faults[0].transaction ? c.faults[0].transaction : 1;
    std::vector<std::string> before = clean().symbols;
    before.resize(before.size() - clean_from(first_faulted).size());
    std::vector<std::string> after = clean_from(c.first_clean);
    ASSERT_GE(got.symbols.size(), before.size() + after.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), got.symbols.begin()));
    if (!after.empty()) {
        // A master that gave up mid-transaction leaves no STOP: the next
        // START then reads as a repeated one.
        EXPECT_TRUE(std::equal(after.rbegin(), after.rend() - 1, got.symbols.rbegin()));
        const std::string &start = got.symbols[got.symbols.size() - after.size()];
        EXPECT_TRUE(start == "S" || start == "Sr") << start;
    }
    if (c.held) {
        // Held for ever: no transaction gets through any more.
        EXPECT_EQ(std::count(got.symbols.begin() + static_cast<std::ptrdiff_t>(before.size()), got.symbols.end(),
                             "BE+"),
                  0);
    }

    if (c.frees_bus) {
        EXPECT_TRUE(got.scl);
        EXPECT_TRUE(got.sda);
        EXPECT_TRUE(got.idle);
    } else {
        EXPECT_FALSE(got.scl && got.sda) << "a line is still held";
    }
}

// bus-error@N: the misplaced START is the fault's own SDA fall under a
// high SCL, in bit 4 of N's address byte (0xBE, 1011 1110: a 1 there, SDA
// released), a quarter of the 10 us standard-mode bit, 2.5 us, after that
// bit's SCL rise: well inside the master's 4.9 us high phase, after it has
// sampled SDA at the rise and before SCL falls. The transactions come
// first, in the middle, at the block read and last.
void check_misplaced_start(Mode mode)
{
    for (int n : {1, 7, 20, 24}) {
        SCOPED_TRACE("bus-error@" + std::to_string(n));
        Outcome got = run_with(sim::default_image(), {{sim::FaultKind::bus_error, n, 0}}, mode);
        int txn = 0, rises = 0, misplaced = 0;
        bool scl = true, sda = true, open = false;
        sim::Ns rose = 0;
        for (const sim::Edge &e : got.edges) {
            if (e.line == sim::Line::scl) {
                if (e.level) {
                    ++rises;
                    rose = e.time;
                }
                scl = e.level;
                continue;
            }
            if (e.by == sim::Role::fault) {
                if (!e.level) {
                    ++misplaced;
                    EXPECT_TRUE(scl && sda) << "at " << e.time << " ns";
                    EXPECT_EQ(txn, n);
                    EXPECT_EQ(rises, 4);
                    EXPECT_EQ(e.time - rose, 2500u) << "the SCL rise at " << rose << " ns";
                }
            } else if (scl && sda && !e.level) {
                txn += !open; // the transactions before N's end with their STOP
                open = true;
                rises = 0;
            } else if (scl && !sda && e.level) {
                open = false;
            }
            sda = e.level;
        }
        EXPECT_EQ(misplaced, 1);
    }
}

class FaultMatrix : public ::testing::TestWithParam<Case> {};

} // namespace

#ifndef HUMITRACE_ARM_DIR
TEST_P(FaultMatrix, RunCompletesWithOnlyTheFaultedValuesChanged)
{
    check_case(GetParam(), {});
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const auto &info) { return info.param.name; });
TEST(BusError, TheMisplacedStartComesAQuarterBitIntoBitFoursHighPhase)
{
    check_misplaced_start({});
}
#else
// The misplaced START where it lands natively, against the image's
// master at the wait states that stretch its steps most and least.
TEST(ImageBusError, TheMisplacedStartComesAQuarterBitIntoBitFoursHighPhase)
{
    for (unsigned ws : {0u, 15u}) {
        SCOPED_TRACE("wait states " + std::to_string(ws));
        check_misplaced_start({true, ws});
    }
}

// The same matrix on the image, at the wait states where a master in
// flash would run its SCL at 98, 48, 33 and 24 kHz: the reach of a stretch
// comes from the bus log, as natively.
class ImageFaultMatrix : public ::testing::TestWithParam<std::tuple<Case, unsigned>> {};

TEST_P(ImageFaultMatrix, RunCompletesWithOnlyTheFaultedValuesChanged)
{
    check_case(std::get<0>(GetParam()), {true, std::get<1>(GetParam())});
}

INSTANTIATE_TEST_SUITE_P(Faults, ImageFaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(all_cases()), ::testing::Values(0u, 6u, 10u, 15u)),
                         [](const auto &info) {
                             return std::get<0>(info.param).name + "_ws" + std::to_string(std::get<1>(info.param));
                         });
#endif

// SDA pulled low for 1 us in the middle of every SCL pulse of every
// transaction. Inside a byte that is a false START and STOP: the sensor
// drops out, the master may not see it and meets NACKs or 0xFF. Whatever
// it sees, the run completes, the master breaks no rule, only the
// faulted transaction's lines (and what derives from them) change, and
// the bus is free at the end unless no later transaction could free it.
#ifndef HUMITRACE_ARM_DIR
TEST(GlitchSweep, EveryPulseOfEveryTransaction)
{
    // The pulses of a transaction: address, register address, the repeated
    // START's, address again, the bytes read (four in the block read), each
    // with its acknowledge, and the STOP's.
    auto pulses_of = [](int txn) { return 9 + 9 + 1 + 9 + (txn == 20 ? 4 : 2) * 9 + 1; };
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    host::Session session(board);
    session.run(humitrace_run);
    std::vector<int> counted;
    bool scl = true, sda = true, idle = true;
    for (const sim::Edge &e : board.bus.edges()) {
        if (e.line == sim::Line::scl) {
            if (e.level && !counted.empty())
                ++counted.back();
            scl = e.level;
            continue;
        }
        if (scl && sda && !e.level && idle)
            counted.push_back(0);
        if (scl && !sda && e.level)
            idle = true;
        else if (scl && sda && !e.level)
            idle = false;
        sda = e.level;
    }
    ASSERT_EQ(counted.size(), 24u);
    for (int n = 1; n <= sim::kTransactions; ++n)
        ASSERT_EQ(counted[n - 1], pulses_of(n)) << "transaction " << n;

    int runs = 0, changed = 0;
    for (int n = 1; n <= sim::kTransactions; ++n) {
        std::set<int> reach = reach_of({n});
        for (int b = 1; b <= pulses_of(n); ++b) {
            SCOPED_TRACE("sda-glitch@" + std::to_string(n) + "." + std::to_string(b));
            sim::Fault f;
            f.kind = sim::FaultKind::sda_glitch;
            f.transaction = n;
            f.pulse = b;
            Outcome got = run_with(sim::default_image(), {f});
            ++runs;
            ASSERT_EQ(got.lines.size(), 69u);
            ASSERT_EQ(masters(got.violations), "");
            bool differs = false;
            for (int i = 1; i <= 69; ++i) {
                if (got.lines[i - 1] == clean().lines[i - 1])
                    continue;
                differs = true;
                ASSERT_TRUE(reach.count(i)) << "line " << i << ": " << got.lines[i - 1];
            }
            changed += differs;
            if (n < sim::kTransactions) {
                EXPECT_TRUE(got.scl && got.sda && got.idle) << "bus not free at the end";
            }
        }
    }
    EXPECT_EQ(runs, 23 * 47 + 65);
    // The glitch is a real fault: many runs read something else.
    EXPECT_GT(changed, 100);
}
#endif

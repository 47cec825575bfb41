// One numbering of the run's transactions: the fault injector's, which
// `--fault KIND@N` names; the monitor and the gdb stub's `monitor bus`
// read the same count. First the counting rule on scripted edges, then
// native runs where a rival master, a frame given up without a STOP or a
// fault party's own START used to make the three disagree: at every edge
// all three say the same, and at the edges that matter the number and
// whether it is under way are the ones the bus rules and the run plan give.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/gdb/commands.h"
#include "sim/bus/transactions.h"
#include "sim/faults/faults.h"
#include "sim/models/board.h"
#include "sim/plan/run_plan.h"
#include "sim/probes/monitor.h"
#include "testing/run.h"

using namespace testing_support;
using Step = sim::TransactionCount::Step;

namespace {

// ---- The rule on scripted edges --------------------------------------

// One edge: at `at` us, `line` goes to `level`; `counts` as the caller
// would say (false: a fault party's own line).
struct Ev {
    double at;
    char line; // 'C' SCL, 'D' SDA
    bool level;
    bool counts = true;
};

struct Want {
    Step step;
    int number;
    bool under_way;
};

struct Script {
    const char *name;
    std::vector<Ev> edges;
    // What the last edge did.
    Want last;
};

// A START at `t`, then `pulses` clock pulses of a 5 us high phase.
std::vector<Ev> frame_from(double t, int pulses, bool counts = true)
{
    std::vector<Ev> e{{t, 'D', false, counts}, {t + 4, 'C', false}};
    for (int i = 0; i < pulses; ++i) {
        e.push_back({t + 10 + 10 * i, 'C', true});
        e.push_back({t + 15 + 10 * i, 'C', false});
    }
    return e;
}

std::vector<Ev> join(std::vector<std::vector<Ev>> parts)
{
    std::vector<Ev> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Clock high, then SDA high: a STOP at `t` (SDA low before it).
std::vector<Ev> stop_at(double t, bool counts = true) { return {{t - 5, 'D', false}, {t - 4, 'C', true}, {t, 'D', true, counts}}; }
// Clock high, SDA high, then SDA low: a START at `t` after SCL's rise.
std::vector<Ev> start_at(double t, bool counts = true) { return {{t - 6, 'D', true}, {t - 5, 'C', true}, {t, 'D', false, counts}}; }

std::vector<Script> scripts()
{
    // Every frame below shows high phases of 5 us: one is given up once
    // SCL has stayed high, with no START or STOP, for more than 10 us.
    return {
        {"first_start_begins_one", {{0, 'D', false}}, {Step::begun, 1, true}},
        {"stop_ends_it", join({frame_from(0, 9), stop_at(120)}), {Step::ended, 1, false}},
        {"start_after_stop_begins_the_next", join({frame_from(0, 9), stop_at(120), start_at(130)}), {Step::begun, 2, true}},
        // SCL high 6 us before the START: inside the frame, a repeated START.
        {"repeated_start_inside", join({frame_from(0, 9), start_at(100)}), {Step::repeated, 1, true}},
        // SCL high 16 us (> 2 x 5): the frame was given up, the START begins one.
        {"start_after_a_frame_given_up", join({frame_from(0, 9), {{94, 'D', true}, {94.5, 'C', true}, {110.5, 'D', false}}}),
         {Step::begun, 2, true}},
        // 10 us exactly is not more than twice 5: still the same frame.
        {"start_at_twice_the_longest_high", join({frame_from(0, 9), {{94, 'D', true}, {94.5, 'C', true}, {104.5, 'D', false}}}),
         {Step::repeated, 1, true}},
        // The first frame of the bus before any high phase: nothing to measure by.
        {"first_frame_before_its_first_high_phase", {{0, 'D', false}, {1000, 'D', true, false}, {1001, 'D', false}},
         {Step::repeated, 1, true}},
        // A fault's own START begins nothing, its own STOP ends nothing.
        {"uncounted_start_outside", {{0, 'D', false, false}}, {Step::none, 0, false}},
        {"uncounted_stop_inside", join({frame_from(0, 9), stop_at(120, false)}), {Step::none, 1, true}},
        {"uncounted_start_inside_a_byte", join({frame_from(0, 3), {{40, 'D', false, false}}}), {Step::none, 1, true}},
        // After the fault's STOP inside the frame, the master's START is a
        // repeated one of the same transaction.
        {"counted_start_after_uncounted_stop", join({frame_from(0, 9), stop_at(120, false), start_at(122)}),
         {Step::repeated, 1, true}},
    };
}

class CountRule : public ::testing::TestWithParam<Script> {};

TEST_P(CountRule, CountsStartsAndStopsByTheFrameRule)
{
    const Script &s = GetParam();
    sim::TransactionCount count;
    bool scl = true, sda = true;
    Step step = Step::none;
    for (const Ev &e : s.edges) {
        bool was_scl = scl, was_sda = sda;
        (e.line == 'C' ? scl : sda) = e.level;
        if (scl == was_scl && sda == was_sda)
            continue; // no change: no edge
        step = count.edge(static_cast<sim::Ns>(e.at * 1000), scl, sda, was_scl, was_sda, e.counts);
    }
    EXPECT_EQ(step, s.last.step);
    EXPECT_EQ(count.number(), s.last.number);
    EXPECT_EQ(count.under_way(), s.last.under_way);
}

INSTANTIATE_TEST_SUITE_P(Scripts, CountRule, ::testing::ValuesIn(scripts()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The three on native runs ------------------------------------------

// Looks at the board after each edge, once the injector, the monitor and
// the gdb stub's count (attached before it) have seen it.
class Probe final : public sim::Party {
public:
    struct Seen {
        sim::Ns at;
        bool scl, sda, was_scl, was_sda;
        sim::Role by;
        int number;
        bool under_way;
    };

    Probe(sim::Board &board, const sim::FaultInjector &injector, const sim::Monitor &monitor,
          const sim::TransactionCount &gdb)
        : board_(board), injector_(injector), monitor_(monitor), gdb_(gdb)
    {
        board.bus.attach(this, sim::Role::other);
    }

    void on_lines(sim::Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override
    {
        int who = bus.edge_by();
        sim::Role by = who < 0 ? sim::Role::other : bus.role_of(who);
        const sim::TransactionCount &i = injector_.count();
        // The gdb stub's line, as `monitor bus` prints it.
        std::string line = emu::bus_state(board_, gdb_);
        std::string want = i.number() == 0 ? "no transaction yet"
                           : "transaction " + std::to_string(i.number()) + (i.under_way() ? " under way" : " over");
        if (injector_.transactions() != monitor_.transactions().number() ||
            i.under_way() != monitor_.transactions().under_way() || line.find("; " + want + ";") == std::string::npos)
            ++disagreements;
        seen.push_back({board_.clock.now(), scl, sda, was_scl, was_sda, by, i.number(), i.under_way()});
    }

    std::vector<Seen> seen;
    int disagreements = 0;

private:
    sim::Board &board_;
    const sim::FaultInjector &injector_;
    const sim::Monitor &monitor_;
    const sim::TransactionCount &gdb_;
};

bool is_start(const Probe::Seen &s) { return s.scl && s.was_scl && !s.sda && s.was_sda; }
bool is_stop(const Probe::Seen &s) { return s.scl && s.was_scl && s.sda && !s.was_sda; }

struct RunCase {
    const char *name;
    const char *fault;
    // The run's transactions by the end: the plan's 24 STARTs on the wires,
    // less those a fault keeps from being made.
    int total;
    // The transaction in which the fault party (the rival among it) makes
    // a START or STOP of its own; 0 for none. Such a START is never a new
    // transaction; at the rival's STOP the transaction is over.
    int fault_txn;
};

// The register byte of transaction 5 is 0x30 (0011 0000), of transaction 1
// 0x10 (0001 0000): a rival wins at a bit where ours has a 1.
const RunCase kRuns[] = {
    // The rival's 0 against our 1 at the address byte's bit 1 or 5: it wins,
    // sends 0x28's address and stops; ours gave up without a STOP.
    {"arbitration_5_bit1", "arbitration@5", 24, 5},
    {"arbitration_5_bit5", "arbitration@5.5", 24, 5},
    // Its 1 against our 0 at bit 2: it loses and leaves, with no STOP.
    {"arbitration_5_bit2_lost", "arbitration@5.2", 24, 0},
    // In the register byte at bit 3 (a 1 of 0x30): it wins, makes a
    // repeated START of its own, reads a byte and stops.
    {"arbitration_5_reg3", "arbitration@5.r3", 24, 5},
    // The first transaction: no frame before it to measure a give-up by.
    {"arbitration_1_bit1", "arbitration@1", 24, 1},
    {"arbitration_1_reg4", "arbitration@1.r4", 24, 1},
    {"arbitration_24_bit1", "arbitration@24", 24, 24},
    // The misplaced START in transaction 7's address byte is the fault's.
    {"bus_error_7", "bus-error@7", 24, 7},
    // A glitch on a high SDA at pulse 40 of transaction 5: a START and a STOP of the fault's.
    {"sda_glitch_5_40", "sda-glitch@5.40", 24, 5},
    // The target takes SDA at transaction 4's STOP, a START of the fault's;
    // no START of the master's comes after it: 4 transactions.
    {"sda_low_5", "sda-low@5", 4, 4},
    // The sensor holds SCL past the master's timeout in transaction 5: the
    // master gives the frame up without a STOP, and the next START, which
    // finds SCL still held, is never made: 23.
    {"stretch_5_3000", "stretch@5:3000", 23, 0},
};

class ThreeCounts : public ::testing::TestWithParam<RunCase> {};

TEST_P(ThreeCounts, InjectorMonitorAndGdbNumberAlike)
{
    const RunCase &c = GetParam();
    std::string error;
    std::optional<sim::Fault> fault = sim::parse_fault(c.fault, error);
    ASSERT_TRUE(fault) << error;
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::FaultInjector injector(board, {*fault});
    sim::Monitor monitor(board.bus, &injector.count());
    // The gdb stub reads the run's count when it has faults: the one the
    // tools give it (GdbServer::follow).
    Probe probe(board, injector, monitor, injector.count());
    BoardRun fw = run_firmware(board, "");
    ASSERT_TRUE(fw.idle) << fw.message;

    EXPECT_EQ(probe.disagreements, 0);
    EXPECT_EQ(injector.transactions(), c.total);

    int previous = 0, fault_conditions = 0;
    bool rival_stopped = false;
    for (const Probe::Seen &s : probe.seen) {
        // Each START of our master begins the next transaction or repeats
        // the one under way; never a jump.
        if (is_start(s) && s.by == sim::Role::master) {
            EXPECT_TRUE(s.number == previous || s.number == previous + 1) << "at " << s.at;
        }
        if ((is_start(s) || is_stop(s)) && s.by == sim::Role::fault) {
            ++fault_conditions;
            EXPECT_EQ(s.number, c.fault_txn) << "fault's condition at " << s.at;
            if (is_start(s)) {
                EXPECT_EQ(s.number, previous) << "a fault's START begins nothing, at " << s.at;
            }
            if (injector.rival() && is_stop(s)) {
                EXPECT_FALSE(s.under_way) << "the rival's STOP ends transaction " << s.number;
                rival_stopped = true;
            }
        }
        previous = s.number;
    }
    EXPECT_EQ(fault_conditions > 0, c.fault_txn > 0);
    if (injector.rival() && c.fault_txn) {
        EXPECT_TRUE(rival_stopped);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ThreeCounts, ::testing::ValuesIn(kRuns),
                         [](const auto &info) { return std::string(info.param.name); });

// Without faults the monitor and the gdb stub count every START and STOP
// themselves: the plan's transactions, each over at its STOP.
TEST(ThreeCounts, CleanRunCountsThePlansTransactions)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::Monitor monitor(board.bus);
    sim::TransactionWatch gdb(board.bus);
    BoardRun fw = run_firmware(board, "");
    ASSERT_TRUE(fw.idle) << fw.message;
    EXPECT_EQ(monitor.transactions().number(), sim::kTransactions);
    EXPECT_EQ(gdb.count().number(), sim::kTransactions);
    EXPECT_FALSE(gdb.count().under_way());
    EXPECT_NE(emu::bus_state(board, gdb.count()).find("; transaction 24 over;"), std::string::npos)
        << emu::bus_state(board, gdb.count());
}

// The monitor's violations carry the run's transaction: the bus free time
// the stuck target's START breaks right at transaction 4's STOP.
TEST(ThreeCounts, MonitorsViolationsNameTheRunsTransaction)
{
    std::string error;
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::FaultInjector injector(board, {*sim::parse_fault("sda-low@5", error)});
    sim::Monitor monitor(board.bus, &injector.count());
    BoardRun fw = run_firmware(board, "");
    ASSERT_TRUE(fw.idle) << fw.message;
    int fault_violations = 0;
    for (const auto &v : monitor.violations()) {
        if (v.by != sim::Role::fault)
            continue;
        ++fault_violations;
        EXPECT_EQ(v.rule, sim::Rule::bus_free);
        EXPECT_EQ(v.transaction, 4);
    }
    EXPECT_EQ(fault_violations, 1);
}

} // namespace

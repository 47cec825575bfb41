// The I2C master of the component layer against the bus model: results and
// states of call sequences, the shapes a run puts on the wires, its timing
// and the bounded waits.
#include <array>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/humitrace.h"
#include "platform/host/host_backend.h"
#include "platform/include/component.h"
#include "sim/models/board.h"
#include "sim/probes/monitor.h"
#include "sim/probes/scl_rate.h"
#include "testing/bus_shape.h"
#include "testing/run.h"
#include "testing/script_party.h"

using namespace testing_support;

namespace {

// A party that holds a line low from `from` for `hold` ns of virtual time
// (kNever: for ever), or until it has seen `clocks` SCL pulses.
class Holder : public sim::Party, public sim::Timer {
public:
    Holder(sim::Board &b, sim::Line line) : bus_(b.bus), line_(line), me_(b.bus.attach(this, sim::Role::other))
    {
        b.clock.add(this);
    }
    void hold_for(sim::Ns ns)
    {
        bus_.drive(me_, line_, true);
        if (ns != sim::kNever)
            wake_at = bus_.clock().now() + ns;
    }
    void hold_for_clocks(int n)
    {
        clocks_left_ = n;
        bus_.drive(me_, line_, true);
    }
    void on_wake(sim::Ns) override { bus_.drive(me_, line_, false); }
    void on_lines(sim::Bus &, bool scl, bool, bool was_scl, bool) override
    {
        if (clocks_left_ > 0 && scl && !was_scl && --clocks_left_ == 0)
            bus_.drive(me_, line_, false);
    }

private:
    sim::Bus &bus_;
    sim::Line line_;
    int me_;
    int clocks_left_ = 0;
};

struct Fixture {
    sim::Board board;
    host::Session session{board};
    Fixture(bool present = true)
    {
        board.sensor.image = sim::default_image();
        board.sensor.image.present = present;
        board.bus.record(true);
        session.bind();
        I2C_Init();
    }
};

enum Op { op_start, op_write, op_restart, op_read, op_stop, op_init };

struct Step {
    Op op;
    uint32 arg;
    uint32 expect;
};

struct Sequence {
    const char *name;
    bool present;
    std::vector<Step> steps;
    bool idle_after;
};

uint32 call(const Step &s)
{
    switch (s.op) {
    case op_start: return I2C_I2CMasterSendStart(s.arg, I2C_WRITE);
    case op_write: return I2C_I2CMasterWriteByte(s.arg);
    case op_restart: return I2C_I2CMasterSendRestart(s.arg, I2C_READ);
    case op_read: return I2C_I2CMasterReadByte(s.arg);
    case op_stop: return I2C_I2CMasterSendStop();
    case op_init: I2C_Init(); return 0;
    }
    return 0;
}

void PrintTo(const Sequence &s, std::ostream *os) { *os << s.name; }

class CallSequences : public ::testing::TestWithParam<Sequence> {};

} // namespace

TEST_P(CallSequences, GiveTheirResults)
{
    const Sequence &seq = GetParam();
    Fixture f(seq.present);
    f.board.sensor.image.answers[0x34] = false;
    for (std::size_t i = 0; i < seq.steps.size(); ++i)
        EXPECT_EQ(call(seq.steps[i]), seq.steps[i].expect) << "step " << i + 1;
    EXPECT_EQ(f.session.master().idle(), seq.idle_after);
    if (seq.idle_after) {
        EXPECT_TRUE(f.board.bus.scl());
        EXPECT_TRUE(f.board.bus.sda());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Master, CallSequences,
    ::testing::Values(
        Sequence{"calls_while_idle", true,
                 {{op_write, 0x20, I2C_RESULT_NOT_READY}, {op_restart, 0x5F, I2C_RESULT_NOT_READY},
                  {op_read, 0, I2C_READ_FAILED}, {op_stop, 0, I2C_RESULT_NOT_READY}},
                 true},
        Sequence{"start_while_open", true,
                 {{op_start, 0x5F, I2C_RESULT_DONE}, {op_start, 0x5F, I2C_RESULT_NOT_READY}, {op_stop, 0, I2C_RESULT_DONE}},
                 true},
        Sequence{"register_read", true,
                 {{op_start, 0x5F, I2C_RESULT_DONE}, {op_write, 0x30, I2C_RESULT_DONE}, {op_restart, 0x5F, I2C_RESULT_DONE},
                  {op_read, I2C_ACK_NOW, 0x3A}, {op_read, I2C_ACK_LATER, 0x3A}, {op_stop, 0, I2C_RESULT_DONE}},
                 true},
        Sequence{"auto_increment_read", true,
                 {{op_start, 0x5F, I2C_RESULT_DONE}, {op_write, 0xB0, I2C_RESULT_DONE}, {op_restart, 0x5F, I2C_RESULT_DONE},
                  {op_read, I2C_ACK_NOW, 0x3A}, {op_read, I2C_ACK_LATER, 0x97}, {op_stop, 0, I2C_RESULT_DONE}},
                 true},
        Sequence{"nack_keeps_transaction_open", true,
                 {{op_start, 0x50, I2C_RESULT_NACK}, {op_write, 0x30, I2C_RESULT_NACK}, {op_start, 0x5F, I2C_RESULT_NOT_READY}},
                 false},
        Sequence{"absent_sensor_reads_released_bus", false,
                 {{op_start, 0x5F, I2C_RESULT_NACK}, {op_write, 0x30, I2C_RESULT_NACK}, {op_restart, 0x5F, I2C_RESULT_NACK},
                  {op_read, I2C_ACK_NOW, 0xFF}, {op_read, I2C_ACK_LATER, 0xFF}, {op_stop, 0, I2C_RESULT_DONE}},
                 true},
        // I2C_Init makes the block idle afresh: the not-acknowledge a read
        // held back before it is not clocked into the next transaction.
        Sequence{"init_forgets_a_held_back_nack", true,
                 {{op_start, 0x5F, I2C_RESULT_DONE}, {op_write, 0x31, I2C_RESULT_DONE}, {op_restart, 0x5F, I2C_RESULT_DONE},
                  {op_read, I2C_ACK_LATER, 0x97}, {op_init, 0, 0}, {op_start, 0x5F, I2C_RESULT_DONE},
                  {op_write, 0x30, I2C_RESULT_DONE}, {op_restart, 0x5F, I2C_RESULT_DONE}, {op_read, I2C_ACK_LATER, 0x3A},
                  {op_stop, 0, I2C_RESULT_DONE}},
                 true},
        Sequence{"register_that_does_not_answer", true,
                 {{op_start, 0x5F, I2C_RESULT_DONE}, {op_write, 0x34, I2C_RESULT_NACK}, {op_restart, 0x5F, I2C_RESULT_NACK},
                  {op_read, I2C_ACK_NOW, 0xFF}, {op_read, I2C_ACK_LATER, 0xFF}, {op_stop, 0, I2C_RESULT_DONE},
                  {op_start, 0x5F, I2C_RESULT_DONE}, {op_stop, 0, I2C_RESULT_DONE}},
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BusShape, RegisterReadClocksTwoBytesAckThenNack)
{
    Fixture f;
    f.board.sensor.image.value[0x21] = 0x44;
    I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
    I2C_I2CMasterWriteByte(0x20);
    I2C_I2CMasterSendRestart(0x5F, I2C_READ);
    I2C_I2CMasterReadByte(I2C_ACK_NOW);
    I2C_I2CMasterReadByte(I2C_ACK_LATER);
    I2C_I2CMasterSendStop();
    // Without bit 7 the pointer stays: both bytes come from 0x20.
    std::vector<std::string> want = {"S", "BE+", "20+", "Sr", "BF+", "85+", "85-", "P"};
    EXPECT_EQ(bus_symbols(f.board.bus.edges()), want);
}

TEST(BusShape, FirmwareRunPutsTheListedTransactionsOnTheWires)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    host::Session session(board, true);
    session.run(humitrace_run);
    auto sym = bus_symbols(board.bus.edges());

    const unsigned regs[] = {0x10, 0x1B, 0x20, 0x85, 0x30, 0x31, 0x36, 0x37, 0x3A, 0x3B, 0x32, 0x33,
                             0x35, 0x3C, 0x3D, 0x3E, 0x3F, 0x28, 0x80, 0xA8, 0x28, 0x29, 0x2A, 0x2B};
    std::vector<std::string> want;
    char buf[8];
    for (unsigned reg : regs) {
        sim::RegisterImage &img = board.sensor.image;
        auto byte = [&](unsigned r, char ack) {
            std::snprintf(buf, sizeof buf, "%02X%c", img.value[r & 0x7F], ack);
            return std::string(buf);
        };
        std::snprintf(buf, sizeof buf, "%02X+", reg);
        want.insert(want.end(), {"S", "BE+", buf, "Sr", "BF+"});
        if (reg == 0xA8)
            want.insert(want.end(), {byte(0x28, '+'), byte(0x29, '+'), byte(0x2A, '+'), byte(0x2B, '-')});
        else
            want.insert(want.end(), {byte(reg, '+'), byte(reg, '-')});
        want.push_back("P");
    }
    EXPECT_EQ(sym, want);

    // The block read's STOP comes after the fourth byte's line is queued.
    const auto &calls = session.calls();
    std::size_t i = 0;
    while (i < calls.size() && !(calls[i].call == host::Call::write_byte && calls[i].arg0 == 0xA8))
        ++i;
    ASSERT_LT(i + 10, calls.size());
    EXPECT_EQ(calls[i + 8].call, host::Call::read_byte);
    EXPECT_EQ(calls[i + 8].arg0, I2C_ACK_LATER);
    EXPECT_EQ(calls[i + 9].call, host::Call::uart_put_string);
    EXPECT_EQ(calls[i + 9].text, "text[3] value:0\n\r");
    EXPECT_EQ(calls[i + 10].call, host::Call::send_stop);
}

TEST(BusShape, BringUpOrderAndOneInterruptEnable)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    host::Session session(board, true);
    session.run(humitrace_run);
    const auto &c = session.calls();
    ASSERT_GT(c.size(), 7u);
    std::vector<host::Call> want = {host::Call::uart_init, host::Call::uart_start, host::Call::uart_put_string,
                                    host::Call::i2c_init,  host::Call::i2c_start,  host::Call::enable_interrupts,
                                    host::Call::send_start};
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(c[i].call, want[i]) << "call " << i;
    EXPECT_EQ(c[2].text, "start of i2c \n\r");
    EXPECT_EQ(session.interrupt_enables(), 1);
    // SendStart turns the I2C interrupt off again.
    EXPECT_FALSE(session.i2c_irq_enabled());
}

// Every phase of the firmware's run at least its standard-mode minimum, and
// the master's on its plan to the ns, as the README's --timing shows them:
// SCL low 5.3 us with SDA changing half-way (2.65 us after the fall, 2.65
// us before the rise), high 4.9 us; a START held 4.9 us, a repeated START
// 5.3 us after SCL's rise, a STOP 4.9 us after it.
TEST(BusShape, MeetsStandardModeTimingMinimums)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    host::Session session(board);
    session.run(humitrace_run);
    PhaseMinima m = phase_minima(board.bus.edges(), sim::Role::master);
    EXPECT_GE(m.scl_low, 4700u);
    EXPECT_GE(m.scl_high, 4000u);
    EXPECT_GE(m.start_hold, 4000u);
    EXPECT_GE(m.start_setup, 4700u);
    EXPECT_GE(m.stop_setup, 4000u);
    EXPECT_GE(m.bus_free, 4700u);
    EXPECT_NE(m.bus_free, sim::kNever);
    EXPECT_EQ(m.scl_low, 5300u);
    EXPECT_EQ(m.scl_high, 4900u);
    EXPECT_EQ(m.start_hold, 4900u);
    EXPECT_EQ(m.start_setup, 5300u);
    EXPECT_EQ(m.stop_setup, 4900u);
    EXPECT_EQ(m.data_hold, 2650u);
    EXPECT_EQ(m.data_setup, 2650u);
}

TEST(BoundedWaits, ShortClockStretchIsWaitedFor)
{
    Fixture f;
    Holder stretch(f.board, sim::Line::scl);
    I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
    I2C_I2CMasterWriteByte(0x30);
    I2C_I2CMasterSendRestart(0x5F, I2C_READ);
    stretch.hold_for(300000);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_NOW), 0x3Au);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), 0x3Au);
    EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
}

TEST(BoundedWaits, StretchBeyondOneMillisecondTimesOut)
{
    Fixture f;
    Holder stretch(f.board, sim::Line::scl);
    I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
    I2C_I2CMasterWriteByte(0x30);
    I2C_I2CMasterSendRestart(0x5F, I2C_READ);
    sim::Ns t0 = f.board.clock.now();
    stretch.hold_for(5000000);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_NOW), I2C_READ_FAILED);
    EXPECT_LT(f.board.clock.now() - t0, 1100000u);
    EXPECT_TRUE(f.session.master().idle());
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), I2C_READ_FAILED);
    EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_NOT_READY);
    f.board.clock.advance(5000000);
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
}

TEST(BoundedWaits, StuckSdaIsFreedByTheBusClear)
{
    Fixture f;
    Holder stuck(f.board, sim::Line::sda);
    stuck.hold_for_clocks(5);
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterWriteByte(0x31), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_NOW), 0x97u);
    // Five pulses (the holder lets go at the fifth rise), on the bits'
    // plan: SCL low 5.3 us, high 4.9 us, its START 5.3 us after its rise.
    EXPECT_EQ(pulses_before_free_start(f.board.bus.edges()), 5);
    PhaseMinima m = phase_minima(f.board.bus.edges(), sim::Role::master);
    EXPECT_EQ(m.scl_low, 5300u);
    EXPECT_EQ(m.scl_high, 4900u);
    EXPECT_EQ(m.start_setup, 5300u);
}

TEST(BoundedWaits, LinesHeldForEverMakeTheBusBusy)
{
    for (sim::Line line : {sim::Line::sda, sim::Line::scl}) {
        Fixture f;
        Holder stuck(f.board, line);
        stuck.hold_for(sim::kNever);
        sim::Ns t0 = f.board.clock.now();
        EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_BUS_BUSY);
        EXPECT_TRUE(f.session.master().idle());
        EXPECT_LT(f.board.clock.now() - t0, 2000000u);
    }
}

// Another master runs a whole transaction (address 0x28, nobody answers)
// while ours calls SendStart at a sweep of offsets from its START. Ours
// either reports a busy bus and leaves the wires alone, or starts after
// the other's STOP plus the bus free time; the other's transfer goes
// through untouched, and our master breaks no rule.
TEST(BusyBus, StartDuringAnotherMastersTransactionWaitsOrReportsBusy)
{
    int busy = 0, started = 0;
    for (sim::Ns offset = 0; offset <= 100000; offset += 1000) {
        SCOPED_TRACE("offset " + std::to_string(offset) + " ns");
        Fixture f;
        sim::Monitor monitor(f.board.bus);
        std::vector<Drive> script;
        sim::Ns t0 = f.board.clock.now() + 20000;
        sim::Ns stop = master_frame(t0, {{0x50}}, script);
        ScriptParty rival(f.board, sim::Role::other, script);
        f.board.clock.advance(t0 + offset - f.board.clock.now());

        uint32 r = I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
        if (r == I2C_RESULT_DONE) {
            EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        }
        f.board.clock.advance(200000);
        ASSERT_TRUE(rival.done());

        std::vector<std::string> want = {"S", "50-", "P"};
        sim::Ns first_master_edge = sim::kNever;
        for (const sim::Edge &e : f.board.bus.edges())
            if (e.by == sim::Role::master)
                first_master_edge = std::min(first_master_edge, e.time);
        if (r == I2C_RESULT_BUS_BUSY) {
            ++busy;
            EXPECT_EQ(first_master_edge, sim::kNever);
        } else {
            ASSERT_EQ(r, I2C_RESULT_DONE);
            ++started;
            EXPECT_GE(first_master_edge, stop + 4700);
            want.insert(want.end(), {"S", "BE+", "P"});
        }
        EXPECT_EQ(bus_symbols(f.board.bus.edges()), want);
        EXPECT_EQ(monitor.violations(sim::Role::master), 0);
        EXPECT_TRUE(f.session.master().idle());
    }
    // The sweep reaches past the other's STOP (at 95 us).
    EXPECT_GT(busy, 0);
    EXPECT_GT(started, 0);
}

// A line held low is somebody else's business: busy at once, no clear, no
// edge of ours.
TEST(BusyBus, SclHeldLowGetsNoBusClear)
{
    Fixture f;
    Holder stuck(f.board, sim::Line::scl);
    stuck.hold_for(sim::kNever);
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_BUS_BUSY);
    for (const sim::Edge &e : f.board.bus.edges())
        EXPECT_NE(e.by, sim::Role::master);
}

// ---- a master on a slow port -----------------------------------------------

namespace {

// A port whose operations take time, as code on slow flash does: each kind
// of access costs its own number of ns of virtual time, spent before the
// access (a line written late, a level or the time read late).
struct SlowPort {
    static constexpr uint32 kTicksPerUs = 1000;
    enum Op { scl_write, sda_write, scl_read, sda_read, clock_read, wait, kOps };

    sim::Board *board;
    int handle;
    sim::Ns cost[kOps] = {};

    void pay(Op op) { board->clock.advance(cost[op]); }
    void scl(bool release) { pay(scl_write), board->bus.drive(handle, sim::Line::scl, !release); }
    void sda(bool release) { pay(sda_write), board->bus.drive(handle, sim::Line::sda, !release); }
    bool scl_high() { return pay(scl_read), board->bus.scl(); }
    bool sda_high() { return pay(sda_read), board->bus.sda(); }
    uint32 now() { return pay(clock_read), static_cast<uint32>(board->clock.now()); }
    void wait_until(uint32 t)
    {
        pay(wait);
        auto ahead = static_cast<int32_t>(t - static_cast<uint32>(board->clock.now()));
        if (ahead > 0)
            board->clock.advance(static_cast<sim::Ns>(ahead));
    }
};

struct Slowness {
    const char *name;
    std::array<sim::Ns, SlowPort::kOps> cost; // by SlowPort::Op
    double min_khz = 0;                       // the slowest byte allowed
};

// One kind of access late by `ns`.
Slowness late(const char *name, SlowPort::Op op, sim::Ns ns, double min_khz)
{
    Slowness s{name, {}, min_khz};
    s.cost[op] = ns;
    return s;
}

void PrintTo(const Slowness &s, std::ostream *os) { *os << s.name; }

class SlowPortMinima : public ::testing::TestWithParam<Slowness> {};

} // namespace

// Every minimum holds however late the port answers, and the reads are
// right: the guards that only matter when a step is late are exercised
// here, where every other test's port is punctual.
TEST_P(SlowPortMinima, EveryMinimumHoldsAndTheReadIsRight)
{
    const Slowness &s = GetParam();
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::Monitor monitor(board.bus);
    emu::SclRate rate(board.bus);
    SlowPort port{&board, board.bus.attach(nullptr, sim::Role::master)};
    std::copy(s.cost.begin(), s.cost.end(), port.cost);
    sim::Ns slowness = 0;
    for (sim::Ns ns : s.cost)
        slowness += ns;
    I2cMaster<SlowPort> master;
    master.init(&port);
    board.clock.advance(20000);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(master.send_start(0x5F, I2C_WRITE), I2C_RESULT_DONE);
        ASSERT_EQ(master.write_byte(0x10), I2C_RESULT_DONE);
        ASSERT_EQ(master.send_restart(0x5F, I2C_READ), I2C_RESULT_DONE);
        EXPECT_EQ(master.read_byte(I2C_ACK_NOW), 27u);
        EXPECT_EQ(master.read_byte(I2C_ACK_LATER), 27u);
        ASSERT_EQ(master.send_stop(), I2C_RESULT_DONE);
    }
    std::ostringstream report;
    monitor.write_report(report);
    EXPECT_EQ(monitor.violations(sim::Role::master), 0) << report.str();
    // The rate of every byte, as --timing measures it.
    double slowest = rate.slowest, fastest = rate.fastest;
    EXPECT_LE(fastest, 100.0);
    EXPECT_GE(slowest, s.min_khz);
    // Late, but never slower than a stretched clock needs: below the
    // phase's plan by more than the slowness would mean a phase lost.
    EXPECT_LT(monitor.smallest(sim::Rule::scl_low), 5300 + 2 * slowness + 2000) << report.str();
}

INSTANTIATE_TEST_SUITE_P(
    Master, SlowPortMinima,
    // A late step leaves the next phases shorter, down to their minima,
    // which leave 1.4 us a bit over them: lateness up to that keeps the
    // 98 kHz. Two SCL writes 0.9 us late each take 1.8 us a bit, and an
    // SDA step 3 us late needs its lead over the rise: those run slower.
    // The micro:bit's port at 16 MHz (62.5 ns a cycle), every access at
    // once, from the core's instruction timings (a load or store 2 cycles,
    // a taken branch 3) with a cycle's margin for the peripheral bus: a line
    // written 4 cycles after its deadline, a level read in 3, the timer
    // captured and read in 6, a wait on it overshooting by one lap of 10.
    ::testing::Values(late("punctual", SlowPort::wait, 0, 97.5),
                      late("scl_written_late", SlowPort::scl_write, 900, 93.5),
                      late("sda_written_2us_late", SlowPort::sda_write, 2000, 97.5),
                      late("sda_written_3us_late", SlowPort::sda_write, 3000, 90),
                      late("scl_read_late", SlowPort::scl_read, 700, 97.5),
                      late("sda_read_late", SlowPort::sda_read, 700, 97.5),
                      late("clock_read_late", SlowPort::clock_read, 400, 97.5),
                      late("waits_overshoot", SlowPort::wait, 900, 97.5),
                      Slowness{"microbit_16mhz", {250, 250, 188, 188, 375, 625}, 90}),
    [](const auto &info) { return std::string(info.param.name); });

// Our master and a second one on the same wires, natively: when ours takes
// the bus for free against masters of 100, 50 and 10 kHz, and how each of
// them loses arbitration where it leaves SDA released as a master (our
// not-acknowledge, repeated START and STOP; the rival's not-acknowledge,
// repeated START and STOP)
// or meets another master's START or STOP inside its own frame; and the
// rival's own bits, valid in time at every rate.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/host/host_backend.h"
#include "platform/include/component.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "sim/models/rival.h"
#include "sim/probes/monitor.h"
#include "testing/bus_shape.h"
#include "testing/script_party.h"

using namespace testing_support;
using S = sim::RivalMaster::Symbol;

namespace {

struct Fixture {
    sim::Board board;
    host::Session session{board};
    Fixture()
    {
        board.sensor.image = sim::default_image();
        board.bus.record(true);
        session.bind();
        I2C_Init();
    }
};

// Calls `then` once, at our master's first START.
class AtOurStart : public sim::Party {
public:
    AtOurStart(sim::Board &b, std::function<void(sim::Ns)> then) : then_(std::move(then))
    {
        b.bus.attach(this, sim::Role::other);
    }
    void on_lines(sim::Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override
    {
        int by = bus.edge_by();
        if (!then_ || !scl || !was_scl || !was_sda || sda || by < 0 || bus.role_of(by) != sim::Role::master)
            return;
        auto f = std::move(then_);
        then_ = nullptr;
        f(bus.clock().now());
    }

private:
    std::function<void(sim::Ns)> then_;
};

// The first and last edge a party made, kNever if none.
struct Span {
    sim::Ns first = sim::kNever, last = sim::kNever;
};

Span span_of(const std::vector<sim::Edge> &edges, sim::Role by)
{
    Span s;
    for (const sim::Edge &e : edges)
        if (e.by == by) {
            if (s.first == sim::kNever)
                s.first = e.time;
            s.last = e.time;
        }
    return s;
}

// Edges the party made after `t`.
int edges_after(const std::vector<sim::Edge> &edges, sim::Role by, sim::Ns t)
{
    int n = 0;
    for (const sim::Edge &e : edges)
        n += e.by == by && e.time > t;
    return n;
}

// The SCL rises after `t`: the time of the n-th (from 1).
sim::Ns scl_rise(const std::vector<sim::Edge> &edges, sim::Ns t, int n)
{
    for (const sim::Edge &e : edges)
        if (e.time > t && e.line == sim::Line::scl && e.level && --n == 0)
            return e.time;
    return sim::kNever;
}

struct Rate {
    const char *name;
    sim::RivalClock clock;
};

// Even phases: the 10 kHz master's bit of a 1 holds both lines high for
// 50 us, five times the look that took a bus for free before.
const Rate kRates[] = {{"100kHz", {5000, 5000, 5000, 0}},
                       {"50kHz", {10000, 10000, 10000, 0}},
                       {"10kHz", {50000, 50000, 50000, 0}}};

class FreeBus : public ::testing::TestWithParam<Rate> {};

} // namespace

// The other master reads from 0x77 (1110 1111, nobody answers: a
// not-acknowledge, then its STOP), long runs of 1s with both lines high.
// Ours calls SendStart at a sweep of times from before the other's START
// to after its STOP. Ours reports a busy bus and makes no edge, or its
// frame and the other's do not overlap and the later one starts at least
// the bus free time after the earlier one's STOP: ours after a STOP it saw
// (within a few us), after a whole 10 kHz period of both lines high
// (100 us) when it saw none, or before the other, which then waits for
// our STOP. No party breaks a rule.
TEST_P(FreeBus, OurStartNeverFallsInsideAnotherMastersByte)
{
    const Rate &rate = GetParam();
    const sim::Ns period = rate.clock.low + rate.clock.high;
    int busy = 0, after_its_stop_seen = 0, after_idle = 0, before_it = 0;
    // Its START comes after a look of ours that begins with the sweep
    // could have ended; its frame lasts less than 12 periods.
    const sim::Ns lead = 150000 + 2 * period;
    for (sim::Ns call = 0; call <= lead + 12 * period + 200000; call += period / 8) {
        SCOPED_TRACE(std::string(rate.name) + ", SendStart " + std::to_string(call) + " ns after the sweep began");
        Fixture f;
        sim::Monitor monitor(f.board.bus);
        sim::RivalMaster rival(f.board, sim::Role::fault);
        sim::Ns t0 = f.board.clock.now();
        sim::Ns its_start = t0 + lead;
        rival.start(its_start, rate.clock, {{S::send, 0xEF}, {S::stop}});
        f.board.clock.advance(t0 + call - f.board.clock.now());

        uint32 r = I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
        if (r == I2C_RESULT_DONE) {
            EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        }
        f.board.clock.advance(20 * period);

        const auto &edges = f.board.bus.edges();
        EXPECT_FALSE(rival.lost());
        ASSERT_NE(rival.stopped_at(), sim::kNever);
        Span ours = span_of(edges, sim::Role::master), its = span_of(edges, sim::Role::fault);
        EXPECT_EQ(monitor.violation_count(), 0u);
        EXPECT_EQ(monitor.violations(sim::Role::master, sim::Rule::start_in_byte), 0u);
        if (r == I2C_RESULT_BUS_BUSY) {
            ++busy;
            EXPECT_EQ(ours.first, sim::kNever);
            continue;
        }
        ASSERT_EQ(r, I2C_RESULT_DONE);
        if (ours.first < its.first) {
            ++before_it;
            EXPECT_GE(its.first, ours.last + 4700);
            continue;
        }
        EXPECT_GE(ours.first, its.last + 4700);
        if (t0 + call < rival.stopped_at()) {
            // Watching when the STOP came: the bus free time after it.
            ++after_its_stop_seen;
            EXPECT_LT(ours.first, rival.stopped_at() + 10000);
        } else {
            ++after_idle;
            EXPECT_GE(ours.first, t0 + call + 100000);
        }
    }
    EXPECT_GT(busy, 0);
    EXPECT_GT(after_its_stop_seen, 0);
    EXPECT_GT(after_idle, 0);
    EXPECT_GT(before_it, 0);
}

INSTANTIATE_TEST_SUITE_P(TwoMasters, FreeBus, ::testing::ValuesIn(kRates),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

class RivalAtRate : public ::testing::TestWithParam<Rate> {};

// Its own clock (the one `arbitration@N` gives it, at the minima), and the
// slower ones.
const Rate kRivalRates[] = {{"its_own", {}}, kRates[0], kRates[1], kRates[2]};

} // namespace

// The rival alone reads register 0x31 twice, on its own clock and at 100,
// 50 and 10 kHz: each phase it makes is at least the standard-mode figure
// (SCL low 4.7 us, high 4.0, START hold 4.0, repeated START setup 4.7,
// STOP setup 4.0, data setup 0.25), and each of its SDA changes in a low
// phase (its bits, its acknowledge, the release before its repeated START
// and the 0 before its STOP) comes after the data hold time and inside the
// data valid time (3.45 us) from SCL's fall, however long its low phase is.
TEST_P(RivalAtRate, ItsBitsAreValidInTime)
{
    const Rate &rate = GetParam();
    Fixture f;
    sim::Monitor monitor(f.board.bus);
    sim::RivalMaster rival(f.board, sim::Role::fault);
    rival.start(f.board.clock.now() + 20000, rate.clock,
                {{S::send, 0xBE}, {S::send, 0x31}, {S::restart}, {S::send, 0xBF}, {S::receive, 1}, {S::receive, 0},
                 {S::stop}});
    f.board.clock.advance(60 * (rate.clock.low + rate.clock.high));
    ASSERT_NE(rival.stopped_at(), sim::kNever);
    EXPECT_EQ(rival.received(), (std::vector<std::uint8_t>{0x97, 0x97}));

    bool scl = true;
    sim::Ns fell = 0;
    int changes = 0;
    for (const sim::Edge &e : f.board.bus.edges()) {
        if (e.line == sim::Line::scl) {
            scl = e.level;
            fell = e.time;
        } else if (!scl && e.by == sim::Role::fault) {
            ++changes;
            EXPECT_GE(e.time - fell, 300u) << "SDA change at " << e.time;
            EXPECT_LE(e.time - fell, 3450u) << "SDA change at " << e.time;
        }
    }
    EXPECT_GT(changes, 10);
    EXPECT_EQ(monitor.violation_count(), 0u);
    PhaseMinima m = phase_minima(f.board.bus.edges(), sim::Role::fault);
    EXPECT_GE(m.scl_low, 4700u);
    EXPECT_GE(m.scl_high, 4000u);
    EXPECT_GE(m.start_hold, 4000u);
    EXPECT_GE(m.start_setup, 4700u);
    EXPECT_GE(m.stop_setup, 4000u);
    EXPECT_GE(m.data_setup, 250u);
    for (sim::Ns seen : {m.start_hold, m.start_setup, m.stop_setup, m.data_setup})
        EXPECT_NE(seen, sim::kNever);
}

INSTANTIATE_TEST_SUITE_P(TwoMasters, RivalAtRate, ::testing::ValuesIn(kRivalRates),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// A rival started at our START, as one that found the bus free at the
// same moment, with `frame` after its START; or one that decides to start
// `delay` ns later. By default it makes its repeated START later than ours
// (a high phase of 6 us against our 5.3 us setup), so that where both make
// one, ours is the edge.
struct Contest {
    Fixture f;
    sim::Monitor monitor{f.board.bus};
    sim::RivalMaster rival{f.board, sim::Role::fault};
    AtOurStart trigger;
    Contest(std::vector<S> frame, sim::RivalClock clock = {4700, 6000, 4000, 0}, sim::Ns delay = 0)
        : trigger(f.board, [this, frame, clock, delay](sim::Ns now) { rival.start(now + delay, clock, frame); })
    {
    }
    const std::vector<sim::Edge> &edges() const { return f.board.bus.edges(); }
    sim::Ns our_start() const
    {
        for (const sim::Edge &e : edges())
            if (e.by == sim::Role::master && e.line == sim::Line::sda && !e.level)
                return e.time;
        return sim::kNever;
    }
};

} // namespace

// Both read register 0x31 (0x97) in step; where ours sends the
// not-acknowledge that ends its read, the other acknowledges to read on:
// its 0 wins. Ours lets go at once and SendStop says so; the other reads
// its second byte and stops.
TEST(TwoMasters, OurNotAcknowledgeLosesToAnotherReceiversAcknowledge)
{
    Contest c({{S::send, 0xBE}, {S::send, 0x31}, {S::restart}, {S::send, 0xBF}, {S::receive, 1}, {S::receive, 0},
               {S::stop}});
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterWriteByte(0x31), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), 0x97u);
    EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_ARB_LOST);
    EXPECT_TRUE(c.f.session.master().idle());
    c.f.board.clock.advance(500000);

    EXPECT_FALSE(c.rival.lost());
    EXPECT_EQ(c.rival.received(), (std::vector<std::uint8_t>{0x97, 0x97}));
    ASSERT_NE(c.rival.stopped_at(), sim::kNever);
    // The contested slot, counted in SCL rises from our START: the
    // address and register bytes (9 each), the repeated START's, the read
    // address (9), the data byte's eight bits, then its acknowledge slot.
    // Nothing of ours after it.
    sim::Ns nack_rise = scl_rise(c.edges(), c.our_start(), 9 + 9 + 1 + 9 + 9);
    ASSERT_NE(nack_rise, sim::kNever);
    EXPECT_EQ(edges_after(c.edges(), sim::Role::master, nack_rise), 0);
    EXPECT_EQ(c.monitor.violations(sim::Role::master), 0);
    EXPECT_TRUE(c.f.board.bus.scl() && c.f.board.bus.sda());
}

namespace {

struct OurLoss {
    const char *name;
    std::function<uint32()> contested; // our call at the slot the rival's 0 takes
};

void PrintTo(const OurLoss &c, std::ostream *os) { *os << c.name; }

class OursLosesWhereItLeavesSdaReleased : public ::testing::TestWithParam<OurLoss> {};

} // namespace

// Both write register 0x31's address in step; then ours makes a repeated
// START or its STOP where the other sends a data byte 0x00: ours releases
// SDA for its condition and finds it low, another master's 0. That is a
// lost arbitration, not a bus error: ours lets go and says so, and the
// other writes its byte and stops.
TEST_P(OursLosesWhereItLeavesSdaReleased, AndTheOtherGoesOnWhole)
{
    Contest c({{S::send, 0xBE}, {S::send, 0x31}, {S::send, 0x00}, {S::stop}});
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterWriteByte(0x31), I2C_RESULT_DONE);
    EXPECT_EQ(GetParam().contested(), I2C_RESULT_ARB_LOST);
    EXPECT_TRUE(c.f.session.master().idle());
    c.f.board.clock.advance(500000);

    EXPECT_FALSE(c.rival.lost());
    ASSERT_NE(c.rival.stopped_at(), sim::kNever);
    EXPECT_EQ(c.f.board.sensor.image.value[0x31], 0x00);
    // The contested slot is the first rise after the register byte's
    // acknowledge: nothing of ours after it.
    sim::Ns contested = scl_rise(c.edges(), c.our_start(), 9 + 9 + 1);
    ASSERT_NE(contested, sim::kNever);
    EXPECT_EQ(edges_after(c.edges(), sim::Role::master, contested), 0);
    EXPECT_EQ(c.monitor.violations(sim::Role::master), 0);
    EXPECT_TRUE(c.f.board.bus.scl() && c.f.board.bus.sda());
}

INSTANTIATE_TEST_SUITE_P(TwoMasters, OursLosesWhereItLeavesSdaReleased,
                         ::testing::Values(OurLoss{"at_our_repeated_start",
                                                   [] { return I2C_I2CMasterSendRestart(0x5F, I2C_READ); }},
                                           OurLoss{"at_our_stop", [] { return I2C_I2CMasterSendStop(); }}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct RivalLoss {
    const char *name;
    std::vector<S> frame;
    sim::RivalClock clock;
    // The SCL rise, counted from our START, where the rival's released
    // SDA meets our 0 (or its STOP's release meets it).
    int contested_rise;
};

void PrintTo(const RivalLoss &c, std::ostream *os) { *os << c.name; }

class RivalLosesWhereItLeavesSdaReleased : public ::testing::TestWithParam<RivalLoss> {};

} // namespace

// Ours reads register 0x31 twice (acknowledging the first byte) against a
// rival that, in step with it up to the contested slot, sends the
// not-acknowledge that ends its read where ours acknowledges, makes a
// repeated START where ours sends 0x31's first bit, a 0, or makes its STOP
// there (its 0 matches ours, its release does not raise SDA; with a
// longer high phase our clock falls before its STOP). The rival loses:
// it makes no edge after the slot and has no STOP, and our transaction
// reads what the sensor holds, breaking no rule.
TEST_P(RivalLosesWhereItLeavesSdaReleased, AndOurTransactionGoesOnWhole)
{
    const RivalLoss &c = GetParam();
    Contest t(c.frame, c.clock);
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterWriteByte(0x31), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_NOW), 0x97u);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), 0x97u);
    EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
    t.f.board.clock.advance(500000);

    EXPECT_TRUE(t.rival.lost());
    EXPECT_EQ(t.rival.stopped_at(), sim::kNever);
    sim::Ns contested = scl_rise(t.edges(), t.our_start(), c.contested_rise);
    ASSERT_NE(contested, sim::kNever);
    EXPECT_EQ(edges_after(t.edges(), sim::Role::fault, contested), 0);
    EXPECT_EQ(t.monitor.violations(sim::Role::master), 0);
    EXPECT_TRUE(t.f.board.bus.scl() && t.f.board.bus.sda());
}

INSTANTIATE_TEST_SUITE_P(
    TwoMasters, RivalLosesWhereItLeavesSdaReleased,
    ::testing::Values(
        // START, address 9 rises, register 9, the repeated START's 1, the
        // address 9, the first data byte's eight bits and its acknowledge.
        RivalLoss{"its_not_acknowledge",
                  {{S::send, 0xBE}, {S::send, 0x31}, {S::restart}, {S::send, 0xBF}, {S::receive, 0}, {S::stop}},
                  {4700, 6000, 4000, 0},
                  9 + 9 + 1 + 9 + 9},
        RivalLoss{"its_repeated_start", {{S::send, 0xBE}, {S::restart}, {S::send, 0xBF}, {S::stop}}, {4700, 4000, 4000, 0},
                  10},
        RivalLoss{"its_stop", {{S::send, 0xBE}, {S::stop}}, {4700, 4000, 4000, 0}, 10},
        RivalLoss{"its_stop_under_our_clock", {{S::send, 0xBE}, {S::stop}}, {4700, 6000, 4000, 0}, 10}),
    [](const auto &info) { return std::string(info.param.name); });

// A rival that decides to start while our frame is under way waits for our
// STOP and the bus free time; one whose frame meets another party's START
// and STOP inside a byte (SDA pulled low for 1 us under a high SCL) leaves
// the bus there.
TEST(TwoMasters, TheRivalSeesOtherMastersConditions)
{
    {
        SCOPED_TRACE("decided 30 us into our frame");
        Contest c({{S::send, 0xEF}, {S::stop}}, {4700, 4000, 4000, 0}, 30000);
        EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterWriteByte(0x31), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        c.f.board.clock.advance(500000);
        Span ours = span_of(c.edges(), sim::Role::master), its = span_of(c.edges(), sim::Role::fault);
        EXPECT_FALSE(c.rival.lost());
        ASSERT_NE(c.rival.stopped_at(), sim::kNever);
        EXPECT_GE(its.first, ours.last + 4700);
        EXPECT_EQ(c.monitor.violation_count(), 0u);
    }
    {
        SCOPED_TRACE("a START and STOP inside its byte");
        Fixture f;
        sim::Monitor monitor(f.board.bus);
        sim::RivalMaster rival(f.board, sim::Role::fault);
        sim::Ns t0 = f.board.clock.now() + 20000;
        rival.start(t0, {5000, 5000, 5000, 0}, {{S::send, 0xEF}, {S::stop}});
        // Its START at t0, SCL down 5 us later, the first bit (a 1) high
        // from 10 to 15 us: the glitch at 12 to 13 us.
        ScriptParty glitch(f.board, sim::Role::other,
                           {{t0 + 12000, sim::Line::sda, true}, {t0 + 13000, sim::Line::sda, false}});
        f.board.clock.advance(2000000);
        ASSERT_TRUE(glitch.done());
        EXPECT_TRUE(rival.lost());
        EXPECT_EQ(rival.stopped_at(), sim::kNever);
        EXPECT_EQ(edges_after(f.board.bus.edges(), sim::Role::fault, t0 + 12000), 0);
        EXPECT_EQ(monitor.violations(sim::Role::fault), 0);
    }
}

// The fault injector's faults where they land on the wires, against our
// master natively: a stuck SDA freed after the clocking it asks for, a
// stretch after the read address's acknowledge, and transactions counted
// on the wires when a master gave one up without a STOP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/host_backend.h"
#include "platform/include/component.h"
#include "sim/faults/faults.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "testing/bus_shape.h"

using namespace testing_support;

namespace {

// A board with the default registers, its edges recorded, the faults
// injected and our master bound to it.
struct Injected {
    sim::Board board;
    sim::FaultInjector injector;
    host::Session session{board};
    explicit Injected(const std::vector<std::string> &specs) : injector(board, parsed(specs, board))
    {
        session.bind();
        I2C_Init();
    }
    static std::vector<sim::Fault> parsed(const std::vector<std::string> &specs, sim::Board &board)
    {
        board.sensor.image = sim::default_image();
        board.bus.record(true);
        std::vector<sim::Fault> faults;
        for (const std::string &spec : specs) {
            std::string error;
            auto f = sim::parse_fault(spec, error);
            EXPECT_TRUE(f) << error;
            if (f)
                faults.push_back(*f);
        }
        return faults;
    }
};

} // namespace

// sda-low@1:US: a target stuck from reset that lets go once it has been
// clocked for US us, at 10 us a pulse: a part of a pulse takes a whole
// one. Up to 90 us the first START's bus clear frees it (the clear's
// START after one pulse more than the target needs); 91 us asks for ten
// pulses, more than the clear gives, and the bus stays busy.
TEST(InjectedSdaLow, AsksForAPulseForEachTenMicrosecondsBegun)
{
    struct Case {
        int us;
        int pulses; // the target's; 0: more than the clear gives
    };
    for (const Case c : {Case{5, 1}, {10, 1}, {15, 2}, {40, 4}, {85, 9}, {90, 9}, {91, 0}}) {
        std::string spec = "sda-low@1:" + std::to_string(c.us);
        SCOPED_TRACE(spec);
        Injected f({spec});
        uint32 r = I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
        if (c.pulses) {
            EXPECT_EQ(r, I2C_RESULT_DONE);
            EXPECT_EQ(pulses_before_free_start(f.board.bus.edges()), c.pulses + 1);
            EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        } else {
            EXPECT_EQ(r, I2C_RESULT_BUS_BUSY);
            EXPECT_FALSE(f.board.bus.sda());
        }
    }
}

// A target that needs more clocking than one bus clear gives: each START
// that finds SDA held clears the bus once, with ten clocks (nine pulses,
// then one inside a STOP), and returns 8; the target lets go at the fall
// after its last pulse, so the k-th START frees one that needs up to
// 10k - 1 pulses and goes on. Held for ever, every START is refused.
TEST(InjectedSdaLow, EachStartClearsTheBusOnceUntilTheTargetLetsGo)
{
    struct Case {
        const char *spec;
        int busy; // STARTs refused before one goes on; -1: all of them
    };
    const Case cases[] = {{"sda-low@1:30", 0},  {"sda-low@1:90", 0},  {"sda-low@1:91", 1},
                          {"sda-low@1:100", 1}, {"sda-low@1:190", 1}, {"sda-low@1:191", 2},
                          {"sda-low@1:200", 2}, {"sda-low@1:1000", 10}, {"sda-low@1", -1}};
    constexpr int kTries = 12;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        Injected f({c.spec});
        int busy = 0;
        uint32 r = I2C_RESULT_BUS_BUSY;
        while (busy < kTries && (r = I2C_I2CMasterSendStart(0x5F, I2C_WRITE)) == I2C_RESULT_BUS_BUSY)
            ++busy;
        if (c.busy < 0) {
            EXPECT_EQ(busy, kTries);
            EXPECT_FALSE(f.board.bus.sda());
            continue;
        }
        EXPECT_EQ(busy, c.busy);
        ASSERT_EQ(r, I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        EXPECT_TRUE(f.board.bus.sda() && f.board.bus.scl());
    }
}

// stretch@1:US: the sensor acknowledges its read address 0xBF, then holds
// SCL low for US us before the first bit of its data byte: the low phase
// after the ninth SCL pulse of the repeated START's address lasts the
// stretch, and no other. Under the master's 1 ms limit the read goes on
// and gets the register's value.
TEST(InjectedStretch, HoldsTheLowPhaseAfterTheReadAddressAcknowledge)
{
    for (sim::Ns us : {300u, 900u}) {
        std::string spec = "stretch@1:" + std::to_string(us);
        SCOPED_TRACE(spec);
        Injected f({spec});
        EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterWriteByte(0x10), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), 0x1Bu);
        EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        EXPECT_EQ(bus_symbols(f.board.bus.edges()), (std::vector<std::string>{"S", "BE+", "10+", "Sr", "BF+", "1B-", "P"}));

        // The SCL low phases, each with the rises since the last START
        // before it began.
        int starts = 0, rises = 0, long_lows = 0, rises_before_long = -1;
        bool scl = true, sda = true;
        sim::Ns fell = 0;
        for (const sim::Edge &e : f.board.bus.edges()) {
            if (e.line == sim::Line::sda) {
                if (scl && !e.level) {
                    ++starts;
                    rises = 0;
                }
                sda = e.level;
                continue;
            }
            if (!e.level) {
                fell = e.time;
            } else {
                if (e.time - fell >= us * 1000) {
                    ++long_lows;
                    rises_before_long = starts == 2 ? rises : -1;
                    EXPECT_LT(e.time - fell, us * 1000 + 10000);
                }
                ++rises;
                // The read address's acknowledge: the sensor's.
                if (starts == 2 && rises == 9) {
                    EXPECT_FALSE(sda);
                }
            }
            scl = e.level;
        }
        EXPECT_EQ(long_lows, 1);
        EXPECT_EQ(rises_before_long, 9);
    }
}

// A read the sensor stretches past the master's 1 ms limit fails, and
// the master gives the transaction up without a STOP (the sensor's data
// byte, 0x85, leaves SDA released). Its next START, on a bus idle long
// enough for the frame to count as given up, begins transaction 2, whose
// fault the sensor acts on; the one after a STOP begins transaction 3.
TEST(InjectedFaults, AFrameGivenUpWithoutAStopEndsItsTransaction)
{
    Injected f({"stretch@1:1500", "nack-addr@2"});
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterWriteByte(0x20), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), I2C_READ_FAILED);
    // The stretch over: both lines high, and no STOP since the frame's START.
    f.board.clock.advance(1000000);
    ASSERT_TRUE(f.board.bus.scl() && f.board.bus.sda());
    EXPECT_EQ(f.injector.transactions(), 1);

    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_NACK);
    EXPECT_EQ(f.injector.transactions(), 2);
    EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
    EXPECT_EQ(f.injector.transactions(), 3);
    EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
}

// The injector as a timer: woken at the time it asked for, it does what
// was due then, at that instant, and asks for a later time, if any. The
// stretch's end is due the stretch after the fall that follows the read
// address's acknowledge (the last SCL fall of SendRestart). Woken there
// (by hand, where the clock would: the clock then carries on past it),
// the sensor lets go of SCL at once; our master, between its calls, holds
// it on.
TEST(InjectedStretch, EndsAtTheInstantItIsDue)
{
    for (sim::Ns us : {1u, 300u}) {
        SCOPED_TRACE(us);
        Injected f({"stretch@1:" + std::to_string(us)});
        ASSERT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
        ASSERT_EQ(I2C_I2CMasterWriteByte(0x10), I2C_RESULT_DONE);
        ASSERT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
        sim::Ns fell = 0;
        for (const sim::Edge &e : f.board.bus.edges())
            if (e.line == sim::Line::scl && !e.level)
                fell = e.time;
        const sim::Ns due = fell + us * 1000;
        // The parties attached before this handle; whether the sensor holds SCL.
        const int parties = f.board.bus.attach(nullptr, sim::Role::other);
        auto sensor_holds = [&] {
            for (int h = 0; h < parties; ++h)
                if (f.board.bus.role_of(h) == sim::Role::sensor && f.board.bus.holds(h, sim::Line::scl))
                    return true;
            return false;
        };
        ASSERT_EQ(f.injector.wake_at, due);
        ASSERT_LE(f.board.clock.now(), due);
        f.injector.wake_at = sim::kNever;
        f.board.clock.advance(due - f.board.clock.now());
        EXPECT_TRUE(sensor_holds());
        f.injector.on_wake(due);
        EXPECT_FALSE(sensor_holds());
        EXPECT_GT(f.injector.wake_at, due);
    }
}

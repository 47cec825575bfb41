// The models in detail, where no run of the firmware looks: the sensor
// answers its own address only, and a repeated START after a read it was
// not acknowledged in, and keeps its register address unless bit 7 asks
// it to advance; the bus clear gives as many pulses as the stuck target
// needs and no more than nine, SysTick counts and reloads as the core's
// does, a reset releases the master's lines, the UART's FIFO holds eight
// characters behind its shifter, and the waveform's times are the bus's
// own.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/humitrace.h"
#include "emu/devices/systick.h"
#include "emu/devices/two_wire.h"
#include "platform/boards/emulated/regs.h"
#include "platform/host/host_backend.h"
#include "platform/include/component.h"
#include "sim/faults/faults.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "sim/models/uart.h"
#include "testing/bus_shape.h"
#include "testing/run.h"
#include "testing/script_party.h"

using namespace testing_support;

namespace {

constexpr sim::Ns kT0 = 20000;

} // namespace

// Every 7-bit address but 0x5F, written or read, goes unanswered.
TEST(Sensor, AnswersItsOwnAddressOnly)
{
    for (unsigned address = 0; address < 128; ++address) {
        for (unsigned read : {0u, 1u}) {
            // Its own read address it answers with data: no STOP fits.
            if (address == 0x5F && read)
                continue;
            sim::Board board;
            board.sensor.image = sim::default_image();
            board.bus.record(true);
            std::vector<Drive> script;
            master_frame(kT0, {{(address << 1) | read}}, script);
            ScriptParty master(board, sim::Role::master, script);
            board.clock.advance(400000);
            char byte[8];
            std::snprintf(byte, sizeof byte, "%02X%c", (address << 1) | read, address == 0x5F ? '+' : '-');
            std::vector<std::string> want = {"S", byte, "P"};
            EXPECT_EQ(bus_symbols(board.bus.edges()), want) << "address 0x" << std::hex << address;
        }
    }
}

namespace {

struct AfterNack {
    const char *name;
    // Our master's calls after the read that ended with a not-acknowledge.
    std::function<void()> then;
    std::vector<std::string> want;
};

void PrintTo(const AfterNack &c, std::ostream *os) { *os << c.name; }

class SensorAfterNack : public ::testing::TestWithParam<AfterNack> {};

} // namespace

// A read the master ends with a not-acknowledge leaves the sensor waiting
// for a condition, not off the bus: a repeated START right after it
// addresses the sensor as a START would, to read again or to set a new
// pointer first.
TEST_P(SensorAfterNack, ItAnswersTheRepeatedStartThatFollows)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    host::Session session(board);
    session.bind();
    I2C_Init();
    EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterWriteByte(0x31), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
    EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), 0x97u);
    GetParam().then();
    EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
    EXPECT_EQ(bus_symbols(board.bus.edges()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Sensor, SensorAfterNack,
    ::testing::Values(
        AfterNack{"reads_again",
                  [] {
                      EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
                      EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), 0x97u);
                  },
                  {"S", "BE+", "31+", "Sr", "BF+", "97-", "Sr", "BF+", "97-", "P"}},
        AfterNack{"sets_a_new_pointer",
                  [] {
                      EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
                      EXPECT_EQ(I2C_I2CMasterWriteByte(0x30), I2C_RESULT_DONE);
                      EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
                      EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), 0x3Au);
                  },
                  {"S", "BE+", "31+", "Sr", "BF+", "97-", "Sr", "BE+", "30+", "Sr", "BF+", "3A-", "P"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A register address byte without bit 7 leaves the sensor's register
// address where it is: every byte written goes into the register named,
// and a read after them (repeated START) reads that register back.
TEST(Sensor, KeepsItsRegisterAddressWithoutBit7)
{
    struct Case {
        unsigned reg;
        std::vector<unsigned> written;
    };
    for (const Case &c : {Case{0x20, {0x11}}, Case{0x30, {0x55, 0x66}}}) {
        SCOPED_TRACE("register 0x" + std::to_string(c.reg) + ", " + std::to_string(c.written.size()) + " bytes");
        sim::Board board;
        board.sensor.image = sim::default_image();
        const sim::RegisterImage before = board.sensor.image;
        host::Session session(board);
        session.bind();
        I2C_Init();
        EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterWriteByte(c.reg), I2C_RESULT_DONE);
        for (unsigned b : c.written)
            EXPECT_EQ(I2C_I2CMasterWriteByte(b), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterReadByte(I2C_ACK_LATER), c.written.back());
        EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        for (unsigned r = 0; r < 128; ++r)
            EXPECT_EQ(board.sensor.image.value[r], r == c.reg ? c.written.back() : before.value[r]) << "register " << r;
    }
}

// Bit 7 of the register byte makes the sensor advance its 7-bit register
// address after each byte it sends: from 0x3F on to 0x40 as anywhere else,
// and from 0x7F round to 0x00. Every register holds a byte of its own.
TEST(Sensor, AdvancesItsRegisterAddressAfterEachByteWithBit7)
{
    struct Case {
        unsigned reg;
        std::vector<unsigned> read; // the registers whose bytes come, in order
    };
    for (const Case &c : {Case{0x28, {0x28, 0x29, 0x2A, 0x2B}}, Case{0x3E, {0x3E, 0x3F, 0x40, 0x41}},
                          Case{0x7E, {0x7E, 0x7F, 0x00, 0x01}}}) {
        SCOPED_TRACE("from register " + std::to_string(c.reg));
        sim::Board board;
        for (unsigned r = 0; r < 128; ++r)
            board.sensor.image.value[r] = static_cast<std::uint8_t>(r ^ 0xA5);
        host::Session session(board);
        session.bind();
        I2C_Init();
        EXPECT_EQ(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterWriteByte(0x80 | c.reg), I2C_RESULT_DONE);
        EXPECT_EQ(I2C_I2CMasterSendRestart(0x5F, I2C_READ), I2C_RESULT_DONE);
        for (std::size_t i = 0; i < c.read.size(); ++i)
            EXPECT_EQ(I2C_I2CMasterReadByte(i + 1 < c.read.size() ? I2C_ACK_NOW : I2C_ACK_LATER), c.read[i] ^ 0xA5)
                << "byte " << i;
        EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
    }
}

namespace {

// A target that holds SDA low until it has seen `clocks` SCL pulses (0:
// for ever), as one cut off in the middle of a byte does; with
// `hold_scl_after`, it also holds SCL low from the fall after that pulse.
class StuckTarget : public sim::Party {
public:
    StuckTarget(sim::Board &b, int clocks, int hold_scl_after = 0)
        : bus_(b.bus), me_(b.bus.attach(this, sim::Role::other)), left_(clocks), hold_scl_after_(hold_scl_after)
    {
        bus_.drive(me_, sim::Line::sda, true);
    }
    void on_lines(sim::Bus &, bool scl, bool, bool was_scl, bool) override
    {
        if (scl && !was_scl)
            ++pulses;
        // It lets go at the falling clock after its last pulse.
        if (!scl && was_scl && left_ > 0 && pulses == left_)
            bus_.drive(me_, sim::Line::sda, false);
        if (!scl && was_scl && hold_scl_after_ > 0 && pulses == hold_scl_after_)
            bus_.drive(me_, sim::Line::scl, true);
    }
    void let_go()
    {
        bus_.drive(me_, sim::Line::sda, false);
        bus_.drive(me_, sim::Line::scl, false);
    }
    int pulses = 0;

private:
    sim::Bus &bus_;
    int me_;
    int left_;
    int hold_scl_after_;
};

} // namespace

// The bus clear clocks SCL until it sees SDA free at a rise, nine times
// at most, then makes a START and a STOP; when SDA is still held after
// nine it tries one more clock inside a STOP. A target that lets go at the
// fall after its k-th pulse is seen free at the (k+1)-th rise; one that
// needs more than that keeps the bus busy.
TEST(BusClear, GivesThePulsesTheTargetNeedsAndNineAtMost)
{
    for (int needs : {1, 2, 5, 8, 9, 10, 0}) {
        SCOPED_TRACE("target lets go after " + std::to_string(needs) + " pulses");
        sim::Board board;
        board.sensor.image = sim::default_image();
        board.bus.record(true);
        StuckTarget stuck(board, needs);
        host::Session session(board);
        session.bind();
        I2C_Init();
        uint32 r = I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
        int before_start = pulses_before_free_start(board.bus.edges());
        if (needs >= 1 && needs <= 9) {
            EXPECT_EQ(r, I2C_RESULT_DONE);
            EXPECT_EQ(before_start, needs + 1);
            EXPECT_EQ(I2C_I2CMasterSendStop(), I2C_RESULT_DONE);
        } else {
            // Nine pulses and the one inside the STOP, then no second clear.
            EXPECT_EQ(r, I2C_RESULT_BUS_BUSY);
            EXPECT_EQ(stuck.pulses, 10);
        }
    }
}

// A bus clear that a target cuts off by holding SCL low (in the clocks
// that look for SDA, or in the one inside the STOP that follows them) is
// given up with both of the master's lines released: once the target lets
// go, the bus is free.
TEST(BusClear, GivingUpReleasesBothLines)
{
    for (int at : {3, 9}) {
        SCOPED_TRACE("SCL held from the fall after pulse " + std::to_string(at));
        sim::Board board;
        board.sensor.image = sim::default_image();
        StuckTarget stuck(board, 0, at);
        host::Session session(board);
        session.bind();
        I2C_Init();
        EXPECT_NE(I2C_I2CMasterSendStart(0x5F, I2C_WRITE), I2C_RESULT_DONE);
        EXPECT_EQ(stuck.pulses, at);
        stuck.let_go();
        EXPECT_TRUE(board.bus.scl());
        EXPECT_TRUE(board.bus.sda());
    }
}

namespace {

struct FakeHost : emu::DeviceHost {
    std::uint64_t now = 0;
    std::string faulted;
    std::uint64_t cycle() const override { return now; }
    void fault(const std::string &what) override { faulted = what; }
    void unchanged_until(sim::Ns) override {}
    void schedule(std::uint64_t) override {}
    void request_reset() override {}
};

} // namespace

// SysTick with a reload of 9: a write to CVR clears it, the next cycle
// loads the reload value, and it counts down to 0 once every 10 cycles;
// COUNTFLAG says that 0 was reached since the last read of CSR.
TEST(SysTick, CountsDownReloadsAndFlagsEachWrap)
{
    FakeHost host;
    emu::SysTick st(host);
    st.reset(0);
    st.write(0x4, 9);       // RVR
    st.write(0x8, 123);     // CVR: any write clears it
    st.write(0x0, 1 | 4);   // enabled, core clock
    struct At {
        std::uint64_t cycle;
        std::uint32_t cvr;
    };
    // From 0 at cycle 0: 9 at cycle 1, 0 at cycle 10, 9 again at 11.
    for (At a : {At{0, 0}, At{1, 9}, At{2, 8}, At{9, 1}, At{10, 0}, At{11, 9}, At{20, 0}, At{21, 9},
                 At{1000, 0}, At{1001, 9}, At{1005, 5}}) {
        host.now = a.cycle;
        EXPECT_EQ(st.read(0x8), a.cvr) << "cycle " << a.cycle;
    }
    // Wraps to 0 at cycles 10, 20, ...: the flag reads set once a wrap.
    host.now = 1009;
    EXPECT_TRUE(st.read(0x0) & (1u << 16));
    EXPECT_FALSE(st.read(0x0) & (1u << 16));
    host.now = 1010;
    EXPECT_TRUE(st.read(0x0) & (1u << 16));
    host.now = 1019;
    EXPECT_FALSE(st.read(0x0) & (1u << 16));
    // A new reload takes effect at the next wrap, not before.
    host.now = 1015;
    st.write(0x4, 99);
    host.now = 1016;
    EXPECT_EQ(st.read(0x8), 4u);
    host.now = 1020;
    EXPECT_EQ(st.read(0x8), 0u);
    host.now = 1021;
    EXPECT_EQ(st.read(0x8), 99u);
    // Disabled, it holds its value.
    st.write(0x0, 4);
    host.now = 5000;
    EXPECT_EQ(st.read(0x8), 99u);
    EXPECT_EQ(host.faulted, "");
    st.write(0x0, 2 | 1);
    EXPECT_NE(host.faulted, "") << "TICKINT asks for an exception the model does not take";
}

// A core reset releases the master's lines wherever the bus stands (the
// pins go back to inputs): one held low, or both, come up to the pull-ups,
// and the levels read back as released.
TEST(TwoWire, AResetReleasesTheLinesItHeldLow)
{
    struct Case {
        const char *name;
        std::uint32_t held; // bits written to +4: 1 SCL, 2 SDA
    } cases[] = {{"none", 0}, {"scl", 1}, {"sda", 2}, {"both", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        sim::Board board;
        emu::TwoWire lines("the bus lines", board::twowire::kBase, host, board.bus);
        lines.write(4, 4, c.held);
        ASSERT_EQ(lines.read(0, 4), 3u & ~c.held);
        lines.reset();
        EXPECT_TRUE(board.bus.scl());
        EXPECT_TRUE(board.bus.sda());
        EXPECT_EQ(lines.read(0, 4), 3u);
        EXPECT_EQ(host.faulted, "");
    }
}

// The UART: the first character goes to the shift register at once and
// eight more wait in the FIFO, so nine puts take no time; the tenth waits
// until the second moves to the shifter, one character time (ten bits at
// 114,286 bit/s, 87.5 us) later. A transmitter reset keeps what has
// reached the shifter and drops what still waits in the FIFO.
TEST(Uart, EightWaitBehindTheShifterAndAResetDropsThem)
{
    sim::Clock clock;
    sim::Uart uart(clock);
    for (int i = 0; i < 9; ++i)
        uart.put(static_cast<std::uint8_t>('a' + i));
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_EQ(uart.waiting(), 8u);
    EXPECT_TRUE(uart.fifo_full());
    uart.put('j');
    EXPECT_EQ(clock.now(), 87500u);
    EXPECT_EQ(uart.waiting(), 8u);
    ASSERT_EQ(uart.sent().size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(uart.sent()[i].start, 87500u * i) << "character " << i;

    // At 180 us the third character is in the shifter (since 175 us).
    clock.advance(180000 - clock.now());
    uart.clear_fifo();
    EXPECT_EQ(uart.text(), "abc");
    EXPECT_EQ(uart.idle_at(), 3 * 87500u);
}

// The waveform's times are the recorded edges' own, on the 100 ns grid of
// its timescale: each edge at its time rounded to the nearest tick, and
// edges of one instant (or one tick) a tick apart, in their order.
TEST(Waveform, EveryEdgeAtItsTimeOnTheTimescale)
{
    const std::vector<std::string> stimulus = {"--fault", "stretch@4:300", "--fault", "sda-glitch@7.12"};
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    std::vector<sim::Fault> faults;
    for (std::size_t i = 1; i < stimulus.size(); i += 2) {
        std::string error;
        faults.push_back(*sim::parse_fault(stimulus[i], error));
    }
    sim::FaultInjector injector(board, faults);
    host::Session session(board);
    session.run(humitrace_run);

    std::string vcd = temp_file("edges.vcd", "");
    std::vector<std::string> args = stimulus;
    args.insert(args.end(), {"--vcd", vcd});
    ASSERT_EQ(run_sim(args).status, 0);

    // The changes of scl (!) and sda (") in the dump, in order.
    std::ifstream in(vcd);
    std::vector<std::pair<sim::Ns, std::string>> dumped;
    sim::Ns tick = 0;
    bool body = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "$enddefinitions $end") {
            body = true;
            continue;
        }
        if (!body || line.empty())
            continue;
        if (line[0] == '#')
            tick = std::stoull(line.substr(1));
        else if (tick > 0 && (line == "0!" || line == "1!" || line == "0\"" || line == "1\""))
            dumped.push_back({tick, line});
    }
    std::vector<std::pair<sim::Ns, std::string>> want;
    sim::Ns last = 0;
    for (const sim::Edge &e : board.bus.edges()) {
        sim::Ns t = std::max<sim::Ns>((e.time + 50) / 100, last + 1);
        last = t;
        want.push_back({t, std::string(e.level ? "1" : "0") + (e.line == sim::Line::scl ? "!" : "\"")});
    }
    ASSERT_EQ(dumped.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(dumped[i], want[i]) << "edge " << i;
}

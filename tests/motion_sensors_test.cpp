// The micro:bit's two on-board motion sensors as parties of the bus: each
// answers its own address only (an accelerometer at 0x1D, a magnetometer
// at 0x0E), reads its identity register and what follows it, takes
// writes, and leaves every other address to others; they are on the
// micro:bit's board alone. With them on the bus the port's clean and
// faulted runs print the native run's lines, the monitor charges nobody,
// and our master never names them; a second master that reads each of
// them in the gaps between our transactions leaves our run's every edge
// where it was, and gets their identities.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/faults/faults.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "sim/models/rival.h"
#include "sim/plan/run_plan.h"
#include "sim/probes/monitor.h"
#include "testing/run.h"

using namespace testing_support;
using S = sim::RivalMaster::Symbol;

namespace {

// Standard-mode minima, the second master's own clock.
const sim::RivalClock kMinima{4700, 4000, 4000, 0};

std::uint8_t wr(unsigned address) { return static_cast<std::uint8_t>(address << 1); }
std::uint8_t rd(unsigned address) { return static_cast<std::uint8_t>(address << 1 | 1u); }

// A read of `count` registers from `reg` on: the register byte written,
// a repeated START, the bytes acknowledged but the last.
std::vector<S> read_frame(unsigned address, std::uint8_t reg, int count)
{
    std::vector<S> f{{S::send, wr(address)}, {S::send, reg}, {S::restart}, {S::send, rd(address)}};
    for (int i = 0; i < count; ++i)
        f.push_back({S::receive, static_cast<std::uint8_t>(i + 1 < count)});
    f.push_back({S::stop});
    return f;
}

std::vector<S> write_frame(unsigned address, std::uint8_t reg, std::vector<std::uint8_t> bytes)
{
    std::vector<S> f{{S::send, wr(address)}, {S::send, reg}};
    for (std::uint8_t b : bytes)
        f.push_back({S::send, b});
    f.push_back({S::stop});
    return f;
}

struct Frames {
    const char *what;
    std::vector<std::vector<S>> frames;
    std::vector<std::uint8_t> last_read; // what the last frame receives
    std::uint64_t accelerometer_named, magnetometer_named;
};

// The identity registers read 0x5A and 0xC4; the register after each
// (the accelerometer's range, the magnetometer's control) is 0 at
// power-on. The pointer advances after every byte, written or read. A
// write names its sensor once, a read twice (the register byte's write,
// the read after the repeated START).
const Frames kFrames[] = {
    {"the accelerometer's identity and the register after it", {read_frame(0x1D, 0x0D, 2)}, {0x5A, 0x00}, 2, 0},
    {"the magnetometer's identity and the register after it", {read_frame(0x0E, 0x07, 2)}, {0xC4, 0x00}, 0, 2},
    {"two bytes written read back",
     {write_frame(0x1D, 0x2A, {0x01, 0x02}), read_frame(0x1D, 0x2A, 2)},
     {0x01, 0x02},
     3,
     0},
    // Identity and measurements only read: acknowledged, kept.
    {"a write to the accelerometer's identity changes nothing",
     {write_frame(0x1D, 0x0D, {0x11}), read_frame(0x1D, 0x0D, 1)},
     {0x5A},
     3,
     0},
    // Z's low byte (0x06) and the identity: the pointer still advances.
    {"writes to the magnetometer's measurement and identity change nothing",
     {write_frame(0x0E, 0x06, {0x11, 0x22}), read_frame(0x0E, 0x06, 2)},
     {0x0C, 0xC4},
     0,
     3},
    {"a write to one leaves the other as it was",
     {write_frame(0x0E, 0x10, {0x01}), read_frame(0x1D, 0x0D, 1)},
     {0x5A},
     2,
     1},
    // 0x1C and 0x1E are a bit away from 0x1D, 0x0F from 0x0E: nobody answers.
    {"an address a bit away from each is nobody's", {read_frame(0x1C, 0x0D, 1), read_frame(0x1E, 0x0D, 1),
                                                     read_frame(0x0F, 0x07, 1)}, {}, 0, 0},
};

TEST(MotionSensors, AnswerTheirOwnAddressesOnly)
{
    for (const Frames &c : kFrames) {
        SCOPED_TRACE(c.what);
        sim::Board board;
        board.sensor.image = sim::default_image();
        board.motion.emplace(board.bus);
        sim::Monitor monitor(board.bus);
        sim::RivalMaster master(board, sim::Role::other);
        for (const std::vector<S> &f : c.frames) {
            master.start(board.clock.now() + 10000, kMinima, f);
            board.clock.advance(2000000);
            ASSERT_FALSE(master.busy());
            EXPECT_FALSE(master.lost());
        }
        EXPECT_EQ(master.received(), c.last_read);
        EXPECT_EQ(board.motion->accelerometer.addressed(), c.accelerometer_named);
        EXPECT_EQ(board.motion->magnetometer.addressed(), c.magnetometer_named);
        EXPECT_EQ(board.sensor.addressed(), 0u);
        EXPECT_EQ(monitor.violation_count(), 0u);
        EXPECT_TRUE(board.bus.scl() && board.bus.sda());
    }
}

#ifdef HUMITRACE_ARM_DIR

const std::string kPort = "humitrace-microbit.elf";

struct Outcome {
    std::vector<std::string> lines;
    std::vector<sim::Edge> ours; // our master's edges
    bool idle = false;
    std::string message;
    bool has_motion = false;
    std::uint64_t motion_named = 0;
    int by_master = 0, by_sensor = 0;
    std::uint64_t violations = 0;
};

// One run natively or of `image`, under `faults`; `before` is given the
// board before the run starts.
template <typename Before>
Outcome run(const std::string &image, const std::vector<std::string> &faults, Before before)
{
    Outcome r;
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    std::vector<sim::Fault> parsed;
    for (const std::string &spec : faults) {
        std::string error;
        std::optional<sim::Fault> f = sim::parse_fault(spec, error);
        EXPECT_TRUE(f) << spec << ": " << error;
        if (f)
            parsed.push_back(*f);
    }
    std::optional<sim::FaultInjector> injector;
    if (!parsed.empty())
        injector.emplace(board, parsed);
    sim::Monitor monitor(board.bus);
    before(board);
    BoardRun fw = run_firmware(board, image.empty() ? "" : arm_file(image));
    r.idle = fw.idle;
    r.message = fw.message;
    r.lines = split_lines(board.uart.text());
    for (const sim::Edge &e : board.bus.edges())
        if (e.by == sim::Role::master)
            r.ours.push_back(e);
    r.has_motion = board.motion.has_value();
    r.motion_named = board.motion ? board.motion->addressed() : 0;
    r.by_master = monitor.violations(sim::Role::master);
    r.by_sensor = monitor.violations(sim::Role::sensor);
    r.violations = monitor.violation_count();
    return r;
}

Outcome run(const std::string &image, const std::vector<std::string> &faults = {})
{
    return run(image, faults, [](sim::Board &) {});
}

TEST(MotionSensors, OnTheMicrobitsBoardAlone)
{
    EXPECT_FALSE(run("").has_motion);
    EXPECT_FALSE(run("humitrace.elf").has_motion);
    EXPECT_TRUE(run(kPort).has_motion);
}

// Clean, and faults that make our master retry, give up, lose or clear
// the bus: whatever our master does, it never names their addresses.
const std::vector<std::vector<std::string>> kFaultSets = {
    {},
    {"nack-reg@5"},
    {"nack-addr@12"},
    {"stretch@1:500"},
    {"sda-low@5"},
    {"arbitration@5"},
    {"bus-error@7"},
    {"scl-low@20"},
    {"absent"},
};

TEST(MotionSensors, NeitherTheyNorOurMasterDisturbsTheOther)
{
    for (const std::vector<std::string> &faults : kFaultSets) {
        SCOPED_TRACE(faults.empty() ? std::string("clean") : faults.front());
        Outcome native = run("", faults);
        Outcome port = run(kPort, faults);
        ASSERT_TRUE(port.idle) << port.message;
        ASSERT_TRUE(port.has_motion);
        if (faults.empty()) {
            ASSERT_EQ(native.lines.size(), static_cast<std::size_t>(sim::kRunLines));
            EXPECT_EQ(port.violations, 0u);
        }
        EXPECT_EQ(port.lines, native.lines);
        EXPECT_EQ(port.motion_named, 0u);
        EXPECT_EQ(port.by_master, 0);
        EXPECT_EQ(port.by_sensor, native.by_sensor);
    }
}

// The gaps between our STOP and our next START long enough for a read of
// two registers at the minima (five bytes, a repeated START: under 0.5
// ms) with room either side.
constexpr sim::Ns kFrameRoomNs = 1000000;
constexpr sim::Ns kAfterOurStopNs = 20000;

struct Gap {
    sim::Ns stop, next_start;
};

std::vector<Gap> gaps_of(const std::vector<sim::Edge> &ours)
{
    std::vector<Gap> gaps;
    sim::Ns stop = sim::kNever;
    bool scl = true;
    for (const sim::Edge &e : ours) {
        if (e.line == sim::Line::scl)
            scl = e.level;
        else if (scl && e.level)
            stop = e.time; // SDA rising while SCL is high
        else if (scl && !e.level && stop != sim::kNever) {
            if (e.time - stop >= kFrameRoomNs)
                gaps.push_back({stop, e.time});
            stop = sim::kNever;
        }
    }
    return gaps;
}

// Starts a frame at each planned time, the accelerometer's and the
// magnetometer's in turn, and keeps what each received.
class Script final : public sim::Timer {
public:
    Script(sim::Board &board, std::vector<sim::Ns> at) : board_(board), master_(board, sim::Role::other), at_(at)
    {
        board.clock.add(this);
        wake_at = at_.empty() ? sim::kNever : at_.front();
    }
    void on_wake(sim::Ns now) override
    {
        collect();
        bool accelerometer = next_ % 2 == 0;
        master_.start(now, kMinima, accelerometer ? read_frame(0x1D, 0x0D, 2) : read_frame(0x0E, 0x07, 2));
        started_ = true;
        wake_at = ++next_ < at_.size() ? at_[next_] : sim::kNever;
    }
    void collect()
    {
        if (started_) {
            received.push_back(master_.received());
            lost |= master_.lost();
            stops.push_back(master_.stopped_at());
        }
        started_ = false;
    }
    std::vector<std::vector<std::uint8_t>> received;
    std::vector<sim::Ns> stops;
    bool lost = false;

private:
    sim::Board &board_;
    sim::RivalMaster master_;
    std::vector<sim::Ns> at_;
    std::size_t next_ = 0;
    bool started_ = false;
};

TEST(MotionSensors, ASecondMasterReadsThemBetweenOurTransactions)
{
    Outcome clean = run(kPort);
    std::vector<Gap> gaps = gaps_of(clean.ours);
    ASSERT_GE(gaps.size(), 2u);
    std::vector<sim::Ns> at;
    for (const Gap &g : gaps)
        at.push_back(g.stop + kAfterOurStopNs);

    std::optional<Script> script;
    Outcome scripted = run(kPort, {}, [&](sim::Board &b) { script.emplace(b, at); });
    script->collect();
    ASSERT_TRUE(scripted.idle) << scripted.message;
    EXPECT_EQ(scripted.lines, clean.lines);
    // Our master made every edge it made alone, at the same instant.
    ASSERT_EQ(scripted.ours.size(), clean.ours.size());
    for (std::size_t i = 0; i < clean.ours.size(); ++i) {
        ASSERT_EQ(scripted.ours[i].time, clean.ours[i].time) << "edge " << i;
        ASSERT_EQ(scripted.ours[i].line, clean.ours[i].line) << "edge " << i;
        ASSERT_EQ(scripted.ours[i].level, clean.ours[i].level) << "edge " << i;
    }
    EXPECT_EQ(scripted.violations, 0u);
    EXPECT_FALSE(script->lost);
    ASSERT_EQ(script->received.size(), gaps.size());
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(script->received[i], (i % 2 == 0 ? std::vector<std::uint8_t>{0x5A, 0x00}
                                                   : std::vector<std::uint8_t>{0xC4, 0x00}));
        // Its STOP and the bus free time before our next START.
        EXPECT_LE(script->stops[i] + 4700, gaps[i].next_start);
    }
    // Each frame names its sensor twice: the write of the register byte,
    // the read after the repeated START.
    EXPECT_EQ(scripted.motion_named, 2 * gaps.size());
}

#endif

} // namespace

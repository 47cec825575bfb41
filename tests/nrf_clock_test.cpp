// The micro:bit's CLOCK block through its device face: the started event
// is an event, set once when the crystal has run up and cleared by the
// firmware, while HFCLKSTAT keeps telling which source runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "emu/devices/nrf_clock.h"
#include "platform/boards/microbit/regs.h"

namespace {

using namespace microbit::clock;

struct ClockHost : emu::DeviceHost {
    std::uint64_t now = 0;
    std::string faulted;
    std::vector<std::uint64_t> scheduled;
    std::uint64_t cycle() const override { return now; }
    void fault(const std::string &what) override { faulted = what; }
    void unchanged_until(sim::Ns) override {}
    void schedule(std::uint64_t at) override { scheduled.push_back(at); }
    void request_reset() override {}
};

// The event and the status as a read gives them, and a peek agrees.
struct Seen {
    std::uint32_t event, stat;
    bool operator==(const Seen &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const Seen &s)
    {
        return os << "EVENTS_HFCLKSTARTED " << s.event << ", HFCLKSTAT 0x" << std::hex << s.stat << std::dec;
    }
};

Seen seen(emu::NrfClock &clock)
{
    Seen read{clock.read(kEventsHfclkStartedOffset, 4), clock.read(kHfclkStatOffset, 4)};
    Seen peeked{0xDEADBEEF, 0xDEADBEEF};
    EXPECT_TRUE(clock.peek(kEventsHfclkStartedOffset, peeked.event));
    EXPECT_TRUE(clock.peek(kHfclkStatOffset, peeked.stat));
    EXPECT_EQ(read.event, peeked.event);
    EXPECT_EQ(read.stat, peeked.stat);
    return read;
}

} // namespace

// Started at cycle 100, the crystal runs from 100 + its start-up; the
// firmware clears the event after its wait, and the event reads 0 from then
// on while the status still shows the crystal as the running source.
TEST(NrfClock, TheStartedEventIsClearedWhileTheCrystalKeepsRunning)
{
    ClockHost host;
    emu::NrfClock clock("CLOCK", kBase, host);
    clock.reset();
    const Seen rc{0, kHfclkStatRunning};
    const Seen xtal_started{1, kHfclkStatRunning | kHfclkStatSrcXtal};
    const Seen xtal_cleared{0, kHfclkStatRunning | kHfclkStatSrcXtal};
    EXPECT_EQ(seen(clock), rc) << "out of reset";

    host.now = 100;
    clock.write(kTasksHfclkStartOffset, 4, microbit::kTrigger);
    ASSERT_EQ(host.scheduled, std::vector<std::uint64_t>{100 + emu::kXtalStartupCycles});
    EXPECT_EQ(seen(clock), rc) << "while the crystal runs up";

    host.now = host.scheduled.back();
    clock.deadline();
    EXPECT_EQ(seen(clock), xtal_started) << "once it has run up";

    clock.write(kEventsHfclkStartedOffset, 4, microbit::kEventClear);
    EXPECT_EQ(seen(clock), xtal_cleared) << "after the event is cleared";
    // Started again while it runs: nothing to run up, no new event.
    clock.write(kTasksHfclkStartOffset, 4, microbit::kTrigger);
    EXPECT_EQ(host.scheduled.size(), 1u);
    EXPECT_EQ(seen(clock), xtal_cleared) << "after a second start";
    EXPECT_EQ(host.faulted, "");

    clock.reset();
    EXPECT_EQ(seen(clock), rc) << "after a core reset";
}

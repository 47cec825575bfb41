#include "emu/devices/nrf_clock.h"

#include "platform/boards/microbit/regs.h"

namespace emu {

namespace {

using namespace microbit::clock;

} // namespace

bool NrfClock::peek(std::uint32_t offset, std::uint32_t &value) const
{
    switch (offset) {
    case kEventsHfclkStartedOffset: value = started_event_ ? 1 : 0; return true;
    // The source reads RC (0) until the crystal runs; bit 16 is set either way.
    case kHfclkStatOffset: value = kHfclkStatRunning | (running_ ? kHfclkStatSrcXtal : 0u); return true;
    case kXtalFreqOffset: value = xtal_freq_; return true;
    }
    return false;
}

std::uint32_t NrfClock::read(std::uint32_t offset, unsigned)
{
    std::uint32_t v = 0;
    if (offset == kTasksHfclkStartOffset)
        host().fault("read of CLOCK's TASKS_HFCLKSTART, a task register (write only)");
    else if (!peek(offset, v))
        no_register("CLOCK as modelled (HFCLKSTART, HFCLKSTARTED, HFCLKSTAT, XTALFREQ)", offset, false);
    return v;
}

void NrfClock::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    switch (offset) {
    case kTasksHfclkStartOffset:
        if (v != microbit::kTrigger)
            return host().fault("CLOCK's TASKS_HFCLKSTART written " + hex32(v) + ": a task takes 1 only");
        // The board's crystal is 16 MHz: started as another, the clock
        // runs at twice or half the rate everything is timed by.
        if (xtal_freq_ != kXtalFreq16MHz)
            return host().fault("CLOCK's crystal started with XTALFREQ " + hex32(xtal_freq_) +
                                "; the board's crystal is 16 MHz (0x000000FF)");
        if (!running_ && !starting_) {
            starting_ = true;
            host().schedule(host().cycle() + kXtalStartupCycles);
        }
        return;
    case kEventsHfclkStartedOffset:
        if (v != microbit::kEventClear)
            return host().fault("CLOCK's EVENTS_HFCLKSTARTED written " + hex32(v) + ": an event takes 0 only");
        started_event_ = false;
        return;
    case kHfclkStatOffset: return host().fault("write to CLOCK's HFCLKSTAT, which is read only");
    case kXtalFreqOffset:
        if (running_ || starting_)
            return host().fault("CLOCK's XTALFREQ written while the crystal runs");
        xtal_freq_ = v & 0xFF;
        return;
    }
    no_register("CLOCK as modelled (HFCLKSTART, HFCLKSTARTED, HFCLKSTAT, XTALFREQ)", offset, true);
}

void NrfClock::deadline()
{
    starting_ = false;
    running_ = true;
    started_event_ = true;
}

void NrfClock::reset()
{
    starting_ = running_ = started_event_ = false;
    xtal_freq_ = 0xFF;
}

} // namespace emu

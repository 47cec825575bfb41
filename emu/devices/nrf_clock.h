// The micro:bit's CLOCK block: the 16 MHz crystal started by its task,
// its started event set once it has run up, and the status it shows. Any
// other register of the block is one the port has no business with, and
// an offset with none is the port's fault.
#ifndef HUMITRACE_EMU_DEVICES_NRF_CLOCK_H
#define HUMITRACE_EMU_DEVICES_NRF_CLOCK_H

#include <cstdint>

#include "emu/devices/device.h"

namespace emu {

// The crystal's run-up from HFCLKSTART to HFCLKSTARTED: 800 us, taken as
// the typical start-up of a 16 MHz crystal; the port waits for the event
// whatever it is, so only the run's length depends on it.
constexpr std::uint64_t kXtalStartupCycles = 800 * 16;

class NrfClock final : public Device {
public:
    NrfClock(const char *name, std::uint32_t base, DeviceHost &host) : Device(name, base, host) {}

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    void reset() override;
    void deadline() override;

private:
    bool starting_ = false, running_ = false, started_event_ = false;
    std::uint32_t xtal_freq_ = 0xFF;
};

} // namespace emu

#endif

// The micro:bit's TIMER0 in timer mode: a count of the 16 MHz clock
// divided by 2^PRESCALER, BITMODE bits wide, started, stopped and cleared
// by its tasks, copied into CC[n] by CAPTURE[n]. The core's clock is the
// timer's, so the count comes from the cycle count. Compare events,
// shortcuts and interrupts are not modelled: an access to them stops the
// run, named, as does anything the chip would ignore.
#ifndef HUMITRACE_EMU_DEVICES_NRF_TIMER_H
#define HUMITRACE_EMU_DEVICES_NRF_TIMER_H

#include <array>
#include <cstdint>

#include "emu/devices/device.h"

namespace emu {

class NrfTimer final : public Device {
public:
    NrfTimer(const char *name, std::uint32_t base, DeviceHost &host) : Device(name, base, host) {}

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    void reset() override;
    // A read of CC[n] is a tick read: the waits on it are the timer's.
    std::optional<Poll> polls(std::uint32_t offset) const override;

    // The count at `cycle`, as a capture would take it.
    std::uint32_t count_at(std::uint64_t cycle) const;

private:
    std::uint32_t mask() const;

    bool running_ = false;
    std::uint64_t since_ = 0; // the cycle the count ran from, while it runs
    std::uint64_t held_ = 0;  // the count, whole, when it last stopped or was cleared
    std::uint32_t mode_ = 0, bitmode_ = 0, prescaler_ = 4;
    std::array<std::uint32_t, 4> cc_{};
};

} // namespace emu

#endif

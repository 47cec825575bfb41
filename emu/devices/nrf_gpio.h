// The micro:bit's GPIO port: the output latch, the directions and each
// pin's configuration, with the bus pins (P0.0 SCL, P0.30 SDA) one party
// of the bus: a pin pulls its line low while it is an output driving 0,
// and the line is the wired AND of every party's. IN gives the level at
// each pin whose input buffer is connected, 0 at the others.
#ifndef HUMITRACE_EMU_DEVICES_NRF_GPIO_H
#define HUMITRACE_EMU_DEVICES_NRF_GPIO_H

#include <array>
#include <cstdint>

#include "emu/devices/device.h"
#include "sim/bus/bus.h"

namespace emu {

class NrfGpio final : public Device {
public:
    NrfGpio(const char *name, std::uint32_t base, DeviceHost &host, sim::Bus &bus);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    void reset() override;

private:
    std::uint32_t dir() const;
    std::uint32_t in() const;
    // Drive the bus lines as the pins now say; a bus pin that would drive
    // its line high stops the run.
    void update();

    sim::Bus &bus_;
    int lines_;
    std::uint32_t out_ = 0;
    std::array<std::uint32_t, 32> cnf_{};
};

} // namespace emu

#endif

// The board's two bus lines as the image drives them: the levels register
// reads the levels, and writing it releases the lines whose bits are set;
// writing the clear register drives them low. The lines are the master's
// party on sim::Bus; the bus and its parties do the rest.
#ifndef HUMITRACE_EMU_DEVICES_TWO_WIRE_H
#define HUMITRACE_EMU_DEVICES_TWO_WIRE_H

#include <cstdint>

#include "emu/devices/device.h"
#include "sim/bus/bus.h"

namespace emu {

class TwoWire final : public Device {
public:
    // Attaches the lines to `bus` as the master.
    TwoWire(const char *name, std::uint32_t base, DeviceHost &host, sim::Bus &bus);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    // The lines are let go wherever the bus stands.
    void reset() override;

private:
    std::uint32_t levels() const;

    sim::Bus &bus_;
    int lines_;
};

} // namespace emu

#endif

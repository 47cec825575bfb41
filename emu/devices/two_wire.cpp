#include "two_wire.h"

namespace emu {

namespace {

constexpr const char *kName = "the bus lines";

} // namespace

TwoWire::TwoWire(DeviceHost &host, sim::Bus &bus)
    : Device(kName, kTwoWireBase, host), bus_(bus), lines_(bus.attach(nullptr, sim::Role::master))
{
}

std::uint32_t TwoWire::read(std::uint32_t offset, unsigned)
{
    if (offset == 0)
        return (bus_.scl() ? 1u : 0u) | (bus_.sda() ? 2u : 0u);
    no_register(kName, offset, false);
    return 0;
}

bool TwoWire::peek(std::uint32_t offset, std::uint32_t &value) const
{
    if (offset != 0)
        return false;
    value = (bus_.scl() ? 1u : 0u) | (bus_.sda() ? 2u : 0u);
    return true;
}

void TwoWire::write(std::uint32_t offset, unsigned, std::uint32_t value)
{
    if (offset != 0 && offset != 4)
        return no_register(kName, offset, true);
    bool low = offset == 4;
    if (value & 1)
        bus_.drive(lines_, sim::Line::scl, low);
    if (value & 2)
        bus_.drive(lines_, sim::Line::sda, low);
}

void TwoWire::reset()
{
    bus_.drive(lines_, sim::Line::scl, false);
    bus_.drive(lines_, sim::Line::sda, false);
}

} // namespace emu

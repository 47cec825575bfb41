#include "emu/devices/two_wire.h"

#include "platform/boards/emulated/regs.h"

namespace emu {

namespace {

using namespace board::twowire;

} // namespace

TwoWire::TwoWire(const char *name, std::uint32_t base, DeviceHost &host, sim::Bus &bus)
    : Device(name, base, host), bus_(bus), lines_(bus.attach(nullptr, sim::Role::master))
{
}

std::uint32_t TwoWire::levels() const
{
    return (bus_.scl() ? kScl : 0u) | (bus_.sda() ? kSda : 0u);
}

std::uint32_t TwoWire::read(std::uint32_t offset, unsigned)
{
    if (offset == kLevelsOffset)
        return levels();
    no_register(name(), offset, false);
    return 0;
}

bool TwoWire::peek(std::uint32_t offset, std::uint32_t &value) const
{
    if (offset != kLevelsOffset)
        return false;
    value = levels();
    return true;
}

void TwoWire::write(std::uint32_t offset, unsigned, std::uint32_t value)
{
    if (offset != kSetOffset && offset != kClearOffset)
        return no_register(name(), offset, true);
    bool low = offset == kClearOffset;
    if (value & kScl)
        bus_.drive(lines_, sim::Line::scl, low);
    if (value & kSda)
        bus_.drive(lines_, sim::Line::sda, low);
}

void TwoWire::reset()
{
    bus_.drive(lines_, sim::Line::scl, false);
    bus_.drive(lines_, sim::Line::sda, false);
}

} // namespace emu

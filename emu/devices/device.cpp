#include "emu/devices/device.h"

namespace emu {

void Device::no_register(const char *who, std::uint32_t offset, bool write)
{
    host_.fault(std::string(write ? "write to " : "read of ") + hex32(base_ + offset) + ", which is no register of " +
                who);
}

} // namespace emu

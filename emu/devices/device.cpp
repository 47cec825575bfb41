#include "device.h"

#include <cstdio>

namespace emu {

void Device::no_register(const char *who, std::uint32_t offset, bool write)
{
    host_.fault(std::string(write ? "write to " : "read of ") + hex32(base_ + offset) + ", which is no register of " +
                who);
}

std::string hex32(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string hex16(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

} // namespace emu

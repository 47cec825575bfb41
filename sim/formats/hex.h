// Hexadecimal text, read and written: one digit's value for every reader
// (register files, the debugger's packets), and the forms messages give
// addresses and halfwords in.
#ifndef HUMITRACE_SIM_FORMATS_HEX_H
#define HUMITRACE_SIM_FORMATS_HEX_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

// -1 for anything but 0-9, a-f and A-F.
constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "0x0000002A".
inline std::string hex32(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The same for a sum of 32-bit values that may run past 32 bits: at
// least eight digits.
inline std::string hex32(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}

// "0x002A".
inline std::string hex16(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

} // namespace sim

#endif

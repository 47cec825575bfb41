// One hexadecimal digit's value, for every reader of hex text (register
// files, the debugger's packets).
#ifndef HUMITRACE_SIM_HEX_H
#define HUMITRACE_SIM_HEX_H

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

} // namespace sim

#endif

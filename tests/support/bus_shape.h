// Reads the recorded edges of a bus back as I2C symbols, for tests that
// check what went over the wires: "S", "Sr", "P", and each byte as two
// hex digits with "+" (acknowledged) or "-" (not acknowledged).
#ifndef HUMITRACE_TEST_BUS_SHAPE_H
#define HUMITRACE_TEST_BUS_SHAPE_H

#include <string>
#include <vector>

#include "bus.h"

namespace testing_support {

inline std::vector<std::string> bus_symbols(const std::vector<sim::Edge> &edges)
{
    std::vector<std::string> out;
    bool scl = true, sda = true, open = false;
    int bits = 0;
    unsigned byte = 0;
    for (const sim::Edge &e : edges) {
        if (e.line == sim::Line::sda) {
            if (scl && sda && !e.level) {
                out.push_back(open ? "Sr" : "S");
                open = true;
                bits = 0;
                byte = 0;
            } else if (scl && !sda && e.level) {
                out.push_back("P");
                open = false;
            }
            sda = e.level;
        } else {
            if (!scl && e.level && open) {
                if (bits < 8) {
                    byte = (byte << 1) | (sda ? 1u : 0u);
                    ++bits;
                } else {
                    static const char hex[] = "0123456789ABCDEF";
                    out.push_back(std::string{hex[byte >> 4], hex[byte & 15], sda ? '-' : '+'});
                    bits = 0;
                    byte = 0;
                }
            }
            scl = e.level;
        }
    }
    return out;
}

// The SCL pulses before the first START made with SDA free: on a bus
// that came up with SDA held, the bus clear's pulses before its own
// START (or its STOP's, when it needed one more clock).
inline int pulses_before_free_start(const std::vector<sim::Edge> &edges)
{
    int pulses = 0;
    bool sda = false, scl = true;
    for (const sim::Edge &e : edges) {
        if (e.line == sim::Line::scl) {
            pulses += e.level;
            scl = e.level;
        } else {
            if (scl && sda && !e.level)
                break;
            sda = e.level;
        }
    }
    return pulses;
}

} // namespace testing_support

#endif

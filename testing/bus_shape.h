// Reads the recorded edges of a bus back as I2C symbols, for tests that
// check what went over the wires: "S", "Sr", "P", and each byte as two
// hex digits with "+" (acknowledged) or "-" (not acknowledged).
#ifndef HUMITRACE_TEST_BUS_SHAPE_H
#define HUMITRACE_TEST_BUS_SHAPE_H

#include <string>
#include <vector>

#include "sim/bus/bus.h"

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

// The shortest of each timed phase on the wires, as the standard-mode
// rules name them (kNever: none seen). SCL's phases and the conditions are
// the bus's, whoever made them; data setup and hold are those of the SDA
// changes `sda_by` makes while SCL is low.
struct PhaseMinima {
    sim::Ns scl_low = sim::kNever, scl_high = sim::kNever, start_hold = sim::kNever, start_setup = sim::kNever,
            stop_setup = sim::kNever, bus_free = sim::kNever, data_setup = sim::kNever, data_hold = sim::kNever;
};

inline PhaseMinima phase_minima(const std::vector<sim::Edge> &edges, sim::Role sda_by)
{
    PhaseMinima m;
    auto least = [](sim::Ns &into, sim::Ns v) { into = v < into ? v : into; };
    bool scl = true, sda = true, open = false, holding = false;
    sim::Ns rose = sim::kNever, fell = sim::kNever, start = 0, stop = sim::kNever, changed = sim::kNever;
    for (const sim::Edge &e : edges) {
        if (e.line == sim::Line::scl) {
            if (e.level) {
                if (fell != sim::kNever)
                    least(m.scl_low, e.time - fell);
                if (changed != sim::kNever)
                    least(m.data_setup, e.time - changed);
                changed = sim::kNever;
                rose = e.time;
            } else {
                if (rose != sim::kNever)
                    least(m.scl_high, e.time - rose);
                if (holding)
                    least(m.start_hold, e.time - start);
                holding = false;
                fell = e.time;
            }
            scl = e.level;
            continue;
        }
        if (scl && sda && !e.level) { // a START, or a repeated one
            if (open && rose != sim::kNever)
                least(m.start_setup, e.time - rose);
            if (!open && stop != sim::kNever)
                least(m.bus_free, e.time - stop);
            open = holding = true;
            start = e.time;
        } else if (scl && !sda && e.level) { // a STOP
            if (rose != sim::kNever)
                least(m.stop_setup, e.time - rose);
            open = false;
            stop = e.time;
        } else if (!scl && e.by == sda_by) {
            least(m.data_hold, e.time - fell);
            changed = e.time;
        }
        sda = e.level;
    }
    return m;
}

} // namespace testing_support

#endif

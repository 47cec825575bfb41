// The run's wires as a Value Change Dump: SCL and SDA as the bus resolved
// them and TX as the UART drove it, one scope with three one-bit wires,
// levels written as 0 and 1 (a released line is a 1, not a z).
#ifndef HUMITRACE_SIM_VCD_H
#define HUMITRACE_SIM_VCD_H

#include <ostream>
#include <string>
#include <vector>

#include "bus.h"
#include "uart.h"

namespace sim {

// 100 ns: a tenth of the I2C master's quarter bit, and coarse enough for
// a whole run to decode in a fraction of a second.
constexpr Ns kVcdTickNs = 100;

// `bus` as Bus::edges() recorded them, `tx` as Uart::sent(); the dump
// runs to `end` (at least to the last edge and the last stop bit).
void write_vcd(std::ostream &out, const std::vector<Edge> &bus, const std::vector<Uart::Char> &tx, Ns end);

// A GTKWave save file that opens `vcd_path` readable: a window of a set
// size on the first transaction of `bus` (the run's edges, the dump ending
// at `end`), a marker on its START, and the traces in two groups, I2C
// (scl, sda) and UART (tx).
void write_gtkw(std::ostream &out, const std::string &vcd_path, const std::string &gtkw_path,
                const std::vector<Edge> &bus, Ns end);

// Where the save file goes: beside the dump, its extension replaced.
std::string gtkw_path_for(const std::string &vcd_path);

// A PulseView session set-up for the dump (`pulseview -I vcd -i FILE.vcd
// -s FILE.pvs`): the i2c decoder on scl and sda, the uart decoder on tx at
// the UART's baud rate showing characters, and a scale that shows the
// first transaction of `bus`.
void write_pvs(std::ostream &out, const std::vector<Edge> &bus, Ns end);

// Where the session goes: beside the dump, its extension replaced.
std::string pvs_path_for(const std::string &vcd_path);

} // namespace sim

#endif

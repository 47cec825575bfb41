// humitrace-sim's --set REG=VAL, on its own so that it can be fuzzed.
#ifndef HUMITRACE_TOOLS_SIM_SET_OPTION_H
#define HUMITRACE_TOOLS_SIM_SET_OPTION_H

#include <optional>
#include <string>

#include "sim/models/sensor.h"

namespace sim_cli {

// "0x3d", "3d": at most four hex digits after an optional 0x, as i2cset
// takes them. False, with `value` untouched, unless the number is at most
// `limit`.
bool parse_hex(const std::string &s, unsigned limit, unsigned &value);

// REG=VAL: a register 0x00 to 0x7f and a byte, or XX (the register does
// not answer). Returns the message for a malformed `spec`, `img` untouched.
std::optional<std::string> apply_set(const std::string &spec, sim::RegisterImage &img);

} // namespace sim_cli

#endif

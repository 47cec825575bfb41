// The sensor a humitrace-sim run is given, made from its options in a
// fixed order: the registers file, each --set, then --rh and --temp as the
// output words that the calibration in force converts to them. The
// options themselves are read by sim_options.cpp.
#ifndef HUMITRACE_TOOLS_SIM_SIM_STIMULUS_H
#define HUMITRACE_TOOLS_SIM_SIM_STIMULUS_H

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/sensor.h"

namespace sim_cli {

// The sensor's options as given (each checked for an empty value already).
struct SensorOptions {
    std::string registers_file; // --registers, "-" for standard input
    std::vector<std::string> sets; // --set, in order
    std::optional<double> rh, temp_c;
    std::string rh_typed, temp_typed; // --rh and --temp as typed, for messages
    bool absent = false;
};

// Fills `image` from the default sensor and `options`; the message of the
// first bad one, or nullopt. Odd but runnable values add a line each to
// `warnings`.
std::optional<std::string> make_sensor(const SensorOptions &options, std::istream &in, sim::RegisterImage &image,
                                       std::vector<std::string> &warnings);

} // namespace sim_cli

#endif

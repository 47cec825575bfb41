// humitrace-sim's command line and the stimulus made of it. Its usage
// errors, all but those of opening the outputs, are found here in a fixed
// order (outputs that would share a file among them); it opens no output
// file and builds no board, so a bad option costs nothing.
#ifndef HUMITRACE_TOOLS_SIM_SIM_OPTIONS_H
#define HUMITRACE_TOOLS_SIM_SIM_OPTIONS_H

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/faults/faults.h"
#include "sim/models/sensor.h"
#include "tools/sim/image_runner.h"

namespace sim_cli {

// What one run is asked for, checked and ready to use.
struct SimOptions {
    sim::RegisterImage image;       // the sensor: file, --set, --rh, --temp and --absent applied
    std::vector<sim::Fault> faults; // --fault
    std::string vcd_file, bus_log_file;
    std::string profile_file, coverage_file; // --profile, --coverage (with --image)
    std::string report_file;                 // --report
    bool timing = false;
    // --timing-top: the functions --timing lists of an image's run (0: none,
    // and the run keeps no profile for them).
    unsigned timing_top = 10;
    // --image: the bare-metal image instead of the firmware built in.
    std::string image_file;
    std::string board; // --board: the board the image runs on, over the one it names
    // The image loaded by the runner the command line was given, and what
    // its run is asked for (--gdb's port among it).
    std::shared_ptr<const LoadedImage> elf;
    ImageSettings image_settings;
};

// Bad input: one line on `err`, nothing on standard output; returns 2.
int usage_error(std::ostream &err, const std::string &what);

// Fills `options`; returns -1 when the run should go on, else the exit
// status (--help, --version, a usage error). Stimulus warnings go to `err`.
// `images` loads --image (null: a program that runs no image refuses it).
int parse_sim_options(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err,
                      SimOptions &options, const ImageRunner *images);

} // namespace sim_cli

#endif

// humitrace-sim's command line and the stimulus made of it. Its usage
// errors, all but those of opening the outputs, are found here in a fixed
// order (outputs that would share a file among them); it opens no output
// file and builds no board, so a bad option costs nothing.
#ifndef HUMITRACE_TOOLS_SIM_OPTIONS_H
#define HUMITRACE_TOOLS_SIM_OPTIONS_H

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "machine.h"
#include "sensor.h"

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
    unsigned wait_states = 0;
    std::optional<emu::ElfImage> elf;
    emu::Options emu_options;
    // --gdb: serve gdb on this port of 127.0.0.1 (0: a free one).
    std::optional<std::uint16_t> gdb_port;
};

// Bad input: one line on `err`, nothing on standard output; returns 2.
int usage_error(std::ostream &err, const std::string &what);

// Fills `options`; returns -1 when the run should go on, else the exit
// status (--help, --version, a usage error). Stimulus warnings go to `err`.
int parse_sim_options(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err,
                      SimOptions &options);

} // namespace sim_cli

#endif

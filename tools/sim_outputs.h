// What humitrace-sim leaves behind: the --vcd files (VCD, GTKWave save,
// PulseView), the --bus-log, the trace on standard output and the --timing
// report. The files are opened before the run and all go if any write
// fails; nothing here changes the board or decides how the run goes.
#ifndef HUMITRACE_TOOLS_SIM_OUTPUTS_H
#define HUMITRACE_TOOLS_SIM_OUTPUTS_H

#include <ostream>
#include <string>

#include "host_io.h"
#include "sim_options.h"
#include "sim_run.h"

namespace sim_cli {

class SimOutputs {
public:
    // Opens (empties) the files asked for, so that a bad path is a usage
    // error and not a run without its files. False with the message, the
    // files opened so far removed.
    bool open(const SimOptions &options, std::string &error);

    // The files first and the trace last, so that a failed write leaves
    // standard output empty: false with the message, every file removed.
    bool write(const SimRun &run, std::ostream &out, std::string &error);

    // Removes every file opened, written or not.
    void discard();

private:
    std::string vcd_file_, gtkw_file_;
    host_io::OutputFile vcd_, gtkw_, pvs_, bus_log_;
};

// --timing, on `err` after the trace: the run's duration against the UART
// wire time and the monitor's report, then with --image the core's figures.
void write_timing(std::ostream &err, const SimRun &run, const SimOptions &options);

} // namespace sim_cli

#endif

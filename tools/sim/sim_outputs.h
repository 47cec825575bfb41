// What humitrace-sim leaves behind: the --vcd files (VCD, GTKWave save,
// PulseView), the --bus-log, the --report, the trace on standard output and the --timing
// report. The files are opened before the run, the dump and the log
// written as it goes, and all go if any write fails or either reaches its
// cap; nothing here changes the board or decides how the run goes, but
// for ending it at a cap.
#ifndef HUMITRACE_TOOLS_SIM_SIM_OUTPUTS_H
#define HUMITRACE_TOOLS_SIM_SIM_OUTPUTS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "sim/models/halt.h"
#include "tools/common/host_io.h"
#include "tools/common/host_io_files.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_report.h"
#include "tools/sim/sim_run.h"

namespace sim_cli {

// How large the dump and the log may grow: a run that goes on for ever
// (an image in a loop) stops there rather than fill the disk.
constexpr std::uint64_t kOutputCapBytes = std::uint64_t{256} << 20;

struct OutputCaps {
    std::uint64_t vcd = kOutputCapBytes;
    std::uint64_t bus_log = kOutputCapBytes;
};

class SimOutputs final : public RunWatch {
public:
    explicit SimOutputs(OutputCaps caps = {});
    ~SimOutputs();
    SimOutputs(const SimOutputs &) = delete;
    SimOutputs &operator=(const SimOutputs &) = delete;

    // Opens (empties) the files asked for, so that a bad path is a usage
    // error and not a run without its files; then it is the watch to give
    // the SimRun of `options`. False with the message, the files opened so
    // far removed.
    bool open(const SimOptions &options, std::string &error);

    // The run made after open() for the same options is over: the files
    // are finished first and the trace written last, so that a failed
    // write leaves standard output empty: false with the message, every
    // file removed. A file at its cap removes every file too, and the
    // trace up to the stop is written (the run's stopped() says why).
    bool write(const SimRun &run, std::ostream &out, std::string &error);

    // Removes every file opened, written or not.
    void discard();

    Taps watch(const sim::Board &board) override;
    std::optional<std::string> halted() const override { return cap_reached_; }

    class File;

private:
    class VcdStream;
    class LogStream;
    void reach_cap(const std::string &what);

    OutputCaps caps_;
    std::string vcd_file_, gtkw_file_, bus_log_file_;
    std::unique_ptr<File> vcd_, bus_log_;
    host_io::OutputFile report_; // --report, written after the run
    Transactions transactions_;
    bool out_of_memory_ = false; // a call the bus log or the report could not take
    host_io::OutputFile gtkw_, pvs_;
    // --profile and --coverage, written after the run.
    const SimOptions *options_ = nullptr;
    host_io::OutputFile profile_, coverage_;
    std::unique_ptr<VcdStream> vcd_stream_;
    std::unique_ptr<LogStream> log_stream_;
    sim::Halt halt_;
    std::optional<std::string> cap_reached_;
};

// --timing, on `err` after the trace: the run's duration against the UART
// wire time and the monitor's report, then with --image the core's figures.
void write_timing(std::ostream &err, const SimRun &run, const SimOptions &options);

} // namespace sim_cli

#endif

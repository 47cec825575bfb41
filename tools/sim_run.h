// One run of humitrace-sim: the board with its sensor, fault injector and
// bus monitor, driven by the native firmware or the image on the core
// model. It writes nothing, neither files nor messages: what a run leaves
// is the outputs' business, read through the accessors below.
#ifndef HUMITRACE_TOOLS_SIM_RUN_H
#define HUMITRACE_TOOLS_SIM_RUN_H

#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "call_log.h"
#include "faults.h"
#include "host_backend.h"
#include "machine.h"
#include "monitor.h"
#include "scl_rate.h"
#include "sim_options.h"

namespace sim_cli {

// The parties attach to the board's bus by address: built in place, never
// moved, and `options` must outlive it.
class SimRun {
public:
    explicit SimRun(const SimOptions &options);
    SimRun(const SimRun &) = delete;
    SimRun &operator=(const SimRun &) = delete;

    // The firmware from reset to its end. With --image, the message when the
    // core model cannot be set up ("--image FILE: why"), else nullopt.
    std::optional<std::string> run();

    const sim::Board &board() const { return board_; }
    // The component calls, kept with --bus-log.
    const std::vector<host::CallRecord> &calls() const;
    sim::Ns i2c_busy() const;
    // With --timing only.
    const sim::Monitor &monitor() const { return *monitor_; }
    // With --image only (and the SCL rate with --timing as well).
    bool on_image() const { return machine_.has_value(); }
    const emu::Result &image_result() const { return emu_result_; }
    const emu::SclRate &scl_rate() const { return *scl_rate_; }

    // Why the firmware stopped before its end, as one message: the image's
    // fault or time limit ("FILE: why"), or the native run's refused call
    // (a send with the UART's transmitter off). nullopt after a whole run.
    std::optional<std::string> stopped() const;

private:
    const SimOptions &options_;
    sim::Board board_;
    std::optional<sim::FaultInjector> injector_;
    std::optional<sim::Monitor> monitor_;
    std::optional<host::Session> session_;
    std::optional<emu::Machine> machine_;
    emu::Result emu_result_;
    std::optional<emu::SclRate> scl_rate_;
};

} // namespace sim_cli

#endif

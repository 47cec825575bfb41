// One run of humitrace-sim: the board with its sensor, fault injector and
// bus monitor, driven by the native firmware or the image on the core
// model. It writes nothing, neither files nor messages: what a run leaves
// is the outputs' business, fed as the run goes (RunWatch) or read through
// the accessors below.
#ifndef HUMITRACE_TOOLS_SIM_RUN_H
#define HUMITRACE_TOOLS_SIM_RUN_H

#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "call_log.h"
#include "faults.h"
#include "halt.h"
#include "host_backend.h"
#include "machine.h"
#include "monitor.h"
#include "scl_rate.h"
#include "sim_options.h"

namespace sim_cli {

// What takes a run's outputs as it goes, so that none of them piles up in
// memory: the outputs opened for a SimOptions are given to the SimRun of
// the same options, which feeds them. Its taps are called from inside the
// run (the engine's callbacks among them): none may throw.
class RunWatch {
public:
    struct Taps {
        sim::EdgeSink *edges = nullptr;
        sim::UartWatcher *characters = nullptr;
        sim::CallSink *calls = nullptr;
        const sim::Halt *halt = nullptr; // set: the run ends where it stands
    };
    // The run is set up on `board`: what it is to feed.
    virtual Taps watch(const sim::Board &board) = 0;
    // Why the watch ended the run (an output at its cap), or nullopt.
    virtual std::optional<std::string> halted() const = 0;

protected:
    ~RunWatch() = default;
};

// The parties attach to the board's bus by address: built in place, never
// moved, and `options` (and `watch` and `engines`) must outlive it.
// `watch` takes the outputs as the run goes; without one the run keeps its
// calls (with --bus-log) and edges (with --vcd) for the accessors below.
// `engines` are kept for the next run of the same image (humitrace-sim-image
// --serve-runs: a worker's many runs, one at a time); null, as a process of
// one run has it: the run sets up its own.
class SimRun {
public:
    explicit SimRun(const SimOptions &options, RunWatch *watch = nullptr, emu::EnginePool *engines = nullptr);
    SimRun(const SimRun &) = delete;
    SimRun &operator=(const SimRun &) = delete;

    // The firmware from reset to its end. With --image, the message when the
    // core model cannot be set up ("--image FILE: why"), else nullopt.
    std::optional<std::string> run();

    const sim::Board &board() const { return board_; }
    // The component calls, kept with --bus-log when no watch takes them;
    // so are the edges (board().bus.edges()) with --vcd.
    const std::vector<host::CallRecord> &calls() const;
    sim::Ns i2c_busy() const;
    // With --timing or --report only.
    const sim::Monitor &monitor() const { return *monitor_; }
    // With --image only (and the SCL rate with --timing as well).
    bool on_image() const { return machine_.has_value(); }
    const emu::Result &image_result() const { return emu_result_; }
    const emu::SclRate &scl_rate() const { return *scl_rate_; }
    // With --image and --profile or --timing; with --image and --coverage.
    const emu::Profile *profile() const { return profile_ ? &*profile_ : nullptr; }
    const emu::Coverage *coverage() const { return coverage_ ? &*coverage_ : nullptr; }

    // Why the firmware stopped before its end, as one message: the watch's
    // reason for ending it, the image's fault or time limit ("FILE: why"),
    // or the native run's refused call (a send with the UART's transmitter
    // off). nullopt after a whole run.
    std::optional<std::string> stopped() const;

private:
    const SimOptions &options_;
    RunWatch *watch_ = nullptr;
    emu::EnginePool *engines_ = nullptr;
    RunWatch::Taps taps_;
    sim::Board board_;
    std::optional<sim::FaultInjector> injector_;
    std::optional<sim::Monitor> monitor_;
    std::optional<host::Session> session_;
    std::optional<emu::Machine> machine_;
    emu::Result emu_result_;
    std::optional<emu::SclRate> scl_rate_;
    std::optional<emu::Profile> profile_;
    std::optional<emu::Coverage> coverage_;
};

} // namespace sim_cli

#endif

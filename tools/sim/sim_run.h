// One run of humitrace-sim: the board with its sensor, fault injector and
// bus monitor, driven by the native firmware or the image on the core
// model. It writes nothing, neither files nor messages: what a run leaves
// is the outputs' business, fed as the run goes (RunWatch) or read through
// the accessors below.
#ifndef HUMITRACE_TOOLS_SIM_SIM_RUN_H
#define HUMITRACE_TOOLS_SIM_SIM_RUN_H

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/calls/call_log.h"
#include "platform/host/host_backend.h"
#include "sim/faults/faults.h"
#include "sim/models/board.h"
#include "sim/models/halt.h"
#include "sim/probes/monitor.h"
#include "tools/sim/image_runner.h"
#include "tools/sim/sim_options.h"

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
// moved, and `options` (and `watch`) must outlive it. `watch` takes the
// outputs as the run goes; without one the run keeps its calls (with
// --bus-log) and edges (with --vcd) for the accessors below. With --image
// the run is the one of the image options.elf, as the runner that loaded
// it runs it (the engines it keeps for the next run among it).
class SimRun {
public:
    explicit SimRun(const SimOptions &options, RunWatch *watch = nullptr);
    SimRun(const SimRun &) = delete;
    SimRun &operator=(const SimRun &) = delete;

    // The firmware from reset to its end. With --image, the message when the
    // core model cannot be set up ("--image FILE: why"), else nullopt.
    std::optional<std::string> run();
    // --gdb: the debugger's port opened before the run, and told the exit
    // status after it; false with `error` set.
    bool listen(std::ostream &err, std::string &error) { return !image_ || image_->listen(err, error); }
    bool killed() const { return image_ && image_->killed(); }
    void exited(int status)
    {
        if (image_)
            image_->exited(status);
    }

    const sim::Board &board() const { return board_; }
    // The component calls, kept with --bus-log when no watch takes them;
    // so are the edges (board().bus.edges()) with --vcd.
    const std::vector<host::CallRecord> &calls() const;
    sim::Ns i2c_busy() const;
    // With --timing or --report only.
    const sim::Monitor &monitor() const { return *monitor_; }
    // With --image only: the image's run (its profile, coverage and
    // --timing lines).
    const ImageRun *image() const { return image_.get(); }

    // Why the firmware stopped before its end, as one message: the watch's
    // reason for ending it, the image's fault or time limit ("FILE: why"),
    // or the native run's refused call (a send with the UART's transmitter
    // off). nullopt after a whole run.
    std::optional<std::string> stopped() const;

private:
    const SimOptions &options_;
    RunWatch *watch_ = nullptr;
    RunWatch::Taps taps_;
    sim::Board board_;
    std::optional<sim::FaultInjector> injector_;
    std::optional<sim::Monitor> monitor_;
    std::optional<host::Session> session_;
    std::unique_ptr<ImageRun> image_;
};

} // namespace sim_cli

#endif

// The seam between humitrace-sim's command line and what runs a bare-metal
// image: the command line is given an ImageRunner (or none, as the native
// program has it), so that it neither includes nor links the emulator.
// Everything of an image's run that the command line asks for or shows
// goes through these three classes; none of them throws.
#ifndef HUMITRACE_TOOLS_SIM_IMAGE_RUNNER_H
#define HUMITRACE_TOOLS_SIM_IMAGE_RUNNER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/calls/call_log.h"
#include "sim/bus/clock.h"
#include "sim/bus/transactions.h"
#include "sim/models/board.h"
#include "sim/models/halt.h"

namespace sim_cli {

// What the command line asks of an image's run, checked.
struct ImageSettings {
    unsigned wait_states = 0;                 // --wait-states
    std::vector<sim::Ns> resets;              // --reset-at
    std::optional<sim::Ns> limit;             // --run-limit (unset: the runner's own)
    std::optional<std::uint32_t> ram_pattern; // --ram-pattern (unset: the runner's own)
    bool exact = false;                       // --exact-core
    bool shortcuts = true;                    // not --no-shortcuts
    bool log_calls = false;                   // keep the calls for a --bus-log written at the end
    bool profile = false, coverage = false;   // a profile (--profile, --timing-top) and coverage kept
    bool timing = false;                      // --timing: the SCL rate measured too
    std::optional<std::uint16_t> gdb_port;    // --gdb
    // The run's transaction count, the fault injector's (null without
    // faults): the numbering --gdb's `monitor bus` shows.
    const sim::TransactionCount *transactions = nullptr;
};

// One image's run on a board, set up and not yet started.
class ImageRun {
public:
    virtual ~ImageRun() = default;
    // --gdb: the debugger's port opened (it names it on `err`); false with
    // `error` set. Does nothing without --gdb.
    virtual bool listen(std::ostream &err, std::string &error) = 0;
    // From reset to the run's end; the message when the core model cannot
    // be set up ("why", without the file), else nullopt.
    virtual std::optional<std::string> run() = 0;
    // The debugger ended the run; the debugger told the exit status, last.
    virtual bool killed() const = 0;
    virtual void exited(int status) = 0;

    // The calls kept (ImageSettings::log_calls) and the time inside the I2C
    // bus operations.
    virtual const std::vector<sim::CallRecord> &calls() const = 0;
    virtual sim::Ns i2c_busy() const = 0;
    // Why the image stopped before its idle loop (its fault or time limit,
    // one line), or nullopt.
    virtual std::optional<std::string> stopped() const = 0;

    // The profile as folded stacks, and the coverage as lcov: false with
    // `error` set. Only with ImageSettings::profile or ::coverage.
    virtual void write_profile(std::ostream &out) const = 0;
    virtual bool write_coverage(std::ostream &out, std::string &error) const = 0;
    // --timing's lines of the image, after the native ones; `top`: the
    // functions listed by cycles (0: none).
    virtual void write_timing(std::ostream &err, unsigned top) const = 0;
};

// An image loaded and checked, ready for any number of runs.
class LoadedImage {
public:
    virtual ~LoadedImage() = default;
    virtual bool has_symbols() const = 0;
    // Whether --coverage can name its lines; false with `error` ("FILE: why").
    virtual bool has_line_table(std::string &error) const = 0;
    // The board it runs on ("microbit"), and whether its flash takes wait
    // states (--wait-states).
    virtual std::string board() const = 0;
    virtual bool has_wait_states() const = 0;
    // A run on `board`, whose parties before it are attached: the calls are
    // handed to `calls` as they return (null: none), `halt` ends the run
    // (null: never). `board` must outlive it.
    virtual std::unique_ptr<ImageRun> start(sim::Board &board, const ImageSettings &settings, sim::CallSink *calls,
                                            const sim::Halt *halt) const = 0;
};

class ImageRunner {
public:
    // The image in `file`, or null with `error` set ("FILE: why").
    // `board`: the board to run it on (--board), or empty for the one the
    // image names (the emulated board where it names none).
    virtual std::shared_ptr<const LoadedImage> load(const std::string &file, const std::string &board,
                                                    std::string &error) const = 0;
    // The virtual time a run may take from each reset without --run-limit.
    virtual sim::Ns default_limit() const = 0;

protected:
    ~ImageRunner() = default;
};

} // namespace sim_cli

#endif

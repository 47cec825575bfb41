// Runs of humitrace-sim as child processes, on a pool of workers. Each
// worker has a private folder for its run's outputs and runs one child at
// a time, so runs share nothing, and each is bounded in wall time.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_RUNNER_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_RUNNER_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/sweep/sweep_judge.h"

namespace sweep {

struct PoolOptions {
    unsigned jobs = 1;
    double bound_s = 60; // a run still going after this long is killed
    // Per command: true to have it write its lcov coverage (--coverage),
    // read into Outcome::coverage. Empty: none.
    std::vector<bool> coverage;
    // humitrace-sim-image to run the commands in, many to a process
    // (--serve-runs); empty: each command as a process of its own.
    std::string server;
};

// Called on the worker that ran `commands[i]`, as each ends; at most one
// call at a time. `folder` holds the run's files (out, err, bus.log,
// run.vcd with its run.gtkw and run.pvs) until the call returns.
using OnDone = std::function<void(std::size_t i, Outcome &&outcome, const std::string &folder)>;

// Runs every command (argv, without the capture options, which are added
// here) and returns once all have ended. The message when the workers
// cannot be set up (no temporary folder), else nullopt.
std::optional<std::string> run_all(const std::vector<std::vector<std::string>> &commands, const PoolOptions &options,
                                   const OnDone &done);

// Keeps a run's files from `folder` (as OnDone has it) in the new folder
// `name` (or `name-2`, ... when it is taken): stdout, stderr, bus.log, run.vcd with its run.gtkw and run.pvs
// (pointing at the kept waveform), timing.txt (the --timing report) and
// verdict.txt (`verdict`). The message when it cannot, else nullopt.
std::optional<std::string> keep_run(const std::string &folder, const std::string &name, const std::string &verdict);

} // namespace sweep

#endif

// Runs of humitrace-sim as child processes, on a pool of workers. Each
// worker has a private folder for its run's outputs and runs one child at
// a time, so runs share nothing, and each is bounded in wall time.
#ifndef HUMITRACE_TOOLS_SWEEP_RUNNER_H
#define HUMITRACE_TOOLS_SWEEP_RUNNER_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sweep_judge.h"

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
// call at a time.
using OnDone = std::function<void(std::size_t i, Outcome &&outcome)>;

// Runs every command (argv, without the capture options, which are added
// here) and returns once all have ended. The message when the workers
// cannot be set up (no temporary folder), else nullopt.
std::optional<std::string> run_all(const std::vector<std::vector<std::string>> &commands, const PoolOptions &options,
                                   const OnDone &done);

} // namespace sweep

#endif

// A campaign's run, from its runs as the command line settled them to its
// report: the clean and native runs each verdict needs are run first, once
// each, then the campaign's own runs, judged as they end; the reports are
// written last, whole or not at all. The options themselves are
// sweep_cli.cpp's.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_EXECUTE_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_EXECUTE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sweep/sweep_campaign.h"
#include "tools/sweep/sweep_report.h"

namespace sweep {

// The report files asked for (empty: none).
struct Files {
    std::string junit, json;
};

// What the command line settled: every option checked, the runs of this
// shard expanded, --keep-failed's folder new or empty.
struct Execution {
    std::vector<Axes> campaign;
    std::vector<Run> runs;
    std::uint64_t total = 0, shard_k = 1, shard_n = 1; // the whole campaign's runs, and this shard
    std::string image, sim, keep_failed, coverage;
    bool own_sim = false, process_per_run = false, no_native = false;
    unsigned jobs = 1;
    double bound_s = 60;
    Files files;
    std::string note; // what the campaign left out for the image's board (fit_to_board), or empty
};

// The humitrace-sim-image to hand the runs to, many to a process (empty:
// each run a process of its own): the one beside the default humitrace-sim.
std::string server_for(const std::string &sim, bool own_sim, bool process_per_run);

// Bad usage or input, or a failed write: one line on `err`; returns 2.
int usage(std::ostream &err, const std::string &what);

// Runs the campaign and reports it; the exit status (0 every run passes,
// 1 one fails, 2 bad input or a failed write).
int execute(const Execution &x, std::ostream &out, std::ostream &err);

// The reports, then the summary (a --merge's too); the exit status.
int finish(std::ostream &out, std::ostream &err, const Files &files, const Report &report);

} // namespace sweep

#endif

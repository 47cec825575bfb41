// What a campaign reports: the summary a person reads, one JUnit testcase
// per run for CI, one JSON record per run, and the merge of shards' JSON
// back into one report.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_REPORT_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_REPORT_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sweep/sweep_identity.h"
#include "tools/sweep/sweep_judge.h"

namespace sweep {

struct Record {
    std::size_t index = 0; // in the whole campaign
    std::string axis, kind, name;
    std::string reproducer; // the humitrace-sim command line
    Verdict verdict;
    double wall_ms = 0;
    std::string log; // a failing run's monitor lines and messages, at most kLogBytes
};

struct Report {
    Identity identity;           // of the whole campaign, so shards are known to belong together
    std::size_t campaign_runs = 0; // before sharding
    std::vector<std::pair<unsigned, unsigned>> shards; // (K, N) of each part merged in
    std::string target;          // the image, or "native"
    std::vector<Record> records; // by index
    std::size_t reference_runs = 0;
    double wall_s = 0; // a merge's: the slowest shard's
    double cpu_s = 0;  // the sweep's and its runs' CPU time; a merge's: the shards' sum
    unsigned jobs = 0;
    std::string note; // the axes left out for the image's board, one line (empty: none)
};

// The summary: runs by sub-campaign and fault kind and their verdicts,
// the failing runs with their reproducers, wall time and runs/s.
void write_summary(std::ostream &out, const Report &report);

std::string junit_text(const Report &report);
std::string json_text(const Report &report);

// A report back from json_text's output; the message ("FILE: why") or nullopt.
std::optional<std::string> read_report(const std::string &file, Report &report);

// One report from shards of one campaign: each run once, none missing.
// The message of a mismatch (what differs between two campaigns; the
// shards K/N missing), or nullopt.
std::optional<std::string> merge_reports(const std::vector<std::string> &files, const std::vector<Report> &parts,
                                         Report &whole);

} // namespace sweep

#endif

// What a run of humitrace-sim left (its exit status, trace, messages,
// --report and waveform), and the verdict on it: pass, or the
// first of the properties below that it broke.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_JUDGE_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_JUDGE_H

#include <set>
#include <string>
#include <vector>

#include "tools/sweep/sweep_campaign.h"

namespace sweep {

// The properties in the order they are judged; a failure names the first.
//   bound   it ends within its bound, with exit status 0
//   lines   69 lines (after the reset, for a run with one)
//   reach   every line outside the fault's reach is the clean run's
//   native  an image run's trace is the native run's, byte for byte,
//           unless the master timed a stretch out in either
//   master  the monitor charges no violation to the master
//   bus     both lines high at the end, unless the fault holds one
//   reset   the cut run is a prefix of a clean run, the next run exact
extern const std::vector<std::string> kProperties;

struct Outcome {
    bool ended = true; // within its bound (else it was killed)
    int status = 0;
    std::string out;   // standard output: the serial bytes
    std::string err;   // the last line of standard error that is no report
    // Standard error's monitor lines and messages (not its timing lines),
    // at most kLogBytes of them: what a failing run's report shows.
    std::string log;
    // From the run's --report:
    long master_violations = -1; // -1: no report
    std::vector<double> master_broke_us; // when the master's violations it lists were found
    bool levels_known = false, scl = true, sda = true; // the lines at the end
    // Per transaction: when its SendStart was called, and its first byte
    // read (-1: none).
    std::vector<double> start_us, read_us;
    std::vector<bool> read_failed; // ... and whether that read failed
    double duration_us = -1; // reset to the last character's stop bit (-1: not given)
    double scl_released_us = -1; // where the waveform's longest SCL low phase ended (-1: none)
    double wall_ms = 0;
    std::string coverage; // the run's lcov tracefile, when asked for
};

constexpr std::size_t kLogBytes = 8192;

// The outcome from what the run wrote; `report` is its --report (empty
// or unreadable: none).
Outcome parse_outcome(int status, bool ended, const std::string &out, const std::string &err,
                      const std::string &report, const std::string &vcd);

// Fills the outcome's fields "from the run's --report" from `report`.
void read_run_report(const std::string &report, Outcome &o);

// The trace's lines, each without its "\n\r" (a last line cut short
// included).
std::vector<std::string> lines_of(const std::string &trace);

// Whether the master gave up on a stretch fault's stretch: its bus log
// shows the stretched transaction's first byte read failed. Where the
// master's limit lies is the run's to show, not the judge's to know.
bool timed_out(const Run &run, const Outcome &got);
// The same, as the summary says it.
extern const char *const kTimedOut;

// The transactions (1 to 24) a run's fault reaches: for a stretch the
// master timed out, those whose START falls inside it, from the bus log.
std::set<int> reach_transactions(const Run &run, const Outcome &got);
// The lines (1 to 69) that show or derive from those transactions' bytes.
std::set<int> reach_lines(const std::set<int> &transactions);

struct Verdict {
    std::string property; // empty: pass
    std::string message;
    bool pass() const { return property.empty(); }
};

// `clean`: the same registers, wait states and mode with no fault and no
// reset; `native`: the same stimulus run natively (null when the run is
// native itself, or no comparison applies).
Verdict judge(const Run &run, const Outcome &got, const Outcome &clean, const Outcome *native);

} // namespace sweep

#endif

// The verdict on one run, against the clean run and the native run.
#include "tools/sweep/sweep_judge.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "sim/faults/faults.h"
#include "sim/plan/run_plan.h"

namespace sweep {

const std::vector<std::string> kProperties = {"bound", "lines", "reach", "native", "master", "bus", "reset"};

namespace {

std::string set_text(const std::set<int> &s)
{
    std::string out;
    for (int n : s) {
        if (!out.empty())
            out += ',';
        out += std::to_string(n); // not `"," + std::to_string(n)`: GCC 12's false -Wrestrict at -O3
    }
    return out;
}

std::string quoted(const std::string &line) { return "`" + line + "`"; }

// The first line where `a` and `b` differ, from 1; 0 when equal.
std::size_t first_difference(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i])
            return i + 1;
    return 0;
}

std::string line_or_none(const std::vector<std::string> &l, std::size_t n)
{
    return n <= l.size() ? quoted(l[n - 1]) : "nothing";
}

// The monitor's findings that a reset's release of the lines makes: the
// reset falls on the first instruction boundary at or after its time, and
// the SCL rise it makes can end the data setup time that a late SDA change
// before it needed (that finding is dated at the change).
constexpr double kResetBeforeUs = 2.0, kResetAfterUs = 1.0;

const char *const kBanner = "start of i2c \n\r";

// What a run with a reset printed after it: from its last banner on.
std::string after_reset(const std::string &out)
{
    std::size_t at = out.rfind(kBanner);
    return at == std::string::npos ? out : out.substr(at);
}

bool holds_bus(const Run &run, const Outcome &got, const std::set<int> &reach)
{
    if (run.fault && sim::holds_to_end(*run.fault))
        return true;
    // Cut off in its byte by the time-out, the sensor keeps SDA at its bit
    // until a later START's bus clear; after the last transaction none.
    return timed_out(run, got) && reach.count(sim::kTransactions);
}

} // namespace

const char *const kTimedOut = "stretches the master timed out (its bus log shows the stretched byte's read "
                              "failed): their reach is the STARTs the bus log shows inside the stretch, and "
                              "they meet the native run only through it";

bool timed_out(const Run &run, const Outcome &got)
{
    if (!run.fault || sim::fault_kind(run.fault->kind).reach != sim::FaultReach::its_own_and_overlapped)
        return false;
    std::size_t n = static_cast<std::size_t>(run.fault->transaction);
    return n >= 1 && n <= got.read_failed.size() && got.read_us[n - 1] >= 0 && got.read_failed[n - 1];
}

std::vector<std::string> lines_of(const std::string &trace)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < trace.size()) {
        std::size_t end = trace.find("\n\r", from);
        if (end == std::string::npos) {
            out.push_back(trace.substr(from));
            break;
        }
        out.push_back(trace.substr(from, end - from));
        from = end + 2;
    }
    return out;
}

Outcome parse_outcome(int status, bool ended, const std::string &out, const std::string &err,
                      const std::string &report, const std::string &vcd)
{
    Outcome o;
    o.status = status;
    o.ended = ended;
    o.out = out;
    std::stringstream e(err);
    std::string line;
    bool cut = false;
    while (std::getline(e, line)) {
        if (line.rfind("timing:", 0) != 0 && !cut) {
            if (o.log.size() + line.size() + 1 <= kLogBytes)
                o.log += line + "\n";
            else
                cut = true;
        }
        if (line.rfind("monitor:", 0) != 0 && line.rfind("timing:", 0) != 0)
            o.err = line;
    }
    if (cut)
        o.log += "... (cut at " + std::to_string(kLogBytes) + " bytes)\n";
    read_run_report(report, o);
    // Where the waveform's longest SCL low phase ended.
    std::string scl_id;
    double tick_us = 0, now_us = 0, low_since = -1, longest = 0;
    std::stringstream w(vcd);
    while (std::getline(w, line)) {
        if (line.rfind("$var wire 1 ", 0) == 0) {
            std::stringstream f(line.substr(12));
            std::string code, name;
            f >> code >> name;
            if (name == "scl")
                scl_id = code;
            continue;
        }
        if (line.rfind("$timescale ", 0) == 0) {
            std::stringstream f(line.substr(11));
            double n = 0;
            std::string unit;
            f >> n >> unit;
            tick_us = n * (unit == "ns" ? 1e-3 : unit == "us" ? 1 : unit == "ps" ? 1e-6 : 0);
            continue;
        }
        if (line.size() >= 2 && line[0] == '#') {
            now_us = std::atof(line.c_str() + 1) * tick_us;
            continue;
        }
        if (line.size() >= 2 && (line[0] == '0' || line[0] == '1') && tick_us > 0 && !scl_id.empty() &&
            line.compare(1, std::string::npos, scl_id) == 0) {
            if (line[0] == '0') {
                low_since = now_us;
            } else if (low_since >= 0) {
                if (now_us - low_since > longest) {
                    longest = now_us - low_since;
                    o.scl_released_us = now_us;
                }
                low_since = -1;
            }
        }
    }
    return o;
}

std::set<int> reach_transactions(const Run &run, const Outcome &got)
{
    if (!run.fault)
        return {};
    std::set<int> reach;
    auto [first, last] = sim::reach_span(*run.fault);
    for (int m = first; m <= last; ++m)
        reach.insert(m);
    if (timed_out(run, got)) {
        // A START begun before the stretch let SCL go meets it: where the
        // waveform shows its longest low phase end, or without one, no
        // sooner than US after the first byte read began.
        int n = run.fault->transaction;
        double us = static_cast<double>(run.fault->ns) / 1000;
        double ends = std::max(got.scl_released_us, got.read_us[n - 1] + us);
        for (std::size_t m = static_cast<std::size_t>(n); m < got.start_us.size(); ++m)
            if (got.start_us[m] < ends)
                reach.insert(static_cast<int>(m) + 1);
    }
    return reach;
}

std::set<int> reach_lines(const std::set<int> &transactions)
{
    std::set<int> lines;
    for (int line = 1; line <= sim::kRunLines; ++line)
        for (int t : transactions)
            if (t >= 1 && t <= sim::kTransactions && sim::reach_of(sim::plan_line(line)) >> (t - 1) & 1)
                lines.insert(line);
    return lines;
}

Verdict judge(const Run &run, const Outcome &got, const Outcome &clean, const Outcome *native)
{
    if (!got.ended)
        return {"bound", "no end within its bound: stopped"};
    if (got.status != 0)
        return {"bound", "exit status " + std::to_string(got.status) + ", not 0" +
                             (got.err.empty() ? "" : ": " + got.err)};

    const bool reset = !run.reset.empty();
    const std::string trace = reset ? after_reset(got.out) : got.out;
    std::vector<std::string> lines = lines_of(trace);
    if (lines.size() != 69 || trace.size() < 2 || trace.compare(trace.size() - 2, 2, "\n\r") != 0)
        return {"lines", std::to_string(lines.size()) + " lines" + (reset ? " after the reset" : "") +
                             (lines.size() == 69 ? ", the last cut short" : ", not 69")};

    std::vector<std::string> want = lines_of(clean.out);
    if (run.fault) {
        std::set<int> txns = reach_transactions(run, got);
        std::set<int> reach = reach_lines(txns);
        for (int i = 1; i <= 69; ++i) {
            if (reach.count(i))
                continue;
            if (static_cast<std::size_t>(i) > want.size())
                return {"reach", "the clean run has only " + std::to_string(want.size()) + " lines"};
            if (lines[i - 1] != want[i - 1])
                return {"reach", "line " + std::to_string(i) + " " + quoted(lines[i - 1]) + " is not the clean run's " +
                                     quoted(want[i - 1]) + ", outside the reach of transaction" +
                                     (txns.size() > 1 ? "s " : " ") + set_text(txns)};
        }
    }

    if (native && !reset && !timed_out(run, got) && !timed_out(run, *native) && got.out != native->out) {
        std::vector<std::string> n = lines_of(native->out);
        std::size_t at = first_difference(lines, n);
        return {"native", "line " + std::to_string(at) + " " + line_or_none(lines, at) + " is not the native run's " +
                              line_or_none(n, at)};
    }

    if (got.master_violations < 0)
        return {"master", "no --report of the monitor's findings"};
    long charged = got.master_violations;
    if (reset) {
        // The reset lets go of the master's lines wherever they stand: a
        // phase it cuts short is the reset's doing, not the master's.
        double at = std::atof(run.reset.c_str());
        for (double t : got.master_broke_us)
            charged -= t >= at - kResetBeforeUs && t <= at + kResetAfterUs;
    }
    if (charged > 0)
        return {"master", "the monitor charges " + std::to_string(charged) + " violation" + (charged > 1 ? "s" : "") +
                              " to the master" + (reset ? " besides those at the reset" : "")};

    if (!holds_bus(run, got, reach_transactions(run, got))) {
        if (!got.levels_known)
            return {"bus", "no --report of the lines' levels"};
        if (!got.scl || !got.sda)
            return {"bus", std::string(!got.scl && !got.sda ? "SCL and SDA" : !got.scl ? "SCL" : "SDA") +
                               " low at the end: the bus is not free"};
    }

    if (reset) {
        const std::string &c = clean.out;
        if (trace != c) {
            std::size_t at = first_difference(lines, want);
            return {"reset", "the run after the reset is not a clean run: line " + std::to_string(at) + " " +
                                 line_or_none(lines, at) + ", the clean run's " + line_or_none(want, at)};
        }
        std::string cut = got.out.substr(0, got.out.size() - trace.size());
        if (c.compare(0, cut.size(), cut) != 0) {
            std::vector<std::string> l = lines_of(cut);
            std::size_t at = first_difference(l, want);
            if (at > l.size())
                at = l.size(); // the cut run's last, short line
            return {"reset", "the cut run is not a prefix of a clean run: line " + std::to_string(at) + " " +
                                 line_or_none(l, at) + ", the clean run's " + line_or_none(want, at)};
        }
    }
    return {};
}

} // namespace sweep

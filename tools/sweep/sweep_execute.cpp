// A campaign's run, from its runs to its report (sweep_execute.h): the
// references first, then the runs, judged as they end, then the reports.
#include "tools/sweep/sweep_execute.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <optional>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tools/common/host_io.h"
#include "tools/common/host_io_files.h"
#include "tools/sweep/sweep_coverage.h"
#include "tools/sweep/sweep_identity.h"
#include "tools/sweep/sweep_refs.h"
#include "tools/sweep/sweep_runner.h"

namespace sweep {

namespace {

// The progress line, on a terminal only; it is cleared before the summary.
class Progress {
public:
    Progress(std::ostream &err, std::size_t total) : err_(err), total_(total), on_(::isatty(2))
    {
        start_ = last_ = std::chrono::steady_clock::now();
    }
    void tick(std::size_t done, std::size_t failed)
    {
        if (!on_)
            return;
        auto now = std::chrono::steady_clock::now();
        if (done < total_ && now - last_ < std::chrono::milliseconds(200))
            return;
        last_ = now;
        double s = std::chrono::duration<double>(now - start_).count();
        double rate = s > 0 ? static_cast<double>(done) / s : 0;
        char buf[160];
        std::snprintf(buf, sizeof buf, "\r%zu/%zu runs, %zu failed, %.0f runs/s, %.0f s left ", done, total_, failed,
                      rate, rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0);
        width_ = std::max(width_, std::string(buf).size());
        err_ << buf << std::flush;
    }
    void clear()
    {
        if (on_ && width_)
            err_ << "\r" << std::string(width_, ' ') << "\r" << std::flush;
    }

private:
    std::ostream &err_;
    std::size_t total_;
    bool on_;
    std::size_t width_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

// A run's name as a folder's: what a shell needs no quotes for, the rest
// as '_'.
std::string folder_name(const std::string &name)
{
    std::string out;
    for (char c : name)
        out += std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("@:.,+=-", c)) ? c : '_';
    return out;
}

// The sweep's CPU time and its children's (the runs, their servers) so far.
double cpu_seconds()
{
    double s = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        if (::getrusage(who, &u) == 0)
            s += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return s;
}

} // namespace

std::string server_for(const std::string &sim, bool own_sim, bool process_per_run)
{
    // humitrace-sim-image beside the default humitrace-sim runs every
    // command line as humitrace-sim does.
    std::string server = sim + "-image";
    return own_sim && !process_per_run && ::access(server.c_str(), X_OK) == 0 ? server : "";
}

int usage(std::ostream &err, const std::string &what)
{
    err << "humitrace-sweep: " << host_io::one_line(what) << "\n";
    return 2;
}

// The reports, then the summary. Each report is written beside its file
// and takes its place only once the summary is out too: a sweep stopped
// before, or whose summary cannot be written, leaves them as they were.
// The stop signals wait until the files are in place.
int finish(std::ostream &out, std::ostream &err, const Files &files, const Report &report)
{
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &old);
    struct Unblock {
        sigset_t old;
        ~Unblock() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
    } unblock{old};

    std::string error;
    host_io::ReplacedFile reports[2];
    const std::pair<std::string, std::string (*)(const Report &)> texts[2] = {{files.junit, &junit_text},
                                                                              {files.json, &json_text}};
    for (int i = 0; i < 2; ++i)
        if (!texts[i].first.empty() && !reports[i].write(texts[i].first, texts[i].second(report), error))
            return usage(err, error);
    write_summary(out, report);
    if (!host_io::flushed(out, error))
        return usage(err, error);
    for (auto &r : reports)
        if (!r.commit(error))
            return usage(err, error);
    for (const Record &r : report.records)
        if (!r.verdict.pass())
            return 1;
    return 0;
}

int execute(const Execution &x, std::ostream &out, std::ostream &err)
{
    const std::vector<Run> &runs = x.runs;
    const std::string &image = x.image, &sim = x.sim, &keep_failed = x.keep_failed, &coverage = x.coverage;
    const std::string &junit = x.files.junit, &json = x.files.json;
    const bool no_native = x.no_native, own_sim = x.own_sim, process_per_run = x.process_per_run;
    const unsigned jobs = x.jobs;
    const double bound_s = x.bound_s;
    const std::uint64_t total = x.total, shard_k = x.shard_k, shard_n = x.shard_n;
    const std::vector<Axes> &campaign = x.campaign;
    const Files &files = x.files;

    // The references: each run's clean run, and for an image run, the
    // same stimulus run natively.
    References refs = plan_references(runs, sim, image, !no_native);
    const std::vector<std::vector<std::string>> &ref_commands = refs.commands;
    // A run that is itself a reference is not run twice, unless its files
    // may have to be kept.
    // With --coverage, the campaign's image runs write theirs; a reference
    // only when it is one of them.
    std::vector<std::vector<std::string>> run_commands;
    std::vector<std::size_t> same_as(runs.size(), SIZE_MAX), job_of(runs.size(), SIZE_MAX);
    PoolOptions ref_pool{jobs, bound_s, {}, {}}, run_pool{jobs, bound_s, {}, {}};
    ref_pool.server = run_pool.server = server_for(sim, own_sim, process_per_run);
    ref_pool.coverage.resize(ref_commands.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::vector<std::string> c = command(runs[i], sim, image);
        bool cov = !coverage.empty() && runs[i].image;
        if (auto it = refs.slot_of.find(shell_line(c)); it != refs.slot_of.end() && keep_failed.empty()) {
            same_as[i] = it->second;
            if (cov)
                ref_pool.coverage[it->second] = true;
        } else {
            job_of[i] = run_commands.size();
            run_commands.push_back(c);
            run_pool.coverage.push_back(cov);
        }
    }
    CoverageMerge merged;

    // The report files are checked now and written at the end: until then
    // they stay as they were.
    std::string error;
    for (const std::string &path : {junit, json})
        if (!path.empty() && !host_io::ReplacedFile().check(path, error))
            return usage(err, error);
    Identity identity;
    if (auto why = identify(campaign, image, sim, bound_s, !no_native, identity))
        return usage(err, *why);

    auto started = std::chrono::steady_clock::now();
    double cpu_started = cpu_seconds();
    Progress progress(err, ref_commands.size() + run_commands.size());
    std::size_t done = 0, failed = 0;
    // The clean references first: each is checked before anything is
    // judged against it, then the native ones.
    std::vector<Outcome> outcomes(ref_commands.size());
    std::optional<std::string> e, broken;
    for (auto [from, to] : {std::pair{std::size_t{0}, refs.clean}, std::pair{refs.clean, ref_commands.size()}}) {
        if (e || broken)
            break;
        std::vector<std::vector<std::string>> part(ref_commands.begin() + static_cast<std::ptrdiff_t>(from),
                                                   ref_commands.begin() + static_cast<std::ptrdiff_t>(to));
        PoolOptions pool = ref_pool;
        pool.coverage.assign(ref_pool.coverage.begin() + static_cast<std::ptrdiff_t>(from),
                             ref_pool.coverage.begin() + static_cast<std::ptrdiff_t>(to));
        e = run_all(part, pool, [&, from = from](std::size_t i, Outcome &&o, const std::string &) {
            merged.add(std::move(o.coverage));
            outcomes[from + i] = std::move(o);
            progress.tick(++done, failed);
        });
        // A reference the simulator refuses (a bad image, say) is bad input
        // to the whole campaign, not a verdict.
        for (std::size_t i = from; i < to && !e; ++i)
            e = refusal(outcomes[i]);
        if (!e && from == 0) {
            broken = broken_clean_run(refs, outcomes);
            if (!broken)
                e = stale_native(refs, outcomes, sim, image);
        }
    }

    Report report;
    report.identity = identity;
    report.campaign_runs = static_cast<std::size_t>(total);
    report.shards = {{static_cast<unsigned>(shard_k), static_cast<unsigned>(shard_n)}};
    report.target = image.empty() ? "native" : image;
    report.records.resize(runs.size());
    report.reference_runs = ref_commands.size();
    report.jobs = jobs;
    report.note = x.note;
    auto record = [&](std::size_t i, const Outcome &o, const std::string &folder) {
        const Run &r = runs[i];
        Record &rec = report.records[i];
        rec = {r.index, r.axis, r.kind, r.name, shell_line(command(r, sim, image)), {}, o.wall_ms, {}};
        const std::size_t native = refs.native_of[i];
        rec.verdict = judge(r, o, outcomes[refs.clean_of[i]], native == kNone ? nullptr : &outcomes[native]);
        if (rec.verdict.pass())
            return;
        ++failed;
        if (rec.verdict.property == "native")
            rec.verdict.message += "; the native run: " + shell_line(ref_commands[native]);
        rec.log = o.log;
        if (!keep_failed.empty() && !e)
            e = keep_run(folder, keep_failed + "/" + folder_name(r.name),
                         rec.name + ": " + rec.verdict.property + ": " + rec.verdict.message +
                             "\nreproducer: " + rec.reproducer + "\n");
    };
    std::vector<std::size_t> run_of(run_commands.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (same_as[i] != SIZE_MAX)
            record(i, outcomes[same_as[i]], "");
        else
            run_of[job_of[i]] = i;
    }
    if (!e && !broken)
        e = run_all(run_commands, run_pool, [&](std::size_t j, Outcome &&o, const std::string &folder) {
            merged.add(std::move(o.coverage));
            record(run_of[j], o, folder);
            progress.tick(++done, failed);
        });
    progress.clear();
    if (e)
        return usage(err, *e);
    if (broken) {
        // The clean run is broken the way the firmware is: a failure, not
        // bad input, and nothing to report on the runs.
        err << "humitrace-sweep: " << host_io::one_line(*broken) << "\n";
        return 1;
    }
    if (!coverage.empty())
        if (auto why = merged.write(coverage))
            return usage(err, *why);
    report.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.cpu_s = cpu_seconds() - cpu_started;
    int status = finish(out, err, files, report);
    if (status == 2 && !coverage.empty())
        ::unlink(coverage.c_str());
    return status;
}

} // namespace sweep

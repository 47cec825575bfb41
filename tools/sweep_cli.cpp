// humitrace-sweep's options, and a campaign from its runs to its report.
// The clean and native runs each verdict needs are run first, once each,
// then the campaign's own runs, judged as they end.
#include "sweep_cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_options.h"
#include "host_io.h"
#include "sweep_campaign.h"
#include "sweep_coverage.h"
#include "sweep_identity.h"
#include "sweep_refs.h"
#include "sweep_report.h"
#include "sweep_runner.h"

using namespace sweep;

namespace {

unsigned cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

int usage(std::ostream &err, const std::string &what)
{
    err << "humitrace-sweep: " << host_io::one_line(what) << "\n";
    return 2;
}

// K/N as digits only, 1 <= K <= N < 2^32; false for anything else.
bool parse_shard(const std::string &text, std::uint64_t &k, std::uint64_t &n)
{
    std::size_t slash = text.find('/');
    auto part = [](std::string_view s, std::uint64_t &v) {
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        v = std::stoull(std::string(s));
        return v <= 0xFFFFFFFFull;
    };
    return slash != std::string::npos && part(std::string_view(text).substr(0, slash), k) &&
           part(std::string_view(text).substr(slash + 1), n) && k >= 1 && k <= n;
}

// The bound in seconds: a number from 0.001 to a day.
constexpr double kMaxBoundS = 86400;
bool parse_bound(const std::string &text, double &s)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(s) && s >= 0.001 &&
           s <= kMaxBoundS;
}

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

struct Files {
    std::string junit, json;
};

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

} // namespace

int sweep_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App app("humitrace-sweep: a campaign of humitrace-sim runs, each judged", "humitrace-sweep");
    std::map<std::string, std::string> typed; // the axis options given
    for (const AxisInfo &axis : axis_table()) {
        // The table's text without its Markdown quotes.
        std::string help = axis.values, fallback = *axis.fallback ? axis.fallback : axis.fallback_text;
        help += "; default: " + fallback;
        help.erase(std::remove(help.begin(), help.end(), '`'), help.end());
        const std::string key = axis.key;
        app.add_option_function<std::string>(
            "--" + key, [&typed, key](const std::string &v) { typed[key] = v; }, help);
    }
    std::vector<std::string> campaign_files, merge_files;
    std::string image, sim, shard, junit, json, coverage;
    unsigned jobs = cores();
    double bound_s = 60;
    std::string bound = "60";
    bool list = false, no_native = false;
    std::string keep_failed;
    app.add_option("--campaign", campaign_files, "a TOML file of [[run]] sub-campaigns (repeatable)");
    app.add_option("--image", image, "the ELF the image runs run (native runs need none)");
    app.add_option("--sim", sim, "the humitrace-sim to run (default: the one beside this program)");
    bool no_shortcuts = false;
    app.add_flag("--no-shortcuts", no_shortcuts,
                 "run the image runs on the plain path (humitrace-sim --no-shortcuts), to check the campaign "
                 "against it");
    bool process_per_run = false;
    app.add_flag("--process-per-run", process_per_run,
                 "run each command as a process of its own, as its reproducer does (default: many runs to a "
                 "humitrace-sim-image process, for speed, when the default humitrace-sim is used)");
    app.add_option("--jobs", jobs, "runs at a time (default: every core)")->check(CLI::Range(1u, 4096u));
    app.add_option("--shard", shard, "K/N: only the K-th of N deterministic parts of the campaign");
    app.add_option("--bound", bound, "the wall time in s a run may take before it is killed (0.001 to 86400, default 60)");
    app.add_flag("--list", list, "print the runs' humitrace-sim command lines, run nothing");
    app.add_flag("--no-native", no_native,
                 "judge the image runs without their native runs (no `native` property): for an image of other "
                 "firmware than the host build");
    app.add_option("--keep-failed", keep_failed,
                   "keep each failing run's files (stdout, stderr, bus log, waveform, --timing report, verdict) "
                   "in a folder named after the run inside DIR, a new or empty folder");
    app.add_option("--junit", junit, "one JUnit testcase per run into FILE");
    app.add_option("--json", json, "one JSON record per run into FILE");
    app.add_option("--coverage", coverage,
                   "the image's lcov coverage merged over the campaign's image runs into FILE (lcov -a)");
    app.add_option("--merge", merge_files, "build one report from the --json files of shards")->expected(1, -1);
    if (int status = parse_options(app, argc, argv, out, err, "humitrace-sweep: "); status >= 0)
        return status;

    if (!parse_bound(bound, bound_s))
        return usage(err, "--bound " + bound + ": expected seconds from 0.001 to 86400");
    // The reports' files, checked against standard output, the inputs and
    // each other before anything is read or run.
    std::vector<host_io::NamedFile> outputs, inputs;
    for (const auto &[option, path] :
         {std::pair{"--junit ", &junit}, std::pair{"--json ", &json}, std::pair{"--coverage ", &coverage}})
        if (!path->empty())
            outputs.push_back({option + *path, *path});
    auto unsafe = [&] {
        return host_io::unsafe_output(outputs, inputs, out.rdbuf() == std::cout.rdbuf() ? 1 : -1, "the summary");
    };
    Files files{junit, json};

    if (!merge_files.empty()) {
        if (!typed.empty() || !campaign_files.empty() || !image.empty() || !shard.empty() || list ||
            !coverage.empty() || !keep_failed.empty() || no_native || no_shortcuts)
            return usage(err, "--merge takes only --junit and --json besides its files");
        for (const std::string &f : merge_files)
            inputs.push_back({"--merge " + f, f});
        if (auto e = unsafe())
            return usage(err, *e);
        std::vector<Report> parts;
        for (const std::string &f : merge_files) {
            Report r;
            if (auto e = read_report(f, r))
                return usage(err, *e);
            parts.push_back(r);
        }
        Report whole;
        if (auto e = merge_reports(merge_files, parts, whole))
            return usage(err, *e);
        return finish(out, err, files, whole);
    }

    std::uint64_t shard_k = 1, shard_n = 1;
    if (app.count("--shard") && !parse_shard(shard, shard_k, shard_n))
        return usage(err, "--shard " + (shard.empty() ? std::string("\"\"") : shard) +
                              ": expected K/N with 1 <= K <= N <= 4294967295");

    std::vector<Axes> campaign;
    if (!typed.empty()) {
        Axes axes;
        axes.where = "the command line";
        for (const std::string &key : axis_keys())
            if (auto it = typed.find(key); it != typed.end())
                if (auto e = set_axis(axes, key, it->second))
                    return usage(err, "--" + key + " " + *e);
        campaign.push_back(axes);
    }
    for (const std::string &f : campaign_files)
        if (auto e = read_campaign(f, campaign))
            return usage(err, *e);
    if (campaign.empty())
        return usage(err, "nothing to run: give axes (--faults, --resets, --registers, ...) or --campaign FILE");
    if (!image.empty()) {
        struct stat st{};
        if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return usage(err, "--image " + image + ": no such file");
    }
    for (Axes &a : campaign)
        if (auto e = complete(a, !image.empty()))
            return usage(err, *e);
    if (no_shortcuts && image.empty())
        return usage(err, "--no-shortcuts needs --image: it is the image runs' plain path");
    if (!coverage.empty() && image.empty())
        return usage(err, "--coverage " + coverage + ": the coverage is the image's; give --image");

    bool own_sim = sim.empty();
    if (sim.empty()) {
        std::string self = argv[0];
        std::size_t slash = self.rfind('/');
        sim = slash == std::string::npos ? "humitrace-sim" : self.substr(0, slash + 1) + "humitrace-sim";
        if (slash == std::string::npos) {
            char buf[4096];
            ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
            if (n > 0) {
                std::string exe(buf, static_cast<std::size_t>(n));
                sim = exe.substr(0, exe.rfind('/') + 1) + "humitrace-sim";
            }
        }
    }

    // Counted before a run is made: a shard holds only its own runs.
    const std::uint64_t total = count_runs(campaign);
    if (total > kMaxCampaignRuns)
        return usage(err, "the campaign has " +
                              (total == ~std::uint64_t{0} ? std::string("more than 2^64") : std::to_string(total)) +
                              " runs, more than the " + std::to_string(kMaxCampaignRuns) + " a campaign may have");
    if (!image.empty())
        inputs.push_back({"--image " + image, image});
    inputs.push_back({"--sim " + sim, sim});
    for (const std::string &f : campaign_files)
        inputs.push_back({"--campaign " + f, f});
    std::set<std::string> dumps;
    for (const Axes &a : campaign)
        for (const Registers &r : a.registers)
            if (!r.file.empty() && dumps.insert(r.file).second)
                inputs.push_back({a.where + ": registers " + r.file, r.file});
    if (auto e = unsafe())
        return usage(err, *e);
    if (list) {
        // Until a write fails: a full disk stops a long list at once.
        for_each_run(campaign, shard_k, shard_n, [&](Run r) {
            r.no_shortcuts = no_shortcuts && r.image;
            out << shell_line(command(r, sim, image)) << "\n";
            return static_cast<bool>(out);
        });
        std::string e;
        return host_io::flushed(out, e) ? 0 : usage(err, e);
    }
    const std::uint64_t in_shard = total >= shard_k ? (total - shard_k) / shard_n + 1 : 0;
    if (in_shard > kMaxShardRuns)
        return usage(err, (shard_n == 1 ? std::string("the campaign") : "shard " + shard) + " has " +
                              std::to_string(in_shard) + " runs, more than the " + std::to_string(kMaxShardRuns) +
                              " one process runs; split it with --shard K/N, N from " +
                              std::to_string((total + kMaxShardRuns - 1) / kMaxShardRuns));
    std::vector<Run> runs = expand(campaign, shard_k, shard_n);
    for (Run &r : runs)
        r.no_shortcuts = no_shortcuts && r.image;

    if (!keep_failed.empty()) {
        // A new or empty folder, so that what is in it after the campaign
        // is the campaign's.
        if (::mkdir(keep_failed.c_str(), 0777) != 0) {
            DIR *d = errno == EEXIST ? ::opendir(keep_failed.c_str()) : nullptr;
            if (!d)
                return usage(err, "--keep-failed " + keep_failed + ": cannot make a folder there");
            std::size_t entries = 0;
            while (dirent *f = ::readdir(d))
                entries += std::strcmp(f->d_name, ".") != 0 && std::strcmp(f->d_name, "..") != 0;
            ::closedir(d);
            if (entries)
                return usage(err, "--keep-failed " + keep_failed + ": not empty; give a new or empty folder");
        }
    }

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
    // The runs in servers: humitrace-sim-image beside the default
    // humitrace-sim runs every command line as humitrace-sim does.
    if (own_sim && !process_per_run) {
        std::string server = sim + "-image";
        if (::access(server.c_str(), X_OK) == 0)
            ref_pool.server = run_pool.server = server;
    }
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
            if (outcomes[i].status == 2 || outcomes[i].status == 127)
                e = outcomes[i].err.empty() ? "humitrace-sim refused a run (exit status 2)" : outcomes[i].err;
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

// humitrace-sweep's options: each checked, in a fixed order, before
// anything is run or written; --merge and --list answered here. The
// campaign's run itself is sweep_execute.cpp's.
#include "tools/sweep/sweep_cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/cli_options.h"
#include "tools/common/host_io.h"
#include "tools/common/host_io_outputs.h"
#include "tools/sweep/sweep_board.h"
#include "tools/sweep/sweep_campaign.h"
#include "tools/sweep/sweep_execute.h"
#include "tools/sweep/sweep_report.h"

using namespace sweep;

namespace {

unsigned cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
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
    // The image's board, from its clean run, before the campaign is
    // counted: the axes it lacks are left out, and the resets over a run
    // take its run's length.
    std::string note;
    if (!image.empty() && needs_board(campaign)) {
        BoardFacts board;
        PoolOptions pool{1, bound_s, {}, server_for(sim, own_sim, process_per_run)};
        if (int status = learn_board(sim, image, no_shortcuts, needs_run_length(campaign), pool, board, err);
            status >= 0)
            return status;
        if (auto e = fit_to_board(campaign, board, note))
            return usage(err, *e);
    }

    // Counted before a run is made: a shard holds only its own runs.
    const std::uint64_t total = count_runs(campaign);
    if (total > kMaxCampaignRuns)
        return usage(err, "the campaign has " +
                              (total == ~std::uint64_t{0} ? std::string("more than 2^64") : std::to_string(total)) +
                              " runs, more than the " + std::to_string(kMaxCampaignRuns) + " a campaign may have");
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

    Execution x{std::move(campaign), std::move(runs), total, shard_k, shard_n, image, sim, keep_failed, coverage,
                own_sim, process_per_run, no_native, jobs, bound_s, files, note};
    return execute(x, out, err);
}

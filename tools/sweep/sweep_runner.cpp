// The worker pool: each worker runs its commands one at a time, in a
// humitrace-sim-image --serve-runs of its own when there is one, else each
// by posix_spawn; standard output and error and the run's bus log and
// waveform go into the worker's own folder; a run is bounded in wall time
// and killed past it.
#include "tools/sweep/sweep_runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/common/child_process.h"
#include "tools/common/host_io.h"
#include "tools/common/host_io_files.h"

namespace sweep {

namespace {

// The signal (SIGINT, SIGTERM or SIGHUP) that asked the sweep to end: the
// workers stop their children and take no more runs, and the temporary
// folder goes before the sweep ends by that signal. Set in the handler
// and read by the worker threads: an atomic, and one that takes no lock,
// so that the handler may store it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop(int sig)
{
    g_stop = sig;
}

std::string slurp(const std::string &path)
{
    std::string text;
    host_io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return text;
}

// A humitrace-sim-image --serve-runs of one worker's: its runs in one
// process, one after another.
struct Server {
    pid_t pid = -1;
    host_io::Fd to, from; // the requests' pipe, the answers'

    Server() = default;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server() { stop(); }

    bool start(const std::string &program)
    {
        // The server's ends are closed here once it has its copies.
        host_io::Fd request_end, answer_end;
        if (!host_io::make_pipe(request_end, to) || !host_io::make_pipe(from, answer_end)) {
            stop();
            return false;
        }
        child_process::Command c;
        c.argv = {program, "--serve-runs"};
        c.in = child_process::Stream::of(request_end.get());
        c.out = child_process::Stream::of(answer_end.get());
        c.err = child_process::Stream::null();
        if (child_process::spawn(c, pid) != 0)
            stop();
        return pid > 0;
    }

    void stop()
    {
        to.close();
        from.close();
        if (pid > 0)
            child_process::kill_and_reap(pid);
        pid = -1;
    }

    bool send(const std::string &text) { return host_io::write_all(to.get(), text); }
};

struct Worker {
    std::string dir, out, err, log, vcd, cov, report;
    Server server;
};

// The exit status from a --serve-runs answer, waited for at most
// `bound_ms` (in slices, so that a stop request is seen): the status, -1
// when the run outlasted its bound, -2 when the server ended or answered
// what it should not.
int await_answer(const Server &server, long bound_ms)
{
    auto start = std::chrono::steady_clock::now();
    std::string answer;
    for (;;) {
        long left = bound_ms - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count());
        if (left <= 0 || g_stop)
            return -1;
        pollfd p{server.from.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min(left, 50L)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        char buf[16];
        ssize_t n = ::read(server.from.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -2;
        answer.append(buf, static_cast<std::size_t>(n));
        if (answer.back() == '\n') {
            answer.pop_back();
            if (answer.empty() || answer.size() > 3 || answer.find_first_not_of("0123456789") != std::string::npos)
                return -2;
            return std::stoi(answer);
        }
        if (answer.size() > 8)
            return -2;
    }
}

std::string request(const std::vector<std::string> &args, const Worker &w)
{
    std::string r = std::to_string(args.size()) + "\n";
    for (const std::string &a : args)
        r += std::to_string(a.size()) + "\n" + a + "\n";
    return r + w.out + "\n" + w.err + "\n";
}

Outcome run_one(Worker &w, const std::vector<std::string> &command, long bound_ms, bool coverage,
                const std::string &server)
{
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--bus-log", w.log, "--vcd", w.vcd, "--report", w.report});
    // The judge reads the monitor's findings from --report, not the
    // image's profile: a run spared it is the same run, and faster.
    if (std::find(args.begin(), args.end(), "--image") != args.end())
        args.insert(args.end(), {"--timing-top", "0"});
    if (coverage)
        args.insert(args.end(), {"--coverage", w.cov});
    // A run that writes no bus log or waveform must not be judged by the
    // last run's.
    ::unlink(w.log.c_str());
    ::unlink(w.vcd.c_str());
    ::unlink(w.cov.c_str());
    ::unlink(w.report.c_str());

    auto start = std::chrono::steady_clock::now();
    if (!server.empty() && (w.server.pid > 0 || w.server.start(server)) && w.server.send(request(args, w))) {
        int status = await_answer(w.server, bound_ms);
        if (status == -1)
            w.server.stop(); // killed with its run, as a child of its own is
        if (status != -2) {
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            bool ended = status >= 0;
            Outcome o = parse_outcome(ended ? status : 128 + SIGKILL, ended, slurp(w.out), slurp(w.err),
                                      slurp(w.report), slurp(w.vcd));
            if (coverage)
                o.coverage = slurp(w.cov);
            o.wall_ms = ms;
            return o;
        }
    }
    // No server, or it ended in the run: the run as a process of its own,
    // whose end says what happened.
    w.server.stop();
    ::unlink(w.log.c_str());
    ::unlink(w.vcd.c_str());
    ::unlink(w.cov.c_str());
    ::unlink(w.report.c_str());
    child_process::Command c;
    c.argv = std::move(args);
    c.in = child_process::Stream::null();
    c.out = child_process::Stream::file(w.out);
    c.err = child_process::Stream::file(w.err);
    start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (int e = child_process::spawn(c, pid); e != 0) {
        Outcome o;
        o.status = 127;
        o.err = c.argv[0] + ": cannot run (" + std::strerror(e) + ")";
        return o;
    }
    int status = 0;
    bool ended = child_process::wait_bounded(pid, bound_ms, status, &g_stop);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    int code = child_process::exit_code(status);
    Outcome o = parse_outcome(code, ended, slurp(w.out), slurp(w.err), slurp(w.report), slurp(w.vcd));
    if (coverage)
        o.coverage = slurp(w.cov);
    if (WIFSIGNALED(status) && ended && o.err.empty())
        o.err = std::string("killed by signal ") + std::to_string(WTERMSIG(status));
    o.wall_ms = ms;
    return o;
}

} // namespace

std::optional<std::string> run_all(const std::vector<std::vector<std::string>> &commands, const PoolOptions &options,
                                   const OnDone &done)
{
    std::string error;
    std::string base = host_io::scratch_folder("humitrace-sweep-", error);
    if (base.empty())
        return error;

    unsigned jobs = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(commands.size())));
    std::vector<Worker> workers(jobs);
    for (unsigned i = 0; i < jobs; ++i) {
        Worker &w = workers[i];
        w.dir = base + "/" + std::to_string(i);
        ::mkdir(w.dir.c_str(), 0700);
        w.out = w.dir + "/out";
        w.err = w.dir + "/err";
        w.log = w.dir + "/bus.log";
        w.vcd = w.dir + "/run.vcd";
        w.cov = w.dir + "/run.info";
        w.report = w.dir + "/report.json";
    }
    g_stop = 0;
    struct sigaction stop{}, old[3];
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &stop, &old[i]);

    // A server that died leaves its pipe without a reader: a write then
    // fails rather than ending the sweep.
    struct sigaction ignore{}, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);

    std::atomic<std::size_t> next{0};
    std::mutex report;
    long bound_ms = static_cast<long>(options.bound_s * 1000);
    auto work = [&](Worker &w) {
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= commands.size() || g_stop)
                return;
            Outcome o =
                run_one(w, commands[i], bound_ms, i < options.coverage.size() && options.coverage[i], options.server);
            if (g_stop)
                return; // a run cut short by the stop is no verdict
            std::lock_guard<std::mutex> lock(report);
            done(i, std::move(o), w.dir);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i)
        threads.emplace_back(work, std::ref(workers[i]));
    for (std::thread &t : threads)
        t.join();
    for (Worker &w : workers)
        w.server.stop();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &old[i], nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    if (int sig = g_stop) {
        // End as the signal would have ended it, now that nothing is left.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return std::nullopt;
}

} // namespace sweep

namespace sweep {

std::optional<std::string> keep_run(const std::string &folder, const std::string &name, const std::string &verdict)
{
    // Two names alike but for the characters a folder's name leaves out
    // get a number each.
    std::string into = name;
    for (int n = 2; ::mkdir(into.c_str(), 0777) != 0; ++n) {
        if (errno != EEXIST || n > 1000)
            return "--keep-failed: cannot make " + into + " (" + std::strerror(errno) + ")";
        into = name + "-" + std::to_string(n);
    }
    std::string err = slurp(folder + "/err"), timing, line;
    for (std::size_t at = 0; at < err.size();) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        line = err.substr(at, end - at);
        if (line.rfind("timing:", 0) == 0 || line.rfind("monitor:", 0) == 0)
            timing += line;
        at = end;
    }
    // The waveform's save files name it by its full path: the kept one.
    auto moved = [&](std::string text) {
        const std::string from = folder + "/run.", to = into + "/run.";
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    };
    const std::pair<const char *, std::string> files[] = {
        {"stdout", slurp(folder + "/out")},
        {"stderr", err},
        {"bus.log", slurp(folder + "/bus.log")},
        {"run.vcd", slurp(folder + "/run.vcd")},
        {"run.gtkw", moved(slurp(folder + "/run.gtkw"))},
        {"run.pvs", moved(slurp(folder + "/run.pvs"))},
        {"timing.txt", timing},
        {"verdict.txt", verdict},
    };
    for (const auto &[name, text] : files) {
        std::string error;
        if (!host_io::write_file(into + "/" + name, text, error))
            return "--keep-failed: " + error;
    }
    return std::nullopt;
}

} // namespace sweep

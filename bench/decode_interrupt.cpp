// How soon humitrace-decode ends after SIGINT or SIGTERM while its input
// never runs dry: /dev/zero, and a pseudo-terminal that a board floods
// faster than the decoder's output goes. Each iteration starts the decoder
// in a child, waits until it catches the signal, sends it and times the
// exit; a decoder still running after kBoundMs is killed and the benchmark
// reports the error instead of a time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "testing/child.h"
#include "testing/signal_child.h"
#include "tools/decode/decode_cli.h"

namespace {

constexpr int kBoundMs = 3000;

using testing_support::catches;
using testing_support::SlowOutput;

// humitrace-decode in a child, as a shell starts it: default dispositions,
// nothing blocked. What it writes goes to /dev/null, slowly from a pty.
pid_t start_decoder(const std::string &input, bool pty)
{
    // No alarm: time_to_exit kills a decoder that outlasts its bound.
    return testing_support::start_in_child(0, [&] {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        SlowOutput slow(::open("/dev/null", O_WRONLY));
        std::ostream slow_out(&slow);
        std::ofstream null("/dev/null");
        std::istringstream in;
        std::vector<const char *> argv{"humitrace-decode"};
        if (pty)
            argv.push_back("--follow");
        argv.push_back(input.c_str());
        return decode_main(static_cast<int>(argv.size()), argv.data(), in, pty ? slow_out : null, null);
    });
}

// The board's end of a pseudo-terminal, written as fast as the line takes it.
class Flood {
public:
    Flood()
    {
        // Runs cut short by the next banner: whenever the signal comes, a
        // run is under way, and the decoder ends with exit status 1.
        std::ifstream in(HUMITRACE_TRACE, std::ios::binary);
        std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t end = 0;
        for (int i = 0; i < 30 && end != std::string::npos; ++i)
            end = trace.find("\n\r", end + 1);
        if (end != std::string::npos)
            bytes_ = trace.substr(0, end + 2);
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            return;
        name_ = name;
        // Our own slave end keeps the line up between decoders.
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
    }
    ~Flood()
    {
        stop();
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    bool ok() const { return slave_ >= 0 && !bytes_.empty(); }
    const std::string &name() const { return name_; }

    void start()
    {
        running_ = true;
        writer_ = testing_support::flood(master_, bytes_, running_);
    }
    void stop()
    {
        running_ = false;
        if (writer_.joinable())
            writer_.join();
        ::tcflush(slave_, TCIOFLUSH);
    }

private:
    std::string bytes_, name_;
    int master_ = -1, slave_ = -1;
    std::atomic<bool> running_{false};
    std::thread writer_;
};

// Sends `sig` once the decoder catches it and its input has flowed for a
// while; the seconds from the signal to its exit, or a negative number
// with `error`.
double time_to_exit(pid_t pid, int sig, std::string &error)
{
    for (int i = 0; i < kBoundMs && !catches(pid, sig); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double seconds = -1;
    int wstatus = 0;
    if (!catches(pid, sig)) {
        error = "the decoder never caught the signal";
        child_process::kill_and_reap(pid);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto sent = std::chrono::steady_clock::now();
        ::kill(pid, sig);
        // The end of a hung one: killed.
        if (child_process::wait_bounded(pid, kBoundMs, wstatus))
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        else
            error = "the decoder did not end within " + std::to_string(kBoundMs) + " ms of the signal";
    }
    if (seconds >= 0 && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1)) {
        error = "the decoder did not end as after an interrupt (exit status 1): " +
                (WIFEXITED(wstatus) ? "exit status " + std::to_string(WEXITSTATUS(wstatus))
                                    : "signal " + std::to_string(WTERMSIG(wstatus)));
        seconds = -1;
    }
    return seconds;
}

void interrupted(benchmark::State &state, bool pty, int sig)
{
    Flood flood;
    if (pty && !flood.ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    for (auto _ : state) {
        // The board starts after the fork: the child's allocations must
        // not meet a lock that another thread held.
        pid_t pid = start_decoder(pty ? flood.name() : "/dev/zero", pty);
        if (pty)
            flood.start();
        std::string error;
        double seconds = time_to_exit(pid, sig, error);
        if (pty)
            flood.stop();
        if (seconds < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_SigintDevZero(benchmark::State &state) { interrupted(state, false, SIGINT); }
void BM_SigtermDevZero(benchmark::State &state) { interrupted(state, false, SIGTERM); }
void BM_SigintFloodedPty(benchmark::State &state) { interrupted(state, true, SIGINT); }
void BM_SigtermFloodedPty(benchmark::State &state) { interrupted(state, true, SIGTERM); }

} // namespace

BENCHMARK(BM_SigintDevZero)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_SigtermDevZero)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_SigintFloodedPty)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_SigtermFloodedPty)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

BENCHMARK_MAIN();

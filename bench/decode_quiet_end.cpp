// How soon humitrace-decode DEVICE (one run, no --follow) ends after the
// last byte of a run whose line 69 came whole but wrong: the board stays
// connected and says nothing more. Each iteration starts the program on a
// pseudo-terminal, sends the run, and times from its last byte to the
// program's exit; one still running after kBoundMs is killed and the
// benchmark reports that instead of a time. HUMITRACE_DECODE_UNDER_TEST
// names another build of the program to time (an older one, say).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tools/common/child_process.h"

namespace {

constexpr int kBoundMs = 3000;

std::string corrupted_run()
{
    std::ifstream in(HUMITRACE_TRACE, std::ios::binary);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t last = trace.find("fTemp value:");
    return last == std::string::npos ? "" : trace.substr(0, last) + "fTemp valeu: 58.082001\n\r";
}

void BM_CorruptedLastLineToExit(benchmark::State &state)
{
    const char *under_test = std::getenv("HUMITRACE_DECODE_UNDER_TEST");
    const std::string program = under_test ? under_test : HUMITRACE_DECODE;
    const std::string run = corrupted_run();
    for (auto _ : state) {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0 || run.empty()) {
            state.SkipWithError("no pseudo-terminal or no trace");
            break;
        }
        // Our own raw slave end keeps the line up and untranslated.
        int slave = ::open(name, O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        child_process::Command c;
        c.argv = {program, name};
        c.out = child_process::Stream::null();
        c.err = child_process::Stream::null();
        pid_t pid = -1;
        if (child_process::spawn(c, pid) != 0) {
            state.SkipWithError(("cannot run " + program).c_str());
            ::close(slave);
            ::close(master);
            break;
        }
        // Once it has opened the device: its settings are raw 115200 then.
        for (int i = 0; i < kBoundMs; ++i) {
            termios now{};
            ::tcgetattr(slave, &now);
            if (::cfgetispeed(&now) == B115200)
                break;
            ::usleep(1000);
        }
        ::usleep(20000);
        ::write(master, run.data(), run.size());
        ::tcdrain(master);
        auto sent = std::chrono::steady_clock::now();
        int wstatus = 0;
        bool ended = child_process::wait_bounded(pid, kBoundMs, wstatus);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        ::close(slave);
        ::close(master);
        if (!ended) {
            state.SkipWithError(("still running " + std::to_string(kBoundMs) + " ms after the run's last byte").c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
}

} // namespace

BENCHMARK(BM_CorruptedLastLineToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();

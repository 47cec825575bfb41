// Wall time of whole humitrace-sim processes, start to exit, as a campaign
// pays them: the native run (`humitrace-sim > /dev/null`), the shipped
// image's run (`humitrace-sim --image IMAGE`) and, as the floor of a C++
// program of this tree, `humitrace-decode --version`. Any build can be
// measured (an older one, say):
//
//   humitrace-start-bench [RUNS [PROGRAM_DIR [IMAGE]]]
//
// Each run is a child process with its output thrown away; the figures
// are the mean, the median and the fastest of RUNS (200 by default).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "tools/common/child_process.h"

namespace {

// Seconds of one run, or a negative number when it did not exit 0.
double once(const std::vector<std::string> &args)
{
    child_process::Command c;
    c.argv = args;
    c.out = child_process::Stream::null();
    c.err = child_process::Stream::null();
    auto began = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = -1;
    bool ran = child_process::spawn(c, pid) == 0;
    if (ran)
        child_process::wait_bounded(pid, -1, status);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

bool measure(const char *what, const std::vector<std::string> &args, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        double s = once(args);
        if (s < 0) {
            std::printf("  %-34s failed (run %d did not exit 0)\n", what, i + 1);
            return false;
        }
        ms.push_back(s * 1e3);
    }
    double mean = 0;
    for (double m : ms)
        mean += m;
    mean /= runs;
    std::sort(ms.begin(), ms.end());
    std::printf("  %-34s mean %6.2f ms, median %6.2f ms, fastest %6.2f ms\n", what, mean, ms[ms.size() / 2],
                ms.front());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string dir = argc > 2 ? argv[2] : HUMITRACE_PROGRAM_DIR;
    std::string image = argc > 3 ? argv[3] : HUMITRACE_DEFAULT_IMAGE;
    if (runs < 1) {
        std::fprintf(stderr, "humitrace-start-bench: %s: expected a number of runs from 1\n", argv[1]);
        return 2;
    }
    std::string sim = dir + "/humitrace-sim";
    std::printf("%d whole processes each, from %s\n", runs, dir.c_str());
    // One of each first, so that every file is in the page cache.
    once({sim});
    once({sim, "--image", image});
    bool ok = measure("humitrace-sim", {sim}, runs);
    ok = measure("humitrace-sim --image IMAGE", {sim, "--image", image}, runs) && ok;
    ok = measure("humitrace-decode --version", {dir + "/humitrace-decode", "--version"}, runs) && ok;
    return ok ? 0 : 1;
}

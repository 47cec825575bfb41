// Peak memory of humitrace-sim on images that flood what a run could
// keep: the bus lines toggled as fast as the core goes (flood-lines.elf)
// and UART_UartPutString called in a loop (flood-puts.elf), each with
// --vcd, --bus-log and --timing, for 0.1 s and 0.5 s of virtual time. The
// images time themselves (sensor register 0x00, in 10 ms), so that any
// build of the simulator can be measured:
//
//   humitrace-memory-bench [SIMULATOR [IMAGE_DIR]]
//
// Each run is a child process; its peak resident set is what wait4 says.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/common/child_process.h"

namespace {

struct Measured {
    bool ran = false;
    int status = -1;
    double peak_mb = 0, wall_s = 0, vcd_mb = 0, log_mb = 0;
};

double file_mb(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : 0;
}

Measured run(const std::string &sim, const std::string &image, int tens_of_ms, const std::string &dir)
{
    std::string vcd = dir + "/run.vcd", log = dir + "/run.log";
    char set[16];
    std::snprintf(set, sizeof set, "0x00=0x%02x", static_cast<unsigned>(tens_of_ms));
    std::vector<std::string> args = {sim, "--image", image, "--set", set, "--vcd", vcd, "--bus-log", log, "--timing"};
    // The trace and the report are not measured, only made.
    child_process::Command c;
    c.argv = std::move(args);
    c.out = child_process::Stream::null();
    c.err = child_process::Stream::null();
    auto began = std::chrono::steady_clock::now();
    Measured m;
    pid_t pid = 0;
    if (child_process::spawn(c, pid) != 0)
        return m;
    int status = 0;
    rusage usage{};
    child_process::wait_bounded(pid, -1, status, nullptr, &usage);
    m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    m.ran = WIFEXITED(status);
    m.status = m.ran ? WEXITSTATUS(status) : -1;
    m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024; // KB on Linux
    m.vcd_mb = file_mb(vcd);
    m.log_mb = file_mb(log);
    std::remove(vcd.c_str());
    std::remove(log.c_str());
    std::remove((dir + "/run.gtkw").c_str());
    std::remove((dir + "/run.pvs").c_str());
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    std::string sim = argc > 1 ? argv[1] : HUMITRACE_SIM;
    std::string images = argc > 2 ? argv[2] : HUMITRACE_ARM_DIR;
    char dir_template[] = "/tmp/humitrace-memory-XXXXXX";
    const char *dir = ::mkdtemp(dir_template);
    if (!dir) {
        std::perror("mkdtemp");
        return 2;
    }
    std::printf("peak memory of %s (ru_maxrss) with --vcd, --bus-log and --timing\n", sim.c_str());
    int failed = 0;
    for (const char *name : {"flood-lines", "flood-puts"}) {
        for (int tens : {10, 50}) {
            Measured m = run(sim, images + "/" + name + ".elf", tens, dir);
            if (!m.ran || m.status != 0) {
                std::printf("  %-12s %.1f s: did not finish (status %d)\n", name, tens / 100.0, m.status);
                ++failed;
                continue;
            }
            std::printf("  %-12s %.1f s: peak %7.1f MB, wall %6.2f s, VCD %6.1f MB, bus log %6.1f MB\n", name,
                        tens / 100.0, m.peak_mb, m.wall_s, m.vcd_mb, m.log_mb);
        }
    }
    ::rmdir(dir);
    return failed ? 1 : 0;
}

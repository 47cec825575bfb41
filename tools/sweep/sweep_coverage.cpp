// Distinct tracefiles into one with lcov, a few hundred at a time.
#include "tools/sweep/sweep_coverage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include <sys/wait.h>

#include "tools/common/child_process.h"
#include "tools/common/host_io.h"
#include "tools/common/host_io_files.h"

namespace sweep {

namespace {

constexpr std::size_t kPerCall = 200;

// Runs lcov with `args`; its messages go nowhere. The message of a
// failure, or nullopt.
std::optional<std::string> lcov(std::vector<std::string> args)
{
    args.insert(args.begin(), {"lcov", "--quiet", "--rc", "lcov_branch_coverage=1"});
    child_process::Command c;
    c.argv = std::move(args);
    c.search_path = true;
    c.out = child_process::Stream::null();
    c.err = child_process::Stream::null();
    pid_t pid = 0;
    if (int e = child_process::spawn(c, pid); e != 0)
        return std::string("lcov: cannot run (") + std::strerror(e) + ")";
    int status = 0;
    child_process::wait_bounded(pid, -1, status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "lcov -a failed on the runs' tracefiles";
    return std::nullopt;
}

} // namespace

void CoverageMerge::add(std::string tracefile)
{
    if (!tracefile.empty())
        traces_.insert(std::move(tracefile));
}

std::optional<std::string> CoverageMerge::write(const std::string &file) const
{
    if (traces_.empty())
        return "--coverage " + file + ": no image run wrote coverage";
    std::string error;
    std::string dir = host_io::scratch_folder("humitrace-sweep-coverage-", error);
    if (dir.empty())
        return error;
    std::vector<std::string> files;
    for (const std::string &t : traces_) {
        files.push_back(dir + "/" + std::to_string(files.size()) + ".info");
        if (!host_io::write_file(files.back(), t, error))
            break;
    }
    // Merged in rounds: each call takes up to kPerCall files.
    std::optional<std::string> failed;
    if (!error.empty())
        failed = error;
    for (int round = 0; !failed && files.size() > 1; ++round) {
        std::vector<std::string> next;
        for (std::size_t i = 0; i < files.size() && !failed; i += kPerCall) {
            std::vector<std::string> args;
            for (std::size_t j = i; j < std::min(files.size(), i + kPerCall); ++j)
                args.insert(args.end(), {"-a", files[j]});
            next.push_back(dir + "/r" + std::to_string(round) + "-" + std::to_string(i) + ".info");
            args.insert(args.end(), {"-o", next.back()});
            failed = lcov(args);
        }
        files = next;
    }
    if (!failed) {
        std::string merged;
        if (!host_io::read_input(files[0], std::cin, merged, error) || !host_io::write_file(file, merged, error))
            failed = error;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failed;
}

} // namespace sweep

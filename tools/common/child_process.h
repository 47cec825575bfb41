// The programs run as children (humitrace-sweep's runs and servers, lcov;
// the tests' and benchmarks' runs of the built programs): started with
// their standard streams redirected, waited for within a bound and killed
// past it.
#ifndef HUMITRACE_TOOLS_COMMON_CHILD_PROCESS_H
#define HUMITRACE_TOOLS_COMMON_CHILD_PROCESS_H

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace child_process {

// What one of the child's standard streams is.
struct Stream {
    enum class Kind { inherit, null, file, fd };
    Kind kind = Kind::inherit;
    std::string path; // file: created or emptied (mode 0600)
    int fd = -1;      // fd: a descriptor of ours, which the child gets a copy of

    static Stream inherited() { return {}; }
    static Stream null() { return {Kind::null, {}, -1}; }
    static Stream file(std::string path) { return {Kind::file, std::move(path), -1}; }
    static Stream of(int fd) { return {Kind::fd, {}, fd}; }
};

struct Command {
    std::vector<std::string> argv; // argv[0]: the program's path
    bool search_path = false;      // argv[0] looked up in PATH, as a shell does
    Stream in, out, err;
};

// Starts `command` (with this process's environment): 0 and its pid, or
// the errno of why it could not be started.
int spawn(const Command &command, pid_t &pid);

// Waits for `pid` to end, at most `bound_ms` (negative: for as long as it
// takes) and until `stop` is set (looked at every 50 ms); past either it
// is killed. Reaps it in every case: its wait status goes to `status`,
// what it used to `usage` if given. True if it ended of itself.
bool wait_bounded(pid_t pid, long bound_ms, int &status, const std::atomic<int> *stop = nullptr,
                  rusage *usage = nullptr);

// Kills `pid` and reaps it.
void kill_and_reap(pid_t pid);

// The exit status a shell would give: the code, or 128 + the signal.
int exit_code(int status);

} // namespace child_process

#endif

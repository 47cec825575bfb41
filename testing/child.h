// A function of this program run in a child process: what the tests and
// benchmarks of a program's end (its exit status, its signals, its writes
// to a full disk) share. A program of its own is run with
// child_process::spawn instead, and both are waited for with
// child_process::wait_bounded.
#ifndef HUMITRACE_TESTS_CHILD_H
#define HUMITRACE_TESTS_CHILD_H

#include <cstdio>

#include <sys/types.h>
#include <unistd.h>

#include "tools/common/child_process.h"

namespace testing_support {

// Forks; the child arms an alarm of `alarm_s` seconds (0: none), so that
// it cannot outlive a test that hangs, runs `body` and exits with what it
// returns. The child's pid, or -1 (errno set).
template <class Body>
pid_t start_in_child(unsigned alarm_s, Body &&body)
{
    std::fflush(nullptr); // nothing buffered is written twice
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(alarm_s);
        ::_exit(body());
    }
    return pid;
}

} // namespace testing_support

#endif

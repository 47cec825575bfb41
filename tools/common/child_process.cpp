#include "tools/common/child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/common/host_io.h"

extern char **environ;

namespace child_process {

int spawn(const Command &command, pid_t &pid)
{
    std::vector<std::string> args = command.argv;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::pair<int, const Stream *> streams[] = {{0, &command.in}, {1, &command.out}, {2, &command.err}};
    for (auto [n, s] : streams)
        switch (s->kind) {
        case Stream::Kind::inherit: break;
        case Stream::Kind::null: posix_spawn_file_actions_addopen(&fa, n, "/dev/null", n ? O_WRONLY : O_RDONLY, 0); break;
        case Stream::Kind::file:
            posix_spawn_file_actions_addopen(&fa, n, s->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Stream::Kind::fd: posix_spawn_file_actions_adddup2(&fa, s->fd, n); break;
        }
    int e = command.search_path ? ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ)
                                : ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0)
        pid = -1;
    return e;
}

bool wait_bounded(pid_t pid, long bound_ms, int &status, const std::atomic<int> *stop, rusage *usage)
{
    auto start = std::chrono::steady_clock::now();
    auto left = [&] {
        if (bound_ms < 0)
            return 50L;
        return bound_ms - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    };
    auto stopped = [&] { return stop && *stop; };
    auto reap = [&] {
        while (::wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {
        }
    };
    if (bound_ms < 0 && !stop) {
        reap();
        return true;
    }
    host_io::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool ended = true;
    if (fd.is_open()) {
        for (;;) {
            // In slices, so that a stop request is seen within 50 ms.
            pollfd p{fd.get(), POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::clamp(left(), 0L, 50L)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0 && left() > 0 && !stopped())
                continue;
            ended = r > 0;
            break;
        }
    } else {
        // No pidfd (an old kernel): poll the child's state.
        for (;;) {
            pid_t r = ::wait4(pid, &status, WNOHANG, usage);
            if (r == pid)
                return true;
            if (left() <= 0 || stopped()) {
                ended = false;
                break;
            }
            ::usleep(200);
        }
    }
    if (!ended)
        ::kill(pid, SIGKILL);
    reap();
    return ended;
}

void kill_and_reap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace child_process

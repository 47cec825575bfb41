// What a test and a benchmark of a decoder's Ctrl-C share: whether a child
// has its own handler for a signal yet, a terminal that writes slowly, and
// a board's end that floods the line.
#ifndef HUMITRACE_TESTS_SIGNAL_CHILD_H
#define HUMITRACE_TESTS_SIGNAL_CHILD_H

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <streambuf>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace testing_support {

// Whether `pid` has a handler for `sig` (SigCgt in /proc): the decoder
// installs its own only once it reads, and a signal sent before that
// would end it by the default action instead.
inline bool catches(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// A terminal that takes its time with each write: slower than the board's
// end, so that the line's buffer stays full and every poll finds data.
class SlowOutput : public std::streambuf {
public:
    explicit SlowOutput(int fd) : fd_(fd) {}

protected:
    int overflow(int c) override
    {
        if (c == traits_type::eof())
            return c;
        char ch = static_cast<char>(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return ::write(fd_, s, static_cast<std::size_t>(n)) == n ? n : 0;
    }

private:
    int fd_;
};

// `bytes` written to the pty's board end `master` (non-blocking) over and
// over, as fast as the line takes them, while `running` holds.
inline std::thread flood(int master, const std::string &bytes, const std::atomic<bool> &running)
{
    return std::thread([master, &bytes, &running] {
        std::size_t at = 0;
        while (running) {
            pollfd p{master, POLLOUT, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n = ::write(master, bytes.data() + at, bytes.size() - at);
            if (n > 0)
                at = (at + static_cast<std::size_t>(n)) % bytes.size();
        }
    });
}

} // namespace testing_support

#endif

// File input and output of the host programs, with the reason of every
// failure (strerror) in its message, and messages kept to one line.
// Whether outputs are safe to write is host_io_outputs.h's, the output
// files written whole or not at all host_io_files.h's.
#ifndef HUMITRACE_TOOLS_COMMON_HOST_IO_H
#define HUMITRACE_TOOLS_COMMON_HOST_IO_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/formats/escape.h"

namespace host_io {

// A message quotes arguments and file contents; their control characters
// are escaped so that it stays one line.
inline std::string one_line(std::string_view text) { return sim::escaped(text, sim::kOneLine); }

inline std::string reason(int error) { return std::string(" (") + std::strerror(error) + ")"; }

// An open file descriptor and its one owner, which closes it: no path out
// of a function, early return or failure, leaves it open.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Closes it now (a second close does nothing): 0, or the errno of a
    // close that failed, which for a file written is a write that failed.
    int close()
    {
        int e = fd_ >= 0 && ::close(fd_) != 0 ? errno : 0;
        fd_ = -1;
        return e;
    }

private:
    int fd_ = -1;
};

// A pipe's two ends, closed on exec: false with errno set where none can
// be made.
inline bool make_pipe(Fd &read_end, Fd &write_end)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
    return true;
}

// The whole of PATH, or of `in` for "-".
inline bool read_input(const std::string &path, std::istream &in, std::string &text, std::string &error)
{
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            error = "standard input: cannot read";
            return false;
        }
        return true;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) {
        error = path + ": cannot open" + reason(errno);
        return false;
    }
    text.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true;
        int e = errno;
        error = path + ": cannot read" + reason(e);
        return false;
    }
}

// All of `text` to `fd`, through interrupted and partial writes.
inline bool write_all(int fd, std::string_view text)
{
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Flushes `out`; false with the reason if what was written did not all
// arrive. A stream that failed already keeps the errno of its failed write.
inline bool flushed(std::ostream &out, std::string &error)
{
    if (out) {
        errno = 0;
        out.flush();
    }
    if (out)
        return true;
    int e = errno;
    error = "standard output: cannot write" + (e ? reason(e) : std::string());
    return false;
}

// A new folder of scratch files, "<where>/<prefix>XXXXXX": under $TMPDIR,
// else in memory (/dev/shm) where that can be written, else /tmp. The
// files a campaign's runs write and read back cost a disk far more than
// the runs. Empty, with `error`, where it cannot be made.
inline std::string scratch_folder(const std::string &prefix, std::string &error)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string where = tmp && *tmp ? tmp : ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = where + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(dir.data())) {
        error = dir + ": cannot create" + reason(errno);
        return {};
    }
    return dir;
}

} // namespace host_io

#endif

// File input and output of the host programs, with the reason of every
// failure (strerror) in its message, and messages kept to one line.
#ifndef HUMITRACE_TOOLS_HOST_IO_H
#define HUMITRACE_TOOLS_HOST_IO_H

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

#include "escape.h"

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

// A file a program reads or writes, named as its messages name it
// ("--bus-log run.log", "the GTKWave save file run.gtkw of --vcd run.vcd"),
// by its path or, for an input already open (standard input), its
// descriptor.
struct NamedFile {
    std::string name;
    std::string path;
    int fd = -1;
};

// The first output that is not safe to write, as a message; nullopt when
// each output has a file of its own. Checked before any output is opened,
// in this order: "-" or the file standard output already writes would mix
// two outputs in one (`stdout_fd`: the program's standard output, -1 when
// it writes elsewhere, as in a test); an input would be overwritten; two
// outputs would write one corrupt file. The same file is the same device
// and inode where it exists, the same normalised path where it does not.
// Character devices (/dev/null, a terminal) hold no contents to destroy,
// and are no collision with standard output or another output.
// `stdout_carries` says what standard output holds ("the trace").
inline std::optional<std::string> unsafe_output(const std::vector<NamedFile> &outputs,
                                                const std::vector<NamedFile> &inputs, int stdout_fd,
                                                const std::string &stdout_carries)
{
    struct Identity {
        bool exists = false, device = false;
        dev_t dev = 0;
        ino_t ino = 0;
        std::filesystem::path normal;
    };
    auto identify = [](const NamedFile &f) {
        Identity id;
        struct stat st {};
        if (f.fd >= 0 ? ::fstat(f.fd, &st) == 0 : ::stat(f.path.c_str(), &st) == 0) {
            id.exists = true;
            id.device = S_ISCHR(st.st_mode);
            id.dev = st.st_dev;
            id.ino = st.st_ino;
            return id;
        }
        if (f.fd >= 0)
            return id; // closed: nothing to collide with
        // Symbolic links and ".." resolved as far as the path exists.
        std::error_code ec;
        id.normal = std::filesystem::weakly_canonical(std::filesystem::absolute(f.path, ec), ec);
        if (ec)
            id.normal = std::filesystem::absolute(f.path, ec).lexically_normal();
        return id;
    };
    auto same = [](const Identity &a, const Identity &b) {
        if (a.exists != b.exists)
            return false;
        if (a.exists)
            return a.dev == b.dev && a.ino == b.ino && !(a.device && b.device);
        return !a.normal.empty() && a.normal == b.normal;
    };
    Identity out_fd;
    if (stdout_fd >= 0)
        out_fd = identify({"", "", stdout_fd});
    // Its names, whatever /dev holds on this system.
    auto names_stdout = [](const std::string &path) {
        std::string p = std::filesystem::path(path).lexically_normal().string();
        return p == "/dev/stdout" || p == "/dev/fd/1" || p == "/proc/self/fd/1";
    };
    std::vector<Identity> in, out;
    for (const NamedFile &f : inputs)
        in.push_back(identify(f));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].path == "-")
            return outputs[i].name + ": standard output already carries " + stdout_carries + "; give a file name";
        out.push_back(identify(outputs[i]));
        if (stdout_fd >= 0 && out_fd.exists &&
            (same(out[i], out_fd) || (names_stdout(outputs[i].path) && !out_fd.device)))
            return outputs[i].name + ": the same file as standard output, which carries " + stdout_carries +
                   "; give a file of its own";
        for (std::size_t k = 0; k < inputs.size(); ++k)
            if (same(out[i], in[k]))
                return outputs[i].name + ": the same file as the input " + inputs[k].name +
                       ", which it would overwrite";
        for (std::size_t k = 0; k < i; ++k)
            if (same(out[i], out[k]))
                return outputs[i].name + ": the same file as " + outputs[k].name +
                       "; give each output a file of its own";
    }
    return std::nullopt;
}

// An output file, opened (created or emptied) before the work that fills
// it, so that a bad path fails before anything else is done. `write`
// writes everything and closes; on failure a regular file left
// incomplete is removed.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool open(const std::string &path, std::string &error)
    {
        path_ = path;
        fd_ = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd_.is_open()) {
            error = path + ": cannot write" + reason(errno);
            return false;
        }
        struct stat st {};
        regular_ = ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
        return true;
    }
    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }
    // Takes an open descriptor of a regular file at `path`.
    void adopt(Fd fd, const std::string &path)
    {
        path_ = path;
        fd_ = std::move(fd);
        regular_ = true;
    }

    bool write(std::string_view text, std::string &error)
    {
        int e = put(text);
        int c = close();
        if (e == 0)
            e = c;
        if (e == 0)
            return true;
        discard();
        error = message(e);
        return false;
    }

    // For a file written a piece at a time: `put` writes all of `text`
    // and leaves the file open, `close` closes it; each gives 0 or the
    // errno of the failure.
    int put(std::string_view text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? errno : EIO;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }
    int close() { return fd_.close(); }
    // "PATH: cannot write (reason)".
    std::string message(int error) const { return path_ + ": cannot write" + reason(error); }

    // Removes the file, written or not, if it is a regular one that this
    // has emptied.
    void discard()
    {
        fd_.close();
        if (regular_)
            ::unlink(path_.c_str());
        regular_ = false;
    }

private:
    std::string path_;
    Fd fd_;
    bool regular_ = false;
};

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

inline bool write_file(const std::string &path, std::string_view text, std::string &error)
{
    OutputFile f;
    return f.open(path, error) && f.write(text, error);
}

// A report replaced whole or not at all: written into a temporary file
// beside it and renamed over it once complete, so that a program stopped
// at any point (a scheduler's cancel, a CI job's time-out) leaves the file
// as it was, never empty or cut. A path that names no regular file where
// it exists (/dev/null, a pipe) is written in place.
class ReplacedFile {
public:
    ReplacedFile() = default;
    ReplacedFile(const ReplacedFile &) = delete;
    ReplacedFile &operator=(const ReplacedFile &) = delete;
    ~ReplacedFile() { discard(); }

    // Checks that the file can be written, touching nothing: what the
    // program writes at its end then fails for no bad path.
    bool check(const std::string &path, std::string &error)
    {
        if (!stage(path, error))
            return false;
        discard();
        return true;
    }
    // Writes `text` into the temporary file (or in place); `commit` makes it
    // the file.
    bool write(const std::string &path, std::string_view text, std::string &error)
    {
        if (!stage(path, error))
            return false;
        int e = out_.put(text);
        if (e == 0 && !in_place_ && ::fsync(out_.fd()) != 0)
            e = errno;
        int c = out_.close();
        if (e == 0)
            e = c;
        if (e == 0)
            return true;
        error = path + ": cannot write" + reason(e);
        discard();
        return false;
    }
    bool commit(std::string &error)
    {
        if (in_place_ || temp_.empty())
            return true;
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            error = target_ + ": cannot write" + reason(errno);
            discard();
            return false;
        }
        temp_.clear();
        return true;
    }
    // Removes the temporary file, if one is left.
    void discard()
    {
        out_.close();
        if (!temp_.empty())
            ::unlink(temp_.c_str());
        temp_.clear();
    }

private:
    bool stage(const std::string &path, std::string &error)
    {
        discard();
        struct stat st {};
        in_place_ = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (in_place_ && S_ISDIR(st.st_mode)) {
            error = path + ": cannot write" + reason(EISDIR);
            return false;
        }
        if (in_place_) {
            return out_.open(path, error);
        }
        // A symbolic link keeps pointing where it did: its target is replaced.
        std::error_code ec;
        std::filesystem::path target = path;
        if (std::filesystem::is_symlink(target, ec))
            target = std::filesystem::weakly_canonical(target, ec);
        target_ = target.string();
        std::filesystem::path dir = target.parent_path();
        std::string temp = (dir.empty() ? std::string() : dir.string() + "/") + "." +
                           target.filename().string() + ".partial-XXXXXX";
        Fd fd(::mkstemp(temp.data()));
        if (!fd.is_open()) {
            error = path + ": cannot write" + reason(errno);
            return false;
        }
        temp_ = temp;
        // The mode a new file would get, or the one the file has.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd.get(), ::stat(target_.c_str(), &st) == 0 ? st.st_mode & 07777 : 0666 & ~mask);
        out_.adopt(std::move(fd), temp_);
        return true;
    }

    OutputFile out_;
    std::string temp_, target_;
    bool in_place_ = false;
};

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

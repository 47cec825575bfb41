// Output files written whole or not at all: an output opened before the
// work that fills it and removed if it is left incomplete, and a report
// replaced only once it is complete. Each failure's message names the
// file and its reason, as host_io.h's do.
#ifndef HUMITRACE_TOOLS_COMMON_HOST_IO_FILES_H
#define HUMITRACE_TOOLS_COMMON_HOST_IO_FILES_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/host_io.h"

namespace host_io {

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

} // namespace host_io

#endif

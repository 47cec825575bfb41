#include "tools/decode/decode_serial.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace decode {

namespace {

// Set by the handler, on whichever thread the signal finds: a lock-free
// atomic, as the sweep's stop flag is.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Catches SIGINT and SIGTERM for its lifetime, blocked except inside
// ppoll, so that an interrupt can never slip in between the check of the
// flag and the wait. ppoll delivers one only when it has to wait: with
// data ready it returns at once and the signal stays pending, so the loop
// also asks for pending ones.
class InterruptScope {
public:
    InterruptScope()
    {
        g_interrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, &caller_mask_);
    }
    ~InterruptScope()
    {
        // Unmask first, so that a pending interrupt still meets our handler.
        pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    // The mask to wait with: the caller's own.
    const sigset_t *wait_mask() const { return &caller_mask_; }

    // Whether an interrupt has come, delivered or still pending. A pending
    // one reaches the handler when the destructor unmasks it.
    bool interrupted() const
    {
        if (g_interrupted)
            return true;
        sigset_t pending;
        return ::sigpending(&pending) == 0 &&
               (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
    }

private:
    sigset_t caller_mask_{};
    struct sigaction old_int_ {}, old_term_ {};
};

} // namespace

int open_device(const std::string &path, std::string &error)
{
    // Only a character device (a serial line) is opened for writing too,
    // as serial ports expect. A FIFO or pipe is opened read-only: holding
    // its write end would keep it from ever reaching its end.
    struct stat st {};
    bool device = ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    int fd = -1;
    if (device)
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!device || (fd < 0 && (errno == EACCES || errno == EROFS)))
        fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        error = path + ": cannot open (" + std::strerror(e) + ")" + device_hint(path, e);
        return -1;
    }
    // Opened without blocking so that a missing carrier cannot hang us;
    // reads from here on block as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string device_hint(const std::string &path, int error)
{
    struct stat st {};
    if ((error == EACCES || error == EPERM) && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        const group *g = ::getgrgid(st.st_gid);
        std::string name = g ? g->gr_name : std::to_string(st.st_gid);
        return "; it belongs to the group " + name + ": add yourself (sudo usermod -aG " + name +
               " $USER) and log in again";
    }
    if (error != ENOENT || (path.rfind("/dev/", 0) != 0))
        return "";
    std::string found;
    for (const char *pattern : {"/dev/ttyACM*", "/dev/ttyUSB*", "/dev/serial/by-id/*"}) {
        glob_t g{};
        if (::glob(pattern, 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i)
                found += std::string(found.empty() ? "" : ", ") + g.gl_pathv[i];
        ::globfree(&g);
    }
    return found.empty() ? "; no serial device is there (/dev/ttyACM*, /dev/ttyUSB*, /dev/serial/by-id/*): "
                           "is the board plugged in?"
                         : "; the serial devices there are: " + found;
}

bool configure_serial(int fd, const std::string &path, std::string &error)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        error = path + ": not a serial device (" + std::strerror(errno) + ")";
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 ||
        ::tcsetattr(fd, TCSANOW, &t) != 0) {
        error = path + ": cannot set 115200 8N1 (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

End read_stream(int fd, const std::function<bool(std::string_view)> &chunk, std::string &error,
                const std::function<int()> &quiet_ms, const std::function<bool()> &on_quiet)
{
    InterruptScope scope;
    char buf[512];
    for (;;) {
        if (scope.interrupted())
            return End::interrupted;
        pollfd p{fd, POLLIN, 0};
        int ms = quiet_ms ? quiet_ms() : -1;
        timespec wait{ms / 1000, (ms % 1000) * 1'000'000L};
        int r = ::ppoll(&p, 1, ms >= 0 ? &wait : nullptr, scope.wait_mask());
        if (r < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + std::strerror(errno);
            return End::error;
        }
        if (r == 0) {
            if (on_quiet && !on_quiet())
                return End::enough;
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (!chunk(std::string_view(buf, static_cast<std::size_t>(n))))
                return End::enough;
            continue;
        }
        if (n == 0)
            return End::hangup;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        if (errno == EIO)
            return End::hangup; // the other end of the line is gone
        error = std::string("read: ") + std::strerror(errno);
        return End::error;
    }
}

} // namespace decode

#include "tools/sim/sim_serve.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "emu/core/engine_pool.h"
#include "tools/common/host_io.h"
#include "tools/sim/image_engine.h"
#include "tools/sim/sim_cli.h"
#include "tools/sim/sim_run.h"

namespace sim_cli {

namespace {

// A request is a command line, bounded as the kernel bounds one: so many
// arguments, each and all of them so long, and the paths of files.
constexpr std::size_t kMaxArgs = 4096;
constexpr std::size_t kMaxArgBytes = 128 * 1024;
constexpr std::size_t kMaxRequestBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxPath = 4096;

// A count of plain decimal digits, at most `most`.
bool parse_count(const std::string &text, std::size_t most, std::size_t &n)
{
    if (text.empty() || text.size() > 9)
        return false;
    n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n <= most;
}

class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    // False at the end of input or on a read error.
    bool byte(char &c)
    {
        if (at_ == held_.size()) {
            held_.resize(4096);
            ssize_t n;
            while ((n = ::read(fd_, held_.data(), held_.size())) < 0 && errno == EINTR) {
            }
            if (n <= 0)
                return false;
            held_.resize(static_cast<std::size_t>(n));
            at_ = 0;
        }
        c = held_[at_++];
        return true;
    }

    // A line of at most `most` bytes before its end; false past that.
    bool line(std::string &text, std::size_t most)
    {
        text.clear();
        for (char c; byte(c);) {
            if (c == '\n')
                return true;
            if (text.size() == most)
                return false;
            text.push_back(c);
        }
        return false;
    }

    bool number(std::size_t &n, std::size_t most)
    {
        std::string text;
        return line(text, 9) && parse_count(text, most, n);
    }

    bool bytes(std::string &text, std::size_t n)
    {
        text.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            if (!byte(text[i]))
                return false;
        char end = 0;
        return byte(end) && end == '\n';
    }

private:
    int fd_;
    std::vector<char> held_;
    std::size_t at_ = 0;
};

} // namespace

int serve_runs(int in_fd, int out_fd)
{
    // A run of an image this process ran before takes the engine of that
    // run, its code translated: the most of a short run's set-up spared.
    emu::EnginePool engines;
    EngineRunner images(&engines);
    Reader in(in_fd);
    for (;;) {
        std::string first;
        if (!in.line(first, 9))
            return first.empty() ? 0 : 2;
        std::size_t argc = 0;
        if (!parse_count(first, kMaxArgs, argc) || argc == 0)
            return 2;
        std::vector<std::string> args(argc);
        std::size_t total = 0;
        for (std::string &a : args) {
            std::size_t n = 0;
            if (!in.number(n, kMaxArgBytes) || (total += n) > kMaxRequestBytes || !in.bytes(a, n))
                return 2;
        }
        std::string out_path, err_path;
        if (!in.line(out_path, kMaxPath) || !in.line(err_path, kMaxPath))
            return 2;
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int status = 2;
        {
            // As a child of its own: nothing to read on standard input.
            std::istringstream no_input;
            std::ofstream out(out_path, std::ios::binary | std::ios::trunc), err(err_path, std::ios::binary | std::ios::trunc);
            if (out && err)
                status = sim_main(static_cast<int>(argc), argv.data(), no_input, out, err, &images);
        }
        if (!host_io::write_all(out_fd, std::to_string(status) + "\n"))
            return 2;
    }
}

} // namespace sim_cli

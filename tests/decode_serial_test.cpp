// humitrace-decode on a serial device: a pseudo-terminal pair stands in
// for the board's serial line. Every wait here is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "testing/child.h"
#include "testing/run.h"
#include "testing/signal_child.h"
#include "tests/decode_support.h"
#include "tools/decode/decode.h"
#include "tools/decode/decode_serial.h"

using namespace testing_support;
using decode_testing::Decoded;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// The board's end is the master; the decoder opens the slave by name. We
// keep a slave descriptor of our own, raw from the start, so that what we
// write before the decoder opens the device is not rewritten by the line
// discipline.
class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            return;
        name_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
        termios t{};
        if (slave_ < 0 || tcgetattr(slave_, &t) != 0)
            return;
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    ~Pty()
    {
        hang_up();
        if (slave_ >= 0)
            ::close(slave_);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0 && !name_.empty(); }
    const std::string &name() const { return name_; }
    int master() const { return master_; }

    bool send(const std::string &bytes)
    {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // The board goes away: the decoder's reads end.
    void hang_up()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1, slave_ = -1;
    std::string name_;
};

// The decoder's standard output, watched from the board's side.
class WatchedOutput : public std::streambuf {
public:
    // Waits, within the bound, for `n` records.
    bool wait_for_records(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return records_ >= n; });
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof()) {
            char ch = static_cast<char>(c);
            xsputn(&ch, 1);
        }
        return c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        records_ = static_cast<int>(std::count(text_.begin(), text_.end(), '\n'));
        changed_.notify_all();
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    int records_ = 0;
};

// Runs the decoder on its own thread while `board` plays the other end;
// if it has not finished within the bound, hangs up the line so that it
// must, and fails.
Decoded decode_on(Pty &pty, std::vector<std::string> args, const std::function<void(WatchedOutput &)> &board)
{
    WatchedOutput watched;
    auto result = std::async(std::launch::async, [&watched, args] {
        std::vector<const char *> argv{"humitrace-decode"};
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        std::istringstream in;
        std::ostream out(&watched);
        std::ostringstream err;
        int status = decode_main(static_cast<int>(argv.size()), argv.data(), in, out, err);
        return std::make_pair(status, err.str());
    });
    board(watched);
    if (result.wait_for(kBound) != std::future_status::ready) {
        pty.hang_up();
        ADD_FAILURE() << "the decoder did not finish within the bound";
    }
    auto [status, err] = result.get();
    Decoded d;
    d.status = status;
    d.err = err;
    d.out = watched.text();
    d.records = decode_testing::json_lines(d.out);
    return d;
}

} // namespace

// The firmware sends 115200 8N1 with no flow control: a line left at
// another rate, with two stop bits, RTS/CTS or XON/XOFF, or in cooked
// mode is set to that whatever it was.
TEST(DecodeSerial, TheLineIsSetTo115200EightNOneRawWithoutFlowControl)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int fd = ::open(pty.name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_cflag |= CSTOPB | CRTSCTS;
    t.c_iflag |= IXON | IXOFF | IXANY;
    t.c_lflag |= ICANON | ECHO;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

    std::string error;
    ASSERT_TRUE(decode::configure_serial(fd, pty.name(), error)) << error;
    termios got{};
    ASSERT_EQ(tcgetattr(fd, &got), 0);
    ::close(fd);
    EXPECT_EQ(cfgetispeed(&got), B115200);
    EXPECT_EQ(cfgetospeed(&got), B115200);
    EXPECT_EQ(got.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    const struct {
        const char *name;
        tcflag_t flags, bit;
        bool set;
    } bits[] = {
        {"PARENB", got.c_cflag, PARENB, false}, {"CSTOPB", got.c_cflag, CSTOPB, false},
        {"CRTSCTS", got.c_cflag, CRTSCTS, false}, {"IXON", got.c_iflag, IXON, false},
        {"IXOFF", got.c_iflag, IXOFF, false},   {"IXANY", got.c_iflag, IXANY, false},
        {"ICANON", got.c_lflag, ICANON, false}, {"ECHO", got.c_lflag, ECHO, false},
        {"CREAD", got.c_cflag, CREAD, true},    {"CLOCAL", got.c_cflag, CLOCAL, true},
    };
    for (const auto &b : bits)
        EXPECT_EQ((b.flags & b.bit) != 0, b.set) << b.name;
    EXPECT_EQ(got.c_cc[VMIN], 1);
    EXPECT_EQ(got.c_cc[VTIME], 0);
}

TEST(DecodeSerial, ReadsOneRunFromTheDeviceAndStops)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    std::string trace = data_file("default.trace");
    // Noise after a reset, the run, then the start of another that must
    // not be waited for.
    ASSERT_TRUE(pty.send(std::string("\xff\x00noise\n\r", 10) + trace + trace.substr(0, 200)));
    Decoded d = decode_on(pty, {pty.name()}, [](WatchedOutput &) {});
    EXPECT_EQ(d.status, 0) << d.err;
    ASSERT_EQ(d.records.size(), 1u) << d.out;
    EXPECT_EQ(d.records[0]["status"], "ok");
    EXPECT_EQ(d.records[0]["registers"]["0x10"], 27);
    EXPECT_DOUBLE_EQ(d.records[0]["humidity"].get<double>(), 45.667332);
}

TEST(DecodeSerial, FollowsRunsUntilTheOtherEndHangsUp)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    std::string trace = data_file("default.trace");
    Decoded d = decode_on(pty, {"--follow", "--timestamps", "--serial", pty.name()}, [&](WatchedOutput &out) {
        ASSERT_TRUE(pty.send(trace + "noise\n\r" + data_file("absent.trace")));
        EXPECT_TRUE(out.wait_for_records(2));
        pty.hang_up();
    });
    EXPECT_EQ(d.status, 1) << d.err; // the second run has no sensor
    ASSERT_EQ(d.records.size(), 2u) << d.out;
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const auto &r : d.records)
        EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(), iso)) << r["time"];
    EXPECT_EQ(d.records[0]["status"], "ok");
    EXPECT_EQ(d.records[1]["status"], "no_sensor");
    EXPECT_EQ(d.records[1]["registers"]["0x10"], 255);
}

// --timestamps: each run's `time` is the decoder's clock at its banner,
// UTC in ISO 8601 to the millisecond with every field zero-padded
// (YYYY-MM-DDTHH:MM:SS.mmmZ), in the JSON record and the CSV row. The
// clock is fixed at moments whose fields, the milliseconds above all, have
// fewer digits than their width.
TEST(DecodeSerial, TimestampsAreUtcToTheMillisecondEveryFieldPadded)
{
    struct Case {
        long long ms; // since 1970-01-01T00:00:00Z
        const char *time;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {1798113600007, "2026-12-24T12:00:00.007Z"},
        {1799035706042, "2027-01-04T04:08:26.042Z"},
        {2147483648100, "2038-01-19T03:14:08.100Z"},
    };
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const std::string trace = data_file("default.trace");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        const std::chrono::system_clock::time_point at{std::chrono::milliseconds(c.ms)};
        decode::Decoder::Options options;
        options.clock = [at] { return decode::utc_time(at); };
        std::vector<std::string> times, rows;
        decode::Decoder decoder(
            [&](const decode::Run &run) {
                times.push_back(decode::to_json(run)["time"].get<std::string>());
                rows.push_back(decode::csv_row(run, true));
            },
            options);
        decoder.feed(trace + trace);
        decoder.finish();
        ASSERT_EQ(times.size(), 2u);
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_TRUE(std::regex_match(times[i], iso)) << times[i];
            EXPECT_EQ(times[i], c.time);
            EXPECT_EQ(rows[i].substr(0, rows[i].find(",ok,")), std::to_string(i + 1) + "," + c.time);
        }
    }
}

// Without --follow one run is one record, even when its last line is wrong
// and only the line after it tells where it ends.
TEST(DecodeSerial, OneRunIsOneRecordWhateverComesAfterIt)
{
    const std::string trace = data_file("default.trace");
    const std::string lines = trace.substr(0, trace.find("fTemp")) + "fTemp valeu: 58.082001\n\r";
    struct Case {
        const char *name;
        std::string after;
    };
    const Case cases[] = {
        {"the next run", trace},
        {"a run that lost its banner", trace.substr(trace.find("l_config_0"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(pty.send(lines + c.after));
        Decoded d = decode_on(pty, {pty.name()}, [](WatchedOutput &) {});
        EXPECT_EQ(d.status, 1) << d.err;
        ASSERT_EQ(d.records.size(), 1u) << d.out;
        EXPECT_EQ(d.records[0]["problems"].size(), 1u);
        EXPECT_EQ(d.records[0]["problems"][0]["line"], 69);
    }
}

// From a board without --follow, a run whose line 69 came whole but wrong
// ends once the line has been quiet a moment: no later line will come to
// tell a wrong last line from an extra one. The board stays connected.
TEST(DecodeSerial, ACorruptedLastLineEndsTheRunOnceTheLineIsQuiet)
{
    const std::string trace = data_file("default.trace");
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.send(trace.substr(0, trace.find("fTemp")) + "fTemp valeu: 58.082001\n\r"));
    Decoded d = decode_on(pty, {pty.name()}, [](WatchedOutput &) {});
    EXPECT_EQ(d.status, 1) << d.err;
    ASSERT_EQ(d.records.size(), 1u) << d.out;
    ASSERT_EQ(d.records[0]["problems"].size(), 1u) << d.records[0]["problems"];
    EXPECT_EQ(d.records[0]["problems"][0]["line"], 69);
    EXPECT_EQ(d.records[0]["problems"][0]["kind"], "label");
    EXPECT_DOUBLE_EQ(d.records[0]["cTemp"].get<double>(), 14.49);
}

// The user resets the board in the middle of a run to get one good record:
// the cut run is reported, the next one is the record the decoder ends
// with, and the exit status says that a run broke.
TEST(DecodeSerial, AResetInMidRunGoesOnToTheNextRun)
{
    const std::string trace = data_file("default.trace");
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // 30 lines, the reset's noise, the whole run, and the start of another.
    const std::vector<std::string> lines = split_lines(trace);
    std::string cut;
    for (std::size_t i = 0; i < 30; ++i)
        cut += lines[i] + "\n\r";
    ASSERT_TRUE(pty.send(cut + "\xff\xfe" + trace + trace.substr(0, 100)));
    Decoded d = decode_on(pty, {pty.name()}, [](WatchedOutput &) {});
    EXPECT_EQ(d.status, 1) << d.err;
    ASSERT_EQ(d.records.size(), 2u) << d.out;
    EXPECT_EQ(d.records[0]["status"], "broken");
    ASSERT_EQ(d.records[0]["problems"].size(), 1u);
    EXPECT_EQ(d.records[0]["problems"][0]["kind"], "truncated");
    EXPECT_EQ(d.records[0]["problems"][0]["line"], 31);
    EXPECT_EQ(d.records[1]["status"], "ok");
    EXPECT_EQ(d.records[1]["run"], 2);
    EXPECT_NE(d.err.find("run 1, line 31: the run ends after line 30 of 69 (a new run begins"), std::string::npos)
        << d.err;
}

// --echo on a terminal: each line as it arrives, a broken one marked in
// place with its problem, the verdict after the run's last line; the
// records still go to standard output.
TEST(DecodeSerial, EchoShowsTheLinesOnATerminalWithTheirMarksAndTheVerdict)
{
    std::string trace = data_file("default.trace");
    trace.replace(trace.find("test3 value: 100004"), 19, "test3 value: 100005");
    Pty board, screen;
    ASSERT_TRUE(board.ok() && screen.ok());
    const std::string out_path = ::testing::TempDir() + "echo." + std::to_string(::getpid()) + ".out";
    ASSERT_TRUE(board.send(trace));
    pid_t pid = start_in_child(20, [&] {
        int tty = ::open(screen.name().c_str(), O_RDWR | O_NOCTTY);
        if (tty < 0 || ::dup2(tty, STDERR_FILENO) < 0)
            return 100;
        std::ofstream out(out_path);
        std::istringstream in;
        const char *argv[] = {"humitrace-decode", "--echo", board.name().c_str()};
        int status = decode_main(3, argv, in, out, std::cerr);
        out.close();
        return status;
    });
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    child_process::wait_bounded(pid, -1, wstatus); // bounded by the child's alarm
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the decoder did not end";
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    // What the terminal got: its master side, read until nothing is left.
    std::string shown;
    char buf[4096];
    for (;;) {
        pollfd p{screen.master(), POLLIN, 0};
        if (::poll(&p, 1, 200) != 1)
            break;
        ssize_t n = ::read(screen.master(), buf, sizeof buf);
        if (n <= 0)
            break;
        shown.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    for (std::size_t from = 0, at; (at = shown.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(shown.substr(from, at - from));
    ASSERT_EQ(lines.size(), 70u) << shown; // 69 lines and the verdict, the problem not said again
    for (std::string &l : lines)
        if (!l.empty() && l.back() == '\r')
            l.pop_back(); // the terminal's own line end
    EXPECT_EQ(lines[0], "  1  start of i2c ");
    EXPECT_EQ(lines[1], "  2  l_config_0 value:27");
    // test3 = test * test1 = 46 * 2174 = 100004
    EXPECT_EQ(lines[55], "\x1b[31m 56  test3 value: 100005   <- \"test3 value: \" shows 100005, the register bytes "
                         "give 100004\x1b[0m");
    EXPECT_EQ(lines[68], " 69  fTemp value: 58.082001");
    EXPECT_EQ(lines[69], "\x1b[1;31mrun 1: broken (1 problem)\x1b[0m");
    auto records = decode_testing::json_lines(read_file(out_path));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["problems"][0]["line"], 56);
}

// Without a terminal the same, in plain text.
TEST(DecodeSerial, EchoWithoutATerminalIsPlainText)
{
    std::string trace = data_file("default.trace");
    trace.replace(trace.find("test3 value: 100004"), 19, "test3 value: 100005");
    auto d = decode_testing::decode("noise\n\r" + trace, {"--echo", "-"});
    EXPECT_EQ(d.status, 1);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.err.find('\x1b'), std::string::npos);
    const std::string head = "  -  noise\n  1  start of i2c \n";
    EXPECT_EQ(d.err.substr(0, head.size()), head);
    EXPECT_NE(d.err.find(" 56  test3 value: 100005   <- \"test3 value: \" shows 100005, the register bytes give "
                         "100004\n 57  test4 value: 16\n"),
              std::string::npos)
        << d.err;
    const std::string tail = " 69  fTemp value: 58.082001\nrun 1: broken (1 problem)\n";
    ASSERT_GE(d.err.size(), tail.size());
    EXPECT_EQ(d.err.substr(d.err.size() - tail.size()), tail);
}

// --echo marks a broken line with the problems the record gives it, two
// joined by "; " (here a line lost before it and its own value), and does
// not say them again after the verdict.
TEST(DecodeSerial, EchoMarksABrokenLineWithEachOfItsProblems)
{
    using Edits = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *name;
        Edits edits;
        std::vector<std::string> kinds; // the run's problems, the line's
    } cases[] = {
        {"not a number", {{"test3 value: 100004", "test3 value: 10x004"}}, {"value"}},
        {"a wrong label", {{"test3 value: 100004", "tset3 value: 100004"}}, {"label"}},
        {"not what the registers give", {{"test3 value: 100004", "test3 value: 100005"}}, {"mismatch"}},
        {"the line before lost, and not what the registers give",
         {{"test2 value: 6000\n\r", ""}, {"test3 value: 100004", "test3 value: 100005"}},
         {"missing", "mismatch"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace = data_file("default.trace");
        for (const auto &[from, to] : c.edits)
            trace.replace(trace.find(from), from.size(), to);
        auto d = decode_testing::decode(trace, {"--echo", "-"});
        EXPECT_EQ(d.status, 1);
        ASSERT_EQ(d.records.size(), 1u);
        const auto &problems = d.records[0]["problems"];
        ASSERT_EQ(problems.size(), c.kinds.size()) << problems;
        std::string want;
        for (std::size_t i = 0; i < problems.size(); ++i) {
            EXPECT_EQ(problems[i]["kind"], c.kinds[i]);
            want += (i ? "; " : "") + problems[i]["message"].get<std::string>();
        }
        // The damaged line is the one at position 56.
        const std::string at = "\n 56  ";
        std::size_t from = d.err.find(at);
        ASSERT_NE(from, std::string::npos) << d.err;
        std::string echoed = d.err.substr(from + 1, d.err.find('\n', from + 1) - from - 1);
        std::size_t mark = echoed.find("   <- ");
        EXPECT_EQ(mark == std::string::npos ? "" : echoed.substr(mark + 6), want) << echoed;
        EXPECT_EQ(d.err.find("humitrace-decode: run 1, line"), std::string::npos) << d.err;
    }
}

// The decoder's echo lines: each line with the run and the position it
// took; a line that takes none (noise before and between runs, a stamp
// with no line after it) has run 0 and position 0.
TEST(DecodeSerial, EchoLinesCarryTheirRunAndPositionAndZeroOutsideARun)
{
    const std::string trace = data_file("default.trace"), stamp = "[2026-12-24T12:00:00.000] ";
    std::vector<std::string> lines = split_lines(trace);
    ASSERT_EQ(lines.size(), 69u);
    std::string stamped;
    std::vector<std::pair<int, int>> want{{0, 0}}; // run, position
    for (int k = 1; k <= 69; ++k) {
        stamped += stamp + lines[static_cast<std::size_t>(k - 1)] + "\n\r";
        want.push_back({1, k});
        if (k == 56) {
            stamped += stamp + "\n\r";
            want.push_back({0, 0});
        }
    }
    want.push_back({0, 0});
    for (int k = 1; k <= 69; ++k)
        want.push_back({2, k});

    std::vector<std::pair<int, int>> got;
    decode::Decoder::Options options;
    options.echo = [&got](const decode::EchoLine &e) {
        got.push_back({e.run, e.position});
        EXPECT_EQ(e.mark, "") << e.text;
        EXPECT_FALSE(e.remark) << e.text;
    };
    int runs = 0;
    decode::Decoder decoder([&runs](const decode::Run &run) { runs += std::string(decode::status_of(run)) == "ok"; },
                            options);
    decoder.feed("noise\n\r" + stamped + "between\n\r" + trace);
    decoder.finish();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(got, want);
}

// A capture in UTF-16 is read as UTF-8, which the echo shows byte by byte:
// one, two and three bytes at the edges of each length, and a surrogate
// half that stands alone as U+FFFD, the replacement character.
TEST(DecodeSerial, EchoOfUtf16ShowsEachCharacterAsItsUtf8)
{
    const std::string trace = data_file("default.trace");
    struct Case {
        unsigned code;
        const char *shown;
    } cases[] = {
        {0x007E, "~"},           {0x07FF, "\\xdf\\xbf"},         {0x0800, "\\xe0\\xa0\\x80"},
        {0xD7FF, "\\xed\\x9f\\xbf"}, {0xD800, "\\xef\\xbf\\xbd"}, {0xDFFF, "\\xef\\xbf\\xbd"},
        {0xE000, "\\xee\\x80\\x80"}, {0xFFFF, "\\xef\\xbf\\xbf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::string utf16le = "\xff\xfe";
        auto put = [&utf16le](unsigned unit) {
            utf16le += static_cast<char>(unit & 0xFF);
            utf16le += static_cast<char>(unit >> 8);
        };
        for (char ch : std::string("noise"))
            put(static_cast<unsigned char>(ch));
        put(c.code);
        for (char ch : "\n\r" + trace)
            put(static_cast<unsigned char>(ch));
        auto d = decode_testing::decode(utf16le, {"--echo", "-"});
        const std::string head = "  -  noise" + std::string(c.shown) + "\n  1  start of i2c \n";
        EXPECT_EQ(d.err.substr(0, head.size()), head);
    }
}

// The board's line is an input too: the dump is not sent down it.
TEST(DecodeSerial, RegistersOutThatIsTheDeviceIsRefused)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.send(data_file("default.trace")));
    Decoded d = decode_on(pty, {"--serial", pty.name(), "--registers-out", pty.name()}, [](WatchedOutput &) {});
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "humitrace-decode: --registers-out " + pty.name() + ": the same file as the input " +
                         pty.name() + ", which it would overwrite\n");
}

namespace {

struct StreamResult {
    bool exited = false; // and not ended by the alarm
    int status = -1;
    std::string out, err;
};

// humitrace-decode INPUT in a child process, while `feed` plays the
// writer here. The child has an alarm: a decoder that would wait for ever
// is ended by it, and the test fails instead of hanging.
StreamResult decode_in_child(const std::string &input, int close_in_child, const std::function<void()> &feed)
{
    // Named by this process: tests run side by side in one temporary folder.
    const std::string stem = ::testing::TempDir() + "child." + std::to_string(::getpid());
    const std::string out_path = stem + ".out", err_path = stem + ".err";
    pid_t pid = start_in_child(10, [&] {
        if (close_in_child >= 0)
            ::close(close_in_child);
        std::ofstream out(out_path), err(err_path);
        std::istringstream in;
        const char *argv[] = {"humitrace-decode", "--format", "csv", input.c_str()};
        int status = decode_main(4, argv, in, out, err);
        out.close();
        err.close();
        return status;
    });
    StreamResult r;
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    feed();
    int wstatus = 0;
    child_process::wait_bounded(pid, -1, wstatus); // bounded by the child's alarm
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

bool write_all(int fd, const std::string &bytes)
{
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The record of the default run read from `source`.
std::string csv_of(const std::string &source)
{
    return "run,status,humidity,cTemp,fTemp,hum,temp,source,problem\n1,ok,45.667332,14.490000,58.082001,4174,114," +
           source + ",\n";
}

} // namespace

// A FIFO and a pipe end when their writer closes them: the decoder holds
// only the read end.
TEST(DecodeStream, AFifoEndsWhenItsWriterCloses)
{
    const std::string fifo = ::testing::TempDir() + "decode.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    StreamResult r = decode_in_child(fifo, -1, [&] {
        // Open as the writer once the decoder reads it (ENXIO until then).
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(fd, 0) << "the decoder never opened the FIFO";
        EXPECT_TRUE(write_all(fd, data_file("default.trace")));
        ::close(fd);
    });
    ::unlink(fifo.c_str());
    ASSERT_TRUE(r.exited) << "the decoder did not end with its writer";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, csv_of(fifo));
}

TEST(DecodeStream, APipeEndsWhenItsWriterCloses)
{
    // As the shell's <(humitrace-sim) hands it over: /dev/fd/N.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string name = "/dev/fd/" + std::to_string(fds[0]);
    StreamResult r = decode_in_child(name, fds[1], [&] {
        ::close(fds[0]);
        EXPECT_TRUE(write_all(fds[1], data_file("default.trace")));
        ::close(fds[1]);
    });
    ASSERT_TRUE(r.exited) << "the decoder did not end with its writer";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, csv_of(name));
}

namespace {

using testing_support::catches;
using testing_support::SlowOutput;

// The board's end written as fast as the line takes it, until stopped.
class Flood {
public:
    Flood(int master, std::string bytes) : master_(master), bytes_(std::move(bytes)) {}
    ~Flood() { stop(); }
    void start()
    {
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        writer_ = testing_support::flood(master_, bytes_, running_);
    }
    void stop()
    {
        running_ = false;
        if (writer_.joinable())
            writer_.join();
    }

private:
    int master_;
    std::string bytes_;
    std::atomic<bool> running_{true};
    std::thread writer_;
};

} // namespace

// Ctrl-C ends the decoder however much input is waiting: /dev/zero, and a
// line that a board floods faster than the decoder's output goes. It ends
// as an interrupt always has: the run it was in the middle of comes out,
// cut short, and the exit status says so. (The bench humitrace-decode-bench
// times it.)
TEST(DecodeInterrupt, EndsPromptlyWhileItsInputNeverRunsDry)
{
    struct Case {
        const char *name;
        bool pty;
        int sig;
    };
    const Case cases[] = {
        {"SIGINT, /dev/zero", false, SIGINT},
        {"SIGTERM, /dev/zero", false, SIGTERM},
        {"SIGINT, a flooded pty", true, SIGINT},
        {"SIGTERM, a flooded pty", true, SIGTERM},
    };
    // Runs cut short by the next banner: whenever the signal comes, a run
    // is under way.
    const std::vector<std::string> lines = split_lines(data_file("default.trace"));
    std::string cut;
    for (std::size_t i = 0; i < 30; ++i)
        cut += lines[i] + "\n\r";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        const std::string stem = ::testing::TempDir() + "interrupt." + std::to_string(::getpid());
        const std::string out_path = stem + ".out", err_path = stem + ".err";
        const std::string input = c.pty ? pty.name() : "/dev/zero";
        pid_t pid = start_in_child(10, [&] {
            // As a shell starts it: default dispositions, nothing blocked.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            SlowOutput slow(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            std::ostream out(&slow);
            std::ofstream err(err_path);
            std::istringstream in;
            std::vector<const char *> argv{"humitrace-decode"};
            if (c.pty)
                argv.push_back("--follow");
            argv.push_back(input.c_str());
            int status = decode_main(static_cast<int>(argv.size()), argv.data(), in, out, err);
            err.close();
            return status;
        });
        ASSERT_GT(pid, 0) << std::strerror(errno);
        Flood flood(pty.master(), cut);
        if (c.pty)
            flood.start();
        for (int i = 0; i < 5000 && !catches(pid, c.sig); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(catches(pid, c.sig));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the line fills up
        auto sent = std::chrono::steady_clock::now();
        ::kill(pid, c.sig);
        int wstatus = 0;
        // A decoder that does not stop is killed.
        bool ended = child_process::wait_bounded(pid, 1000, wstatus);
        auto took = std::chrono::steady_clock::now() - sent;
        flood.stop();
        if (!ended || !WIFEXITED(wstatus)) {
            ADD_FAILURE() << (ended ? "ended by signal " + std::to_string(WTERMSIG(wstatus))
                                    : std::string("still running 1 s after the signal"));
            continue;
        }
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(WEXITSTATUS(wstatus), 1);
        const std::string err = read_file(err_path);
        if (!c.pty) {
            // Nothing but NUL bytes, as a line held low reads at any rate.
            EXPECT_TRUE(std::regex_match(err, std::regex("humitrace-decode: /dev/zero: no run found, and ([0-9]+) of "
                                                         "\\1 bytes are not text: captured at the wrong rate\\? "
                                                         "the firmware sends 115200 8N1\n")))
                << err;
            continue;
        }
        auto records = decode_testing::json_lines(read_file(out_path));
        ASSERT_GE(records.size(), 2u);
        // Every run before was cut by the next banner; the last by the
        // signal. (A line the signal cut that reads as whole is taken, as
        // at the end of any input, and may add a mismatch.)
        auto cut_by = [](const nlohmann::json &record, const std::string &why) {
            for (const nlohmann::json &p : record["problems"])
                if (p["kind"] == "truncated" && p["message"].get<std::string>().find(why) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(cut_by(records.back(), "(interrupted")) << records.back()["problems"];
        EXPECT_TRUE(cut_by(records[records.size() - 2], "(a new run begins"));
        EXPECT_NE(err.find("(interrupted"), std::string::npos) << err;
    }
}

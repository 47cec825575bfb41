// The humitrace-decode program: its formats, inputs and errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/run.h"
#include "tests/decode_support.h"

using namespace testing_support;
using decode_testing::decode;

// These tests run the decoder on small inputs and compare its exit status, standard output and
// standard error with exact expectations. Most call decode(), which takes the standard input as a
// string and hands back what the program wrote. Where the real standard output or descriptor 0
// matters, run_in_child calls decode_main in a child process instead. The statuses form one scale:
// 0 for good runs, 1 for a finding in the trace, 2 for a usage, input or output error. Files are
// made under the test's temporary folder, and tests that loop over cases put them back before each
// round.
TEST(DecodeCli, CsvHasAHeaderAndOneRowPerRun)
{
    std::string trace = data_file("default.trace");
    std::string cut = trace.substr(0, trace.find("h_l value"));
    std::string path = temp_file("two.trace", trace + cut + data_file("absent.trace"));
    auto d = decode("", {"--format=csv", path}, false);
    EXPECT_EQ(d.status, 1);
    // A broken run leaves its value columns empty, while a run without a sensor prints nan, -1 and
    // 65535 and has no problem text. Quotes inside the problem field are doubled, as CSV needs.
    EXPECT_EQ(d.out, "run,status,humidity,cTemp,fTemp,hum,temp,source,problem\n"
                     "1,ok,45.667332,14.490000,58.082001,4174,114," + path + ",\n"
                     "2,broken,,,,,," + path + ",\"line 47: the run ends after line 46 of 69 (a new run begins at "
                     "input line 116); expected \"\"h_l value:\"\" and a value\"\n"
                     "3,no_sensor,nan,nan,nan,-1,65535," + path + ",\n");
}

// A row's problem is the run's first by line, whenever it was found: a
// mismatch shows only once the run has ended, after the later lines'.
TEST(DecodeCli, CsvNamesTheFirstProblemByLine)
{
    std::vector<std::string> golden = split_lines(data_file("default.trace"));
    auto with = [&golden](std::initializer_list<std::pair<int, const char *>> lines) {
        std::vector<std::string> l = golden;
        for (auto [n, text] : lines)
            l[static_cast<std::size_t>(n - 1)] = text;
        std::string s;
        for (const std::string &t : l)
            s += t + "\n\r";
        return s;
    };
    const std::string h0 = "line 9: \"\"H0 value:\"\" shows 30, the register bytes give 29";
    const std::string t1 = "line 24: expected \"\"T1 value:\"\" and a value, got \"\"T1 valeu:24\"\"";
    const struct {
        const char *name;
        std::string input, problem;
    } cases[] = {
        {"a mismatch before a wrong label", with({{9, "H0 value:30"}, {24, "T1 valeu:24"}}), h0},
        {"a wrong label before a mismatch", with({{24, "T1 valeu:24"}, {56, "test3 value: 100014"}}), t1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode(c.input, {"--format=csv", "--no-header", "-"}, false);
        EXPECT_EQ(d.status, 1);
        std::string row = d.out.substr(0, d.out.find('\n'));
        std::string want = ",\"" + c.problem + "\"";
        ASSERT_GE(row.size(), want.size()) << row;
        EXPECT_EQ(row.substr(row.size() - want.size()), want) << row;
    }
}

TEST(DecodeCli, RegistersOutKeepsTheLatestRunThatReachedItsEnd)
{
    // A finding (exit 1) still writes its records, from a stream and from
    // a file alike.
    const std::string trace = data_file("default.trace"), absent = data_file("absent.trace");
    const std::string dry = run_trace(image_with({{0x28, 0x00}, {0x29, 0x10}})); // another reading
    struct Case {
        const char *name;
        std::string input;
        std::size_t runs;
        int status;
        std::string replays; // the trace the dump's registers give
    };
    const Case cases[] = {
        {"a run cut short after one that ended", trace + absent.substr(0, absent.size() / 2), 2, 1, trace},
        {"two runs that ended: the second", trace + dry, 2, 0, dry},
        {"a cut run between two that ended", trace + absent.substr(0, absent.size() / 2) + dry, 3, 1, dry},
    };
    std::string dump = ::testing::TempDir() + "latest.i2cdump";
    for (const Case &c : cases) {
        std::string file = temp_file("latest.trace", c.input);
        for (const std::string &from : {std::string("-"), file}) {
            SCOPED_TRACE(std::string(c.name) + ", from " + from);
            std::remove(dump.c_str());
            auto d = decode(c.input, {from, "--registers-out", dump});
            EXPECT_EQ(d.status, c.status) << d.err;
            ASSERT_EQ(d.records.size(), c.runs);

            std::ifstream in(dump);
            sim::RegisterImage image;
            std::string error;
            ASSERT_TRUE(sim::read_i2cdump(in, dump, image, error)) << error;
            EXPECT_EQ(run_trace(image), c.replays);
        }
    }
}

TEST(DecodeCli, AFailedWriteExitsTwo)
{
    std::string trace = temp_file("write.trace", data_file("default.trace"));
    // A file's records wait until --registers-out is written: nothing on
    // standard output.
    auto d = decode("", {"--registers-out", "/dev/full", trace}, false);
    // /dev/full opens normally and fails each write with ENOSPC, so this is a failure to write,
    // not to open.
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "humitrace-decode: --registers-out /dev/full: cannot write (No space left on device)\n");
    // A stream has written its record by then, and stops there.
    d = decode(data_file("default.trace") + data_file("default.trace"), {"-", "--registers-out", "/dev/full"});
    EXPECT_EQ(d.status, 2);
    // Two whole runs went in; a single record shows that decoding stopped at the first failed
    // dump.
    EXPECT_EQ(d.records.size(), 1u);
    EXPECT_NE(d.err.find("/dev/full: cannot write (No space left on device)"), std::string::npos) << d.err;

    // Standard output on a full disk, as the program has it (std::cout),
    // from a file and from a stream.
    for (const std::string &from : {trace, std::string("-")}) {
        // The child's standard output is /dev/full, so the failure passes through std::cout
        // itself. Messages go to the separate err stream and stay readable.
        ChildResult child = run_in_child("/dev/full", [&from](std::ostream &err) {
            const char *argv[] = {"humitrace-decode", from.c_str()};
            std::istringstream in(data_file("default.trace"));
            return decode_main(2, argv, in, std::cout, err);
        });
        ASSERT_TRUE(child.exited) << from;
        EXPECT_EQ(child.status, 2) << from;
        EXPECT_EQ(child.err, "humitrace-decode: standard output: cannot write (No space left on device)\n");
    }
}

// A failed write leaves no register file, as humitrace-sim leaves none of
// its outputs: neither the one a file's run wrote before its records nor
// an older one that a stream had not replaced yet. Only a regular file
// goes.
TEST(DecodeCli, AFailedWriteRemovesTheRegisterFile)
{
    const std::string trace = temp_file("full.trace", data_file("default.trace"));
    const std::string dump = ::testing::TempDir() + "full.i2cdump";
    const std::string fifo = ::testing::TempDir() + "full.fifo";
    struct Case {
        const char *name;
        std::string from, out;
        bool older; // a file of that name is there before
        bool stays; // and is there after
    };
    const Case cases[] = {
        {"a file, no dump before", trace, dump, false, false},
        {"a file, over an older dump", trace, dump, true, false},
        {"a stream, no dump before", "-", dump, false, false},
        {"a stream, over an older dump", "-", dump, true, false},
        {"a stream, --registers-out a FIFO", "-", fifo, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dump.c_str());
        ::unlink(fifo.c_str());
        // The FIFO is made anew each round, even where the case does not use it. The unlink comes
        // first because mkfifo fails on a name that exists.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // temp_file writes to the same path as `dump`, so this plants the older file after the
        // removal above.
        if (c.older)
            temp_file("full.i2cdump", "older\n");
        ChildResult child = run_in_child("/dev/full", [&c](std::ostream &err) {
            const char *argv[] = {"humitrace-decode", "--registers-out", c.out.c_str(), c.from.c_str()};
            std::istringstream in(data_file("default.trace"));
            return decode_main(4, argv, in, std::cout, err);
        });
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(child.status, 2);
        EXPECT_EQ(child.err, "humitrace-decode: standard output: cannot write (No space left on device)\n");
        // Only the FIFO case expects the name to remain; a regular dump must be gone whether it
        // was new or older.
        EXPECT_EQ(::access(c.out.c_str(), F_OK) == 0, c.stays);
        // With the FIFO as the target, no regular dump may appear beside it.
        if (c.out != dump) {
            EXPECT_NE(::access(dump.c_str(), F_OK), 0);
        }
    }
    ::unlink(fifo.c_str());
}

// --registers-out may not name a file the trace is read from, by any name:
// exit status 2 before anything is read or written, and the trace intact.
// In a child, since a FIFO would wait for its writer if the check missed.
TEST(DecodeCli, RegistersOutThatIsTheInputIsRefused)
{
    const std::string trace = data_file("default.trace");
    const std::string dir = ::testing::TempDir();
    const std::string file = temp_file("own.trace", trace);
    const std::string hard = dir + "own.hard.trace", soft = dir + "own.soft.trace", fifo = dir + "own.fifo";
    const std::string out = dir + "own.out";
    // link, symlink and mkfifo all fail on an existing name, so leftovers of an earlier run go
    // first.
    for (const std::string &path : {hard, soft, fifo})
        ::unlink(path.c_str());
    ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), soft.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string registers_out, input;
        bool on_stdin = false; // INPUT is -, the program's standard input this file
    };
    const Case cases[] = {
        {"the same name", file, file},
        {"another path", dir + "./own.trace", file},
        {"a hard link", hard, file},
        {"a symbolic link", soft, file},
        {"the input through a symbolic link", file, soft},
        {"a FIFO", fifo, fifo},
        {"standard input, as the shell's - < FILE", file, "-", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_file("own.trace", trace); // the same inode, whole again
        ChildResult child = run_in_child(out, [&c, &file](std::ostream &err) {
            std::istringstream none;
            // The check needs a real file behind descriptor 0, because a C++ stream does not tell
            // which file it reads. Status 100 keeps a failed setup apart from the expected 2.
            if (c.on_stdin) {
                int fd = ::open(file.c_str(), O_RDONLY);
                if (fd < 0 || ::dup2(fd, 0) < 0)
                    return 100;
            }
            const char *argv[] = {"humitrace-decode", "--registers-out", c.registers_out.c_str(), c.input.c_str()};
            return decode_main(4, argv, c.on_stdin ? std::cin : none, std::cout, err);
        });
        ASSERT_TRUE(child.exited) << "ended by its alarm";
        EXPECT_EQ(child.status, 2);
        EXPECT_EQ(read_file(out), "");
        EXPECT_EQ(child.err, "humitrace-decode: --registers-out " + c.registers_out + ": the same file as " +
                                 (c.on_stdin ? "standard input" : "the input " + c.input) +
                                 ", which it would overwrite\n");
        // Opening the output with truncation would already have emptied the trace, so intact
        // content shows that the refusal came first.
        EXPECT_EQ(read_file(file), trace);
    }
    // Another file with the same bytes is not the input, nor is a program's
    // standard input that is no file.
    const std::string copy = temp_file("own.copy.trace", trace);
    // The copy has equal content but its own inode: files are compared by identity, not by bytes.
    auto d = decode("", {"--registers-out", copy, file}, false);
    EXPECT_EQ(d.status, 0) << d.err;
    // Here the input is a string in memory, so naming the trace file is allowed and overwrites it.
    // This has to come after the loop's checks.
    d = decode(trace, {"--registers-out", file, "-"}, false);
    EXPECT_EQ(d.status, 0) << d.err;
    for (const std::string &path : {hard, soft, fifo})
        ::unlink(path.c_str());
}

TEST(DecodeCli, VersionGoesToStandardOutput)
{
    auto d = decode("", {"--version"}, false);
    EXPECT_EQ(d.status, 0);
    // regex_match must cover the whole output, so a second line fails. At least two numbers are
    // needed: 1.2 and 1.2.3 match, 1 does not.
    EXPECT_TRUE(std::regex_match(d.out, std::regex("humitrace-decode [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << d.out;
    EXPECT_EQ(d.err, "");
}

TEST(DecodeCli, NoRunInTheInputIsAFault)
{
    auto d = decode("l_reg_0_28 value:78\n\rnoise\n\r");
    // A lone labelled line and noise make no run. The input was readable, so this is a finding
    // with status 1, not an input error with status 2.
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "");
    EXPECT_NE(d.err.find("no run found"), std::string::npos) << d.err;
}

TEST(DecodeCli, HelpGoesToStandardOutput)
{
    auto d = decode("", {"--help"}, false);
    EXPECT_EQ(d.status, 0);
    for (const char *option : {"--serial", "--follow", "--timestamps", "--format", "--registers-out"})
        EXPECT_NE(d.out.find(option), std::string::npos) << option;
}

TEST(DecodeCli, UsageAndInputErrorsExitTwoWithOneLineAndNoOutput)
{
    std::string trace = temp_file("good.trace", data_file("default.trace"));
    struct Bad {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case pairs arguments with a piece of the message they must cause. Apart from the
    // deliberately bad paths, the trace is a good one, so the arguments alone are at fault.
    const Bad cases[] = {
        {{"--bogus", "-"}, "--bogus"},
        {{}, "no input"},
        {{trace, "--serial", trace}, "not both"},
        {{"/nonexistent/run.trace"}, "/nonexistent/run.trace: cannot open (No such file or directory)"},
        {{::testing::TempDir()}, "cannot read (Is a directory)"},
        {{"--format", "xml", trace}, "--format"},
        {{"--follow", trace}, "--follow"},
        {{"--follow", "-"}, "--follow"},
        {{"--serial", trace}, "not a serial device"},
        {{"--serial", "/nonexistent/tty"}, "/nonexistent/tty: cannot open"},
        {{"--registers-out", "/nonexistent/dir/regs.txt", trace},
         "/nonexistent/dir/regs.txt: cannot write (No such file or directory)"},
        {{"--registers-out", ::testing::TempDir(), trace}, "cannot write (Is a directory)"},
        {{"--registers-out", "-", trace}, "--registers-out -: standard output already carries the records"},
        {{"--serial", "-"}, "--serial -: standard input is not opened as a serial device"},
        {{"--timestamps", trace}, "--timestamps stamps runs as they arrive"},
        {{"--format", "x\ny", trace}, "x\\ny"}, // escaped: one line
    };
    for (const Bad &b : cases) {
        // args[0] does not exist in the case without arguments, hence the stand-by label.
        std::string what = b.args.empty() ? "(no arguments)" : b.args[0];
        // Standard input holds a good trace in every case, so those that name - cannot fail for
        // want of input.
        auto d = decode(data_file("default.trace"), b.args, false);
        EXPECT_EQ(d.status, 2) << what;
        EXPECT_EQ(d.out, "") << what;
        EXPECT_NE(d.err.find(b.says), std::string::npos) << what << " got: " << d.err;
        // The first newline must also be the last character. Empty text would satisfy this too,
        // since npos equals size() - 1 for size 0, but the search above already fails on it.
        EXPECT_EQ(d.err.find('\n'), d.err.size() - 1) << "one line: " << d.err;
    }
}

// --registers-out on the file standard output writes (`> d.txt`) would mix
// the registers into the records: refused, the trace intact, nothing in
// the file. In a child, whose standard output is the file.
TEST(DecodeCli, RegistersOutThatIsStandardOutputIsRefused)
{
    const std::string trace = data_file("default.trace");
    const std::string input = temp_file("stdout-input.trace", trace);
    const std::string out = ::testing::TempDir() + "stdout-" + std::to_string(::getpid()) + ".txt";
    for (const std::string &registers_out : {out, std::string("/dev/stdout")}) {
        SCOPED_TRACE(registers_out);
        ChildResult child = run_in_child(out, [&](std::ostream &err) {
            std::istringstream none;
            const char *argv[] = {"humitrace-decode", "--registers-out", registers_out.c_str(), input.c_str()};
            return decode_main(4, argv, none, std::cout, err);
        });
        ASSERT_TRUE(child.exited) << "ended by its alarm";
        EXPECT_EQ(child.status, 2);
        EXPECT_EQ(child.err, "humitrace-decode: --registers-out " + registers_out +
                                 ": the same file as standard output, which carries the records; give a file of "
                                 "its own\n");
        EXPECT_EQ(read_file(out), "");
        EXPECT_EQ(read_file(input), trace);
    }
    ::unlink(out.c_str());
}

// The humitrace-decode program: its formats, inputs and errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>

#include "decode_support.h"
#include "run.h"

using namespace testing_support;
using decode_testing::decode;

TEST(DecodeCli, CsvHasAHeaderAndOneRowPerRun)
{
    std::string trace = data_file("default.trace");
    std::string cut = trace.substr(0, trace.find("h_l value"));
    std::string path = temp_file("two.trace", trace + cut + data_file("absent.trace"));
    auto d = decode("", {"--format=csv", path}, false);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "run,status,humidity,cTemp,fTemp,hum,temp\n"
                     "1,ok,45.667332,14.490000,58.082001,4174,114\n"
                     "2,broken,,,,,\n"
                     "3,no_sensor,nan,nan,nan,-1,65535\n");
}

TEST(DecodeCli, RegistersOutKeepsTheLatestRunThatReachedItsEnd)
{
    // A finding (exit 1) still writes its records, from a stream and from
    // a file alike.
    std::string absent = data_file("absent.trace");
    std::string input = data_file("default.trace") + absent.substr(0, absent.size() / 2);
    std::string file = temp_file("cut.trace", input);
    std::string dump = ::testing::TempDir() + "latest.i2cdump";
    for (const std::string &from : {std::string("-"), file}) {
        SCOPED_TRACE(from);
        std::remove(dump.c_str());
        auto d = decode(input, {from, "--registers-out", dump});
        EXPECT_EQ(d.status, 1);
        ASSERT_EQ(d.records.size(), 2u);

        std::ifstream in(dump);
        sim::RegisterImage image;
        std::string error;
        ASSERT_TRUE(sim::read_i2cdump(in, dump, image, error)) << error;
        EXPECT_EQ(run_trace(image), data_file("default.trace"));
    }
}

TEST(DecodeCli, AFailedWriteExitsTwo)
{
    std::string trace = temp_file("write.trace", data_file("default.trace"));
    // A file's records wait until --registers-out is written: nothing on
    // standard output.
    auto d = decode("", {"--registers-out", "/dev/full", trace}, false);
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "humitrace-decode: --registers-out /dev/full: cannot write (No space left on device)\n");
    // A stream has written its record by then, and stops there.
    d = decode(data_file("default.trace") + data_file("default.trace"), {"-", "--registers-out", "/dev/full"});
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.records.size(), 1u);
    EXPECT_NE(d.err.find("/dev/full: cannot write (No space left on device)"), std::string::npos) << d.err;

    // Standard output on a full disk, as the program has it (std::cout),
    // from a file and from a stream.
    for (const std::string &from : {trace, std::string("-")}) {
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

TEST(DecodeCli, VersionGoesToStandardOutput)
{
    auto d = decode("", {"--version"}, false);
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(std::regex_match(d.out, std::regex("humitrace-decode [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << d.out;
    EXPECT_EQ(d.err, "");
}

TEST(DecodeCli, NoRunInTheInputIsAFault)
{
    auto d = decode("l_reg_0_28 value:78\n\rnoise\n\r");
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
        std::string what = b.args.empty() ? "(no arguments)" : b.args[0];
        auto d = decode(data_file("default.trace"), b.args, false);
        EXPECT_EQ(d.status, 2) << what;
        EXPECT_EQ(d.out, "") << what;
        EXPECT_NE(d.err.find(b.says), std::string::npos) << what << " got: " << d.err;
        EXPECT_EQ(d.err.find('\n'), d.err.size() - 1) << "one line: " << d.err;
    }
}

// The humitrace-decode program: its formats, inputs and errors.
#include <gtest/gtest.h>

#include <fstream>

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
                     "3,ok,nan,nan,nan,-1,65535\n");
}

TEST(DecodeCli, RegistersOutKeepsTheLatestRunThatReachedItsEnd)
{
    std::string absent = data_file("absent.trace");
    std::string dump = ::testing::TempDir() + "latest.i2cdump";
    auto d = decode(data_file("default.trace") + absent.substr(0, absent.size() / 2), {"-", "--registers-out", dump});
    EXPECT_EQ(d.status, 1);
    ASSERT_EQ(d.records.size(), 2u);

    std::ifstream in(dump);
    sim::RegisterImage image;
    std::string error;
    ASSERT_TRUE(sim::read_i2cdump(in, dump, image, error)) << error;
    EXPECT_EQ(run_trace(image), data_file("default.trace"));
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
        {{"/nonexistent/run.trace"}, "/nonexistent/run.trace: cannot open"},
        {{::testing::TempDir()}, "is a directory"},
        {{"--format", "xml", trace}, "--format"},
        {{"--follow", trace}, "--follow"},
        {{"--follow", "-"}, "--follow"},
        {{"--serial", trace}, "not a serial device"},
        {{"--serial", "/nonexistent/tty"}, "/nonexistent/tty: cannot open"},
        {{"--registers-out", "/nonexistent/dir/regs.txt", trace}, "/nonexistent/dir/regs.txt: cannot write"},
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

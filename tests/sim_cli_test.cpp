// The humitrace-sim program: its options and its errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "run.h"
#include "sim_cli.h"

using namespace testing_support;

TEST(SimCli, DefaultRunWritesTheTraceOnly)
{
    CliResult r = run_sim({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, data_file("default.trace"));
    EXPECT_EQ(r.err, "");
}

TEST(SimCli, RegistersSetAndAbsent)
{
    std::string path = temp_file("regs.dump", data_file("default.i2cdump"));
    EXPECT_EQ(run_sim({"--registers", path}).out, data_file("default.trace"));
    EXPECT_EQ(run_sim({"--absent"}).out, data_file("absent.trace"));

    auto lines = split_lines(run_sim({"--registers=" + path, "--set", "0x3d=0xff", "--set=3c=F6"}).out);
    ASSERT_EQ(lines.size(), 69u);
    EXPECT_EQ(lines[33], "T2 :-10");
}

TEST(SimCli, RhAndTempSetTheOutputWordsThatConvertBack)
{
    CliResult r = run_sim({"--rh", "60", "--temp", "-5.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 69u);
    // hum = 2000 + (60 - 29) * 6000 / 46 = 6043.48 -> 6043;
    // temp = 300 + (-5.25 - 21) * 400 / 14 = -450
    EXPECT_EQ(lines[50], "hum value: 6043");
    EXPECT_EQ(lines[51], "temp value: 65086");
    EXPECT_EQ(lines[66], "humidity value: 59.996334");
    EXPECT_EQ(lines[67], "cTemp value: -5.250000");
}

TEST(SimCli, HelpGoesToStandardOutput)
{
    CliResult r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--registers"), std::string::npos);
}

TEST(SimCli, BadInputExitsTwoWithOneLineAndNoOutput)
{
    std::string bad_row = temp_file("bad.dump", "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
                                                "00: 00 01 02\n30: 3a 9g\n");
    struct Bad {
        std::vector<std::string> args;
        std::string says;
    };
    const Bad cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--registers", "/nonexistent/regs"}, "/nonexistent/regs: cannot open"},
        {{"--registers", bad_row}, "bad.dump:3: cell 1 is \"9g\""},
        {{"--set", "0x3d"}, "expected REG=VAL"},
        {{"--set", "0x80=1"}, "register \"0x80\""},
        {{"--set", "0x10=0x100"}, "value \"0x100\""},
        {{"--rh", "wet"}, "--rh"},
        {{"--set", "0x31=0x3a", "--rh", "50"}, "cannot be inverted"},
        {{"--set", "0x3e=0x2c", "--set", "0x3f=0x01", "--temp", "20"}, "cannot be inverted"},
        {{"--rh", "100000"}, "outside -32768..32767"},
        {{"--temp", "inf"}, "expected a finite number"},
    };
    for (const Bad &b : cases) {
        CliResult r = run_sim(b.args);
        EXPECT_EQ(r.status, 2) << b.args[0];
        EXPECT_EQ(r.out, "") << b.args[0];
        EXPECT_NE(r.err.find(b.says), std::string::npos) << "got: " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

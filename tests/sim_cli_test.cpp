// The humitrace-sim program: its options and its errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "testing/run.h"
#include "tools/sim/sim_cli.h"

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

TEST(SimCli, RegistersDashReadsTheDumpFromStandardInput)
{
    CliResult r = run_sim({"--registers", "-"}, data_file("default.i2cdump"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, data_file("default.trace"));
    EXPECT_EQ(r.err, "");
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

    // The word is whole: 2000 + 21 * 6000 / 46 = 4739.13 -> 4739, which
    // converts to 29 + 46 * 2739 / 6000 = 49.999.
    lines = split_lines(run_sim({"--rh", "50"}).out);
    ASSERT_EQ(lines.size(), 69u);
    EXPECT_EQ(lines[66], "humidity value: 49.999001");

    // The output word is a signed 16-bit one: its two ends are words to
    // run with (an implausible humidity, a warning), one past them is not.
    // hum = 2000 + (rh - 29) * 6000 / 46.
    const struct {
        const char *rh;
        int status;
        const char *shows; // line 51, or the refusal
    } edges[] = {
        {"264.8804", 0, "hum value: 32767"},  // 32767.009
        {"-237.5546", 0, "hum value: -32768"}, // -32767.99
        {"264.89", 2, "humitrace-sim: --rh: needs the output word 32768, outside -32768..32767 for this calibration\n"},
        {"-237.57", 2, "humitrace-sim: --rh: needs the output word -32770, outside -32768..32767 for this calibration\n"},
    };
    for (const auto &e : edges) {
        SCOPED_TRACE(e.rh);
        r = run_sim({"--rh", e.rh});
        EXPECT_EQ(r.status, e.status) << r.err;
        if (e.status == 0) {
            lines = split_lines(r.out);
            ASSERT_EQ(lines.size(), 69u);
            EXPECT_EQ(lines[50], e.shows);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, e.shows);
        }
    }
}

TEST(SimCli, OddStimulusWarnsOnceAndRuns)
{
    const std::string header = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    // Rows 10: to 30: given in full (0x1b as XX: it does not answer, but
    // it is given), row 00: only from 0x05 on.
    std::string partial = header + "00:" + std::string(15, ' ') +
                          " 1b 00 00 00 00 00 00 00 00 00 00\n"
                          "10: 1b 00 00 00 00 00 00 00 00 00 00 XX 00 00 00 00\n"
                          "20: 85 00 00 00 00 00 00 00 4e 10 72 00 00 00 00 00\n"
                          "30: 3a 97 a8 18 00 04 d0 07 00 00 40 1f 2c 01 bc 02\n";
    std::string partial_file = temp_file("partial.dump", partial);
    struct Case {
        std::vector<std::string> args;
        std::string input;     // standard input
        std::string warning;   // empty: none
    };
    const Case cases[] = {
        {{"--rh", "150"}, "", "--rh 150: outside 0 to 100 %"},
        {{"--rh", "-0.5"}, "", "--rh -0.5: outside 0 to 100 %"},
        {{"--temp", "-300"}, "", "--temp -300: below absolute zero"},
        {{"--registers", partial_file}, "", "partial.dump leaves registers the run reads unset, so they read "
                                            "0x00: 0x00\n"},
        {{"--registers", "-"}, "30: 3a 97 a8 18 00 04 d0 07 00 00 40 1f 2c 01 bc 02\n",
         "standard input leaves registers the run reads unset, so they read 0x00: 0x00, 0x05, 0x10, 0x1B, 0x20, "
         "0x28, 0x29, 0x2A, 0x2B\n"},
        // --set and --rh/--temp fill in what the dump leaves out.
        {{"--registers", partial_file, "--set", "0=0"}, "", ""},
        {{"--registers", "-", "--rh", "40", "--temp", "20", "--set", "0x00=0", "--set", "0x05=0", "--set", "0x10=0",
          "--set", "0x1b=0", "--set", "0x20=0"},
         "30: 3a 97 a8 18 00 04 d0 07 00 00 40 1f 2c 01 bc 02\n", ""},
        {{"--rh", "0"}, "", ""},
        {{"--rh", "100"}, "", ""},
        {{"--temp", "-273.15"}, "", ""},
        {{"--registers", temp_file("full.dump", data_file("default.i2cdump"))}, "", ""},
        {{"--registers", "-"}, "00: XX\n70: XX\n", ""}, // no sensor: nothing to read
    };
    for (const Case &c : cases) {
        std::string what = c.args[0] + " " + c.args[1];
        CliResult r = run_sim(c.args, c.input);
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(split_lines(r.out).size(), 69u) << what;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "") << what;
            continue;
        }
        EXPECT_EQ(r.err.rfind("humitrace-sim: warning: ", 0), 0u) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    // An unset register reads 0x00: 0x00 is what line 41 shows.
    auto lines = split_lines(run_sim({"--registers", partial_file}).out);
    ASSERT_EQ(lines.size(), 69u);
    EXPECT_EQ(lines[40], "l_reg_0_80 value:0");
    EXPECT_EQ(lines[2], "l_config_1 value:255"); // 0x1b given as XX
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
        {{"--registers", bad_row}, "bad.dump:3: cell 1 is \"9g\""},
        {{"--set", "0x3d"}, "expected REG=VAL"},
        {{"--set", "0x80=1"}, "register \"0x80\""},
        {{"--set", "0x10=0x100"}, "value \"0x100\""},
        {{"--rh", "wet"}, "--rh"},
        {{"--set", "0x31=0x3a", "--rh", "50"}, "cannot be inverted"},
        {{"--set", "0x3e=0x2c", "--set", "0x3f=0x01", "--temp", "20"}, "cannot be inverted"},
        {{"--rh", "100000"}, "outside -32768..32767"},
        // Far outside any integer type: still the same message.
        {{"--rh", "1e300"}, "needs the output word 1.30435e+302, outside -32768..32767"},
        {{"--temp", "-1e300"}, "outside -32768..32767"},
        {{"--temp", "inf"}, "expected a finite number"},
        {{"--registers", ::testing::TempDir()}, "cannot read (Is a directory)"},
        {{"--registers", "/nonexistent/regs"}, "/nonexistent/regs: cannot open (No such file or directory)"},
        {{"--vcd", "-"}, "--vcd -: standard output already carries the trace"},
        {{"--bus-log", "-"}, "--bus-log -: standard output already carries the trace"},
        {{"--vcd", "/nonexistent/run.vcd"}, "/nonexistent/run.vcd: cannot write (No such file or directory)"},
        // An argument's control characters are escaped: the message stays one line.
        {{"--fault", "x\ny"}, "x\\ny"},
        {{"--set", "0x3d\r=1"}, "0x3d\\r"},
        {{"--bogus\x1b[2J"}, "--bogus\\x1b[2J"},
    };
    for (const Bad &b : cases) {
        CliResult r = run_sim(b.args);
        EXPECT_EQ(r.status, 2) << b.args[0];
        EXPECT_EQ(r.out, "") << b.args[0];
        EXPECT_NE(r.err.find(b.says), std::string::npos) << "got: " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// A failed write is exit status 2 with its reason, and leaves nothing: no
// trace on standard output, no file it began.
TEST(SimCli, AFailedWriteExitsTwoAndLeavesNothing)
{
    const std::string vcd = ::testing::TempDir() + "failed.vcd", gtkw = ::testing::TempDir() + "failed.gtkw",
                      log = ::testing::TempDir() + "failed.log";
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {{"--vcd", "/dev/full"}, "--vcd /dev/full: cannot write (No space left on device)"},
        {{"--bus-log", "/dev/full"}, "--bus-log /dev/full: cannot write (No space left on device)"},
        {{"--vcd", vcd, "--bus-log", "/dev/full"}, "--bus-log /dev/full: cannot write"},
        {{"--bus-log", log, "--vcd", "/dev/full"}, "--vcd /dev/full: cannot write"},
        {{"--report", "/dev/full"}, "--report /dev/full: cannot write (No space left on device)"},
        {{"--vcd", vcd, "--bus-log", log, "--report", "/dev/full"}, "--report /dev/full: cannot write"},
    };
    for (const Case &c : cases) {
        std::remove(vcd.c_str());
        std::remove(gtkw.c_str());
        std::remove(log.c_str());
        CliResult r = run_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_EQ(r.out, "") << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        for (const std::string &f : {vcd, gtkw, log})
            EXPECT_NE(::access(f.c_str(), F_OK), 0) << f << " is left behind";
    }

    // Standard output itself on a full disk, as the program has it
    // (std::cout), and the files written before it removed again.
    std::remove(vcd.c_str());
    ChildResult child = run_in_child("/dev/full", [&vcd](std::ostream &err) {
        const char *argv[] = {"humitrace-sim", "--vcd", vcd.c_str()};
        return sim_main(3, argv, std::cin, std::cout, err, emulator());
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 2);
    EXPECT_EQ(child.err, "humitrace-sim: standard output: cannot write (No space left on device)\n");
    EXPECT_NE(::access(vcd.c_str(), F_OK), 0);
    EXPECT_NE(::access(gtkw.c_str(), F_OK), 0);
}

// The native program gives the command line no image runner: a --image
// that reached it anyway (it hands them to humitrace-sim-image) is a usage
// error, not a run; the native run itself needs none.
TEST(SimCli, WithoutAnImageRunnerImageIsRefusedAndTheNativeRunIsWhole)
{
    std::string image = ::testing::TempDir() + "any.elf";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--image", image}, 2, "",
         "humitrace-sim: --image " + image + ": this program runs no image (humitrace-sim-image does)\n"},
        {{"--image", image, "--timing"}, 2, "",
         "humitrace-sim: --image " + image + ": this program runs no image (humitrace-sim-image does)\n"},
        {{}, 0, data_file("default.trace"), ""},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv = {"humitrace-sim"};
        for (const std::string &a : c.args)
            argv.push_back(a.c_str());
        std::istringstream in;
        std::ostringstream out, err;
        SCOPED_TRACE(c.args.empty() ? "native" : c.args.back());
        EXPECT_EQ(sim_main(static_cast<int>(argv.size()), argv.data(), in, out, err, nullptr), c.status);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
}

TEST(SimCli, VersionGoesToStandardOutput)
{
    CliResult r = run_sim({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("humitrace-sim [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << r.out;
    EXPECT_EQ(r.err, "");
}

// ---- values, stimuli and files that contradict themselves ----------------------

// An empty value is a usage error, not a way to leave the option out.
TEST(SimCli, AnEmptyValueIsAUsageError)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--image", ""}, "--image \"\": an empty value, where FILE is expected"},
        {{"--vcd", ""}, "--vcd \"\": an empty value, where FILE is expected"},
        {{"--bus-log", ""}, "--bus-log \"\": an empty value, where FILE is expected"},
        {{"--reset-at", ""}, "--reset-at \"\": an empty value, where US is expected"},
        {{"--registers", ""}, "--registers \"\": an empty value, where FILE is expected"},
        {{"--rh", ""}, "--rh \"\": an empty value, where PERCENT is expected"},
        {{"--temp", ""}, "--temp \"\": an empty value, where CELSIUS is expected"},
        {{"--wait-states", ""}, "--wait-states \"\": an empty value, where N is expected"},
        {{"--set", "0x10=1", "--set", ""}, "--set \"\": an empty value, where REG=VAL is expected"},
    };
    for (const Case &c : cases) {
        CliResult r = run_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_EQ(r.out, "") << c.says;
        EXPECT_EQ(r.err, "humitrace-sim: " + c.says + "\n");
    }
}

TEST(SimCli, ContradictoryStimuliAreUsageErrors)
{
    const std::string dump = temp_file("contradiction.dump", data_file("default.i2cdump"));
    struct Case {
        std::vector<std::string> args;
        std::string says; // empty: runs
    } cases[] = {
        {{"--absent", "--registers", dump},
         "--absent and --registers " + dump +
             ": with no sensor on the bus nothing reads its registers; give one of them"},
        {{"--set", "0x10=1", "--absent"}, "--absent and --set 0x10=1: with no sensor on the bus"},
        {{"--absent", "--rh", "50"}, "--absent and --rh: with no sensor on the bus"},
        {{"--absent", "--temp", "20"}, "--absent and --temp: with no sensor on the bus"},
        {{"--rh", "50", "--set", "0x28=0x10"}, "--rh 50 and --set 0x28=0x10 both set register 0x28; give one of them"},
        {{"--set", "29=1", "--rh", "50"}, "--rh 50 and --set 29=1 both set register 0x29"},
        {{"--temp", "20.5", "--set", "0x2A=0"}, "--temp 20.5 and --set 0x2A=0 both set register 0x2A"},
        {{"--temp", "20", "--set", "0x2b=0"}, "--temp 20 and --set 0x2b=0 both set register 0x2B"},
        // Each its own registers: no contradiction.
        {{"--rh", "50", "--set", "0x2a=0x10"}, ""},
        {{"--temp", "20", "--set", "0x29=0x10", "--set", "0x27=1"}, ""},
        {{"--absent", "--fault", "nack-addr@3"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CliResult r = run_sim(c.args);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(split_lines(r.out).size(), 69u);
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("humitrace-sim: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// A warning is for a run that goes on: bad input after it leaves only its
// own line.
TEST(SimCli, BadInputAfterAnOddStimulusIsItsOneLine)
{
    CliResult r = run_sim({"--rh", "150", "--fault", "bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("humitrace-sim: --fault", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Two outputs on one file would write it corrupt, and an output on an input
// would destroy it: refused before anything is written.
TEST(SimCli, OutputsSharingAFileAreRefusedBeforeAnythingIsWritten)
{
    const std::string dir = ::testing::TempDir() + "shared-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/sub");
    const std::string input = dir + "/input.elf", dump = dir + "/regs.dump";
    std::ofstream(input) << "not an image\n";
    std::ofstream(dump) << data_file("default.i2cdump");
    std::filesystem::create_symlink(input, dir + "/link.elf");
    std::filesystem::create_hard_link(dump, dir + "/hard.dump");
    const std::string x = dir + "/x";
    struct Case {
        std::vector<std::string> args;
        std::string says; // after "humitrace-sim: "
    } cases[] = {
        {{"--vcd", x, "--bus-log", x}, "--bus-log " + x + ": the same file as --vcd " + x +
                                           "; give each output a file of its own"},
        {{"--vcd", x + ".vcd", "--bus-log", x + ".gtkw"},
         "--bus-log " + x + ".gtkw: the same file as the GTKWave save file " + x + ".gtkw of --vcd " + x + ".vcd"},
        {{"--bus-log", dir + "/sub/../x.pvs", "--vcd", x + ".vcd"},
         "--bus-log " + dir + "/sub/../x.pvs: the same file as the PulseView session " + x + ".pvs of --vcd " + x +
             ".vcd"},
        {{"--bus-log", x, "--report", x}, "--report " + x + ": the same file as --bus-log " + x +
                                              "; give each output a file of its own"},
        {{"--report", "-"}, "--report -: standard output already carries the trace; give a file name"},
        {{"--registers", dump, "--report", dir + "/hard.dump"},
         "--report " + dir + "/hard.dump: the same file as the input --registers " + dump},
        {{"--image", input, "--bus-log", input},
         "--bus-log " + input + ": the same file as the input --image " + input + ", which it would overwrite"},
        {{"--image", input, "--vcd", dir + "/link.elf"},
         "--vcd " + dir + "/link.elf: the same file as the input --image " + input},
        {{"--registers", dump, "--bus-log", dir + "/hard.dump"},
         "--bus-log " + dir + "/hard.dump: the same file as the input --registers " + dump},
        // Beside the dump, on names of their own (regs.gtkw, regs.pvs).
        {{"--registers", dump, "--vcd", dir + "/regs.vcd"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        CliResult r = run_sim(c.args);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("humitrace-sim: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // Nothing written: no output made, the inputs as they were.
        for (const char *made : {"/x", "/x.vcd", "/x.gtkw", "/x.pvs"})
            EXPECT_FALSE(std::filesystem::exists(dir + made)) << made;
        EXPECT_EQ(read_file(input), "not an image\n");
        EXPECT_EQ(read_file(dump), data_file("default.i2cdump"));
    }
    // Character devices hold nothing to overwrite: /dev/null may be both,
    // and the run gets as far as reading the (empty) dump.
    CliResult r = run_sim({"--registers", "/dev/null", "--bus-log", "/dev/null"});
    EXPECT_EQ(r.err, "humitrace-sim: /dev/null:0: no register rows (expected i2cdump output)\n");
    std::filesystem::remove_all(dir);
}

// An output that is the file standard output writes (the shell's
// `--bus-log run.txt > run.txt`) would interleave two outputs in one file:
// refused as "-" is, by any name of that file, before anything is written.
// A character device holds nothing to mix: /dev/null may be both. In a
// child, whose standard output is the file.
TEST(SimCli, AnOutputThatIsStandardOutputIsRefused)
{
    const std::string dir = ::testing::TempDir() + "stdout-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Refused before the image is read: any file will do.
    const std::string f = dir + "/run.txt", image = dir + "/image.elf";
    std::ofstream(image) << "not an image\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // standard output's file
        std::string says; // after "humitrace-sim: "; empty: the run goes on
    } cases[] = {
        {{"--bus-log", f}, f, "--bus-log " + f},
        {{"--vcd", f}, f, "--vcd " + f},
        {{"--report", f}, f, "--report " + f},
        {{"--vcd", dir + "/w.vcd"}, dir + "/w.gtkw",
         "the GTKWave save file " + dir + "/w.gtkw of --vcd " + dir + "/w.vcd"},
        {{"--image", image, "--profile", f}, f, "--profile " + f},
        {{"--image", image, "--coverage", "/dev/stdout"}, f, "--coverage /dev/stdout"},
        {{"--bus-log", dir + "/./run.txt"}, f, "--bus-log " + dir + "/./run.txt"},
        {{"--bus-log", dir + "/hard.txt"}, f, "--bus-log " + dir + "/hard.txt"},
        {{"--bus-log", "/dev/null"}, "/dev/null", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back() + " > " + c.out);
        std::filesystem::remove(dir + "/hard.txt");
        std::ofstream(f) << "before\n";
        std::filesystem::create_hard_link(f, dir + "/hard.txt");
        ChildResult child = run_in_child(c.out, [&c](std::ostream &err) {
            std::vector<const char *> argv = {"humitrace-sim"};
            for (const std::string &a : c.args)
                argv.push_back(a.c_str());
            std::istringstream none;
            return sim_main(static_cast<int>(argv.size()), argv.data(), none, std::cout, err, emulator());
        });
        ASSERT_TRUE(child.exited) << "ended by its alarm";
        if (c.says.empty()) {
            EXPECT_EQ(child.status, 0) << child.err;
            continue;
        }
        EXPECT_EQ(child.status, 2);
        EXPECT_EQ(child.err, "humitrace-sim: " + c.says +
                                 ": the same file as standard output, which carries the trace; give a file of its "
                                 "own\n");
        EXPECT_EQ(read_file(c.out), "") << "standard output's file holds only what the program wrote";
        EXPECT_FALSE(std::filesystem::exists(dir + "/w.vcd"));
    }
    std::filesystem::remove_all(dir);
}

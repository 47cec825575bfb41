// humitrace-sim's view of the wires: the waveform as sigrok-cli decodes
// it, the bus log, the timing report and the --fault option's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "sim/formats/register_file.h"
#include "testing/run.h"
#include "tools/sim/sim_cli.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_run.h"

using namespace testing_support;

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::string hex2(unsigned v)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v);
    return buf;
}

// The register address bytes of the run, in order.
const unsigned kRegisters[] = {0x10, 0x1B, 0x20, 0x85, 0x30, 0x31, 0x36, 0x37, 0x3A, 0x3B, 0x32, 0x33,
                               0x35, 0x3C, 0x3D, 0x3E, 0x3F, 0x28, 0x80, 0xA8, 0x28, 0x29, 0x2A, 0x2B};

} // namespace

TEST(Waveform, SigrokDecodesTheTransactionsAndTheSerialLine)
{
    std::string vcd = ::testing::TempDir() + "sigrok_run.vcd";
    CliResult r = run_sim({"--vcd", vcd});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string cmd = std::string(SIGROK_CLI) + " -i '" + vcd +
                      "' -P i2c:scl=scl:sda=sda -P uart:tx=tx:baudrate=114286 -A i2c=addr-data,uart=tx-data 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string decoded;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        decoded.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << cmd << "\n" << decoded;

    std::vector<std::string> i2c;
    std::string uart;
    for (const std::string &l : lines_of(decoded)) {
        if (l.rfind("i2c-1: ", 0) == 0)
            i2c.push_back(l.substr(7));
        else if (l.rfind("uart-1: ", 0) == 0)
            uart.push_back(static_cast<char>(std::stoul(l.substr(8), nullptr, 16)));
        else
            ADD_FAILURE() << "unexpected output: " << l;
    }

    // Each read_reg clocks two bytes, the second not acknowledged; without
    // bit 7 both come from the register named, with it from consecutive
    // ones. The block read takes four bytes from 0x28 on.
    const sim::RegisterImage img = sim::default_image();
    std::vector<std::string> want;
    for (unsigned reg : kRegisters) {
        want.insert(want.end(), {"Start", "Write", "Address write: 5F", "ACK", "Data write: " + hex2(reg), "ACK",
                                 "Start repeat", "Read", "Address read: 5F", "ACK"});
        unsigned r = reg & 0x7F, step = reg & 0x80 ? 1 : 0;
        int bytes = reg == 0xA8 ? 4 : 2;
        for (int i = 0; i < bytes; ++i)
            want.insert(want.end(), {"Data read: " + hex2(img.value[r + i * step]), i + 1 < bytes ? "ACK" : "NACK"});
        want.push_back("Stop");
    }
    EXPECT_EQ(i2c, want);
    EXPECT_EQ(uart, r.out);
}

TEST(Waveform, VcdHasThreeNamedWiresOfZerosAndOnesAndASaveFileBeside)
{
    std::string vcd = ::testing::TempDir() + "form_run.vcd";
    ASSERT_EQ(run_sim({"--vcd", vcd, "--fault", "arbitration@3"}).status, 0);
    std::string text = read_file(vcd);
    auto defs_end = text.find("$enddefinitions $end\n");
    ASSERT_NE(defs_end, std::string::npos);
    std::string defs = text.substr(0, defs_end);
    EXPECT_NE(defs.find("$timescale 100 ns $end"), std::string::npos);
    std::smatch m;
    std::regex var(R"(\$var wire 1 (\S+) (\S+) \$end)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(defs.begin(), defs.end(), var); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[2]);
    EXPECT_EQ(names, (std::vector<std::string>{"scl", "sda", "tx"}));
    // One scope holding the three wires.
    EXPECT_TRUE(std::regex_search(defs, std::regex(R"(\$scope module \w+ \$end\n(\$var [^\n]*\n){3}\$upscope)")));
    EXPECT_EQ(defs.find("$scope"), defs.rfind("$scope"));

    long long last = -1;
    for (const std::string &l : lines_of(text.substr(defs_end + 21))) {
        if (l[0] == '#') {
            long long t = std::stoll(l.substr(1));
            EXPECT_GT(t, last);
            last = t;
        } else if (l[0] != '$') {
            ASSERT_EQ(l.size(), 2u) << l;
            EXPECT_TRUE(l[0] == '0' || l[0] == '1') << l;
        }
    }

    std::string gtkw = read_file(::testing::TempDir() + "form_run.gtkw");
    for (const char *trace : {"\nhumitrace.scl\n", "\nhumitrace.sda\n", "\nhumitrace.tx\n", "form_run.vcd\"\n"})
        EXPECT_NE(gtkw.find(trace), std::string::npos) << trace;
}

// GTKWave and PulseView open on the first transaction: its START and STOP
// are found in the dump itself (SDA falling, then rising, while SCL is high).
TEST(Waveform, ViewerFilesOpenOnTheFirstTransaction)
{
    std::string vcd = ::testing::TempDir() + "view_run.vcd";
    ASSERT_EQ(run_sim({"--vcd", vcd}).status, 0);
    std::string text = read_file(vcd);
    std::map<std::string, std::string> name_of;
    std::regex var(R"(\$var wire 1 (\S+) (\S+) \$end)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), var); it != std::sregex_iterator(); ++it)
        name_of[(*it)[1]] = (*it)[2];
    auto body = lines_of(text.substr(text.find("$enddefinitions")));
    long long tick = 0, start = -1, stop = -1;
    std::map<std::string, char> level{{"scl", '1'}, {"sda", '1'}};
    for (const std::string &l : body) {
        if (l[0] == '#') {
            tick = std::stoll(l.substr(1));
        } else if ((l[0] == '0' || l[0] == '1') && name_of.count(l.substr(1))) {
            std::string wire = name_of[l.substr(1)];
            if (wire == "sda" && level["scl"] == '1' && level["sda"] != l[0]) {
                if (l[0] == '0' && start < 0)
                    start = tick;
                else if (l[0] == '1' && start >= 0 && stop < 0)
                    stop = tick;
            }
            level[wire] = l[0];
        }
    }
    ASSERT_GT(start, 0);
    ASSERT_GT(stop, start);

    // GTKWave counts nanoseconds here and draws 2^-zoom / 200 ns a pixel of
    // this dump (seen on its rendering); the waveform pane is about 1180 of
    // the 1400 pixels.
    std::string gtkw = read_file(::testing::TempDir() + "view_run.gtkw");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(gtkw, m, std::regex(R"(\n\[timestart\] (\d+)\n)")));
    long long from = std::stoll(m[1]);
    ASSERT_TRUE(std::regex_search(gtkw, m, std::regex(R"(\n\*(-?[0-9.]+) (\d+)( -1){26}\n)")));
    double zoom = std::stod(m[1]);
    EXPECT_EQ(std::stoll(m[2]), start * 100) << "the marker on the START";
    EXPECT_TRUE(std::regex_search(gtkw, std::regex(R"(\n\[size\] 1400 \d+\n)")));
    double to = static_cast<double>(from) + std::pow(2.0, -zoom) / 200 * 1180;
    EXPECT_LT(from, start * 100);
    EXPECT_GT(to, static_cast<double>(stop * 100)) << "the STOP in view";
    EXPECT_LT(to - static_cast<double>(from), 2.0 * static_cast<double>((stop - start) * 100)) << "no more than it";
    EXPECT_NE(gtkw.find("\n@800200\n-I2C\n@28\nhumitrace.scl\nhumitrace.sda\n@1000200\n-I2C\n"
                        "@800200\n-UART\n@28\nhumitrace.tx\n@1000200\n-UART\n"),
              std::string::npos)
        << gtkw;

    // PulseView: the decoders on their wires, 114,286 baud (0x1BE6E as
    // GVariant's int64, little-endian), characters as text, and a scale
    // (seconds per pixel, over about 820 pixels) that reaches the STOP.
    std::string pvs = read_file(::testing::TempDir() + "view_run.pvs");
    for (const char *line :
         {"\ndecode_signals=2\n", "\n[decode_signal0]\n", "\ndecoder0\\id=i2c\n", "\nchannel0\\assigned_signal_name=scl\n",
          "\nchannel1\\assigned_signal_name=sda\n", "\n[decode_signal1]\n", "\ndecoder0\\id=uart\n",
          "\ndecoder0\\option0\\name=baudrate\n", "\ndecoder0\\option0\\value=@ByteArray(n\\xbe\\x1\\x0\\x0\\x0\\x0\\x0)\n",
          "\ndecoder0\\option1\\value=@ByteArray(ascii\\x0)\n", "\nchannel1\\assigned_signal_name=tx\n"})
        EXPECT_NE(pvs.find(line), std::string::npos) << line;
    ASSERT_TRUE(std::regex_search(pvs, m, std::regex(R"(\n\[view0\]\nscale=([0-9.e+-]+)\n)")));
    double seconds = std::stod(m[1]) * 820;
    EXPECT_GT(seconds, static_cast<double>(stop) * 100e-9);
    EXPECT_LT(seconds, 2.0 * static_cast<double>(stop) * 100e-9);
}

TEST(BusLog, OneLinePerCallWithArgumentsAndResults)
{
    std::string path = ::testing::TempDir() + "bus.log";
    ASSERT_EQ(run_sim({"--bus-log", path}).status, 0);
    auto log = lines_of(read_file(path));
    // Bring-up 5, 69 lines, 23 register reads of 6 calls, the block read's 8.
    ASSERT_EQ(log.size(), 5u + 69 + 23 * 6 + 8);
    std::regex line(R"( *(\d+)\.(\d{3}) us  (\w+)\((.*)\)( = .*)?)");
    double last = -1;
    for (const std::string &l : log) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // The time right-aligned in twelve columns, as the README shows it.
        EXPECT_EQ(l.find(" us  "), 12u) << l;
        double t = std::stod(m[1].str() + "." + m[2].str());
        EXPECT_GE(t, last) << l;
        last = t;
    }
    auto call = [](const std::string &l) { return l.substr(l.find(" us  ") + 5); };
    EXPECT_EQ(call(log[2]), "UART_UartPutString(\"start of i2c \\n\\r\")");
    std::vector<std::string> first = {
        "I2C_I2CMasterSendStart(slaveAddress=0x5F, bitRnW=0) = 0 done",
        "I2C_I2CMasterWriteByte(theByte=0x10) = 0 done",
        "I2C_I2CMasterSendRestart(slaveAddress=0x5F, bitRnW=1) = 0 done",
        "I2C_I2CMasterReadByte(ackNack=0) = 0x1B (27)",
        "I2C_I2CMasterReadByte(ackNack=1) = 0x1B (27)",
        "I2C_I2CMasterSendStop() = 0 done",
        "UART_UartPutString(\"l_config_0 value:27\\n\\r\")",
    };
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(call(log[6 + i]), first[i]);

    // Why a value came out as 255 or -1: the results say.
    ASSERT_EQ(run_sim({"--bus-log", path, "--fault", "nack-reg@1", "--fault", "scl-low@2"}).status, 0);
    log = lines_of(read_file(path));
    EXPECT_EQ(call(log[7]), "I2C_I2CMasterWriteByte(theByte=0x10) = 2 not acknowledged");
    EXPECT_EQ(call(log[9]), "I2C_I2CMasterReadByte(ackNack=0) = 0xFF (255)");
    EXPECT_EQ(call(log[13]), "I2C_I2CMasterSendStart(slaveAddress=0x5F, bitRnW=0) = 8 bus busy");
    EXPECT_EQ(call(log[14]), "I2C_I2CMasterWriteByte(theByte=0x1B) = 4 not ready");
    EXPECT_EQ(call(log[16]), "I2C_I2CMasterReadByte(ackNack=0) = 0xFFFFFFFF failed");
}

TEST(Timing, RunLastsNoLongerThanItsCharactersOnTheWire)
{
    CliResult r = run_sim({"--timing"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, data_file("default.trace"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(duration +([\d.]+) us)"))) << r.err;
    double duration = std::stod(m[1]);
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(UART wire +([\d.]+) us \((\d+) characters)"))) << r.err;
    double wire = std::stod(m[1]);
    EXPECT_EQ(std::stoul(m[2]), r.out.size());
    EXPECT_DOUBLE_EQ(wire, r.out.size() * 87.5);
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(I2C busy +([\d.]+) us)"))) << r.err;
    double i2c = std::stod(m[1]);
    // 24 transactions of at least 44 bit times each.
    EXPECT_GT(i2c, 24 * 440.0);
    EXPECT_GE(duration, wire);
    EXPECT_LE(duration / wire, 1.01);
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(ratio +([\d.]+))"))) << r.err;
    EXPECT_NEAR(std::stod(m[1]), duration / wire, 1e-4);
}

// The native firmware spends no virtual time between component calls, so a
// call lasts until the next one begins: the busy figure is the sum of those
// spans over the bus calls, the STOPs' included, faulted runs as clean ones.
TEST(Timing, NativeI2cBusyIsTheTimeOfItsBusCalls)
{
    const std::vector<std::vector<std::string>> stimuli = {
        {}, {"--fault", "stretch@5:1500"}, {"--fault", "nack-read@9"}, {"--fault", "arbitration@3"}};
    for (const auto &stimulus : stimuli) {
        std::vector<std::string> args = {"humitrace-sim", "--timing", "--bus-log", own_file("busy.log")};
        args.insert(args.end(), stimulus.begin(), stimulus.end());
        std::vector<const char *> argv;
        for (const auto &a : args)
            argv.push_back(a.c_str());
        sim_cli::SimOptions options;
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(sim_cli::parse_sim_options(static_cast<int>(argv.size()), argv.data(), in, out, err, options,
                                             emulator()),
                  -1)
            << err.str();
        sim_cli::SimRun run(options);
        ASSERT_FALSE(run.run());
        const auto &calls = run.calls();
        sim::Ns sum = 0;
        int stops = 0;
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
            bool bus = calls[i].call >= sim::Call::send_start && calls[i].call <= sim::Call::send_stop;
            if (bus)
                sum += calls[i + 1].time - calls[i].time;
            stops += calls[i].call == sim::Call::send_stop && calls[i + 1].time > calls[i].time;
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_FALSE(sim::is_bus_call(calls.back().call)) << "the run ends on a bus call";
        EXPECT_GE(stops, 20) << "too few STOPs that take time to check them";
        EXPECT_EQ(run.i2c_busy(), sum) << (stimulus.empty() ? "clean" : stimulus.back());
    }
}

TEST(FaultOption, MalformedSpecsAreUsageErrors)
{
    for (const char *spec : {"", "bogus", "nack-reg", "nack-reg@", "nack-reg@0", "nack-reg@25", "nack-reg@x",
                             "nack-reg@3:10", "absent@3", "stretch@3", "stretch@3:0", "stretch@3:1.5",
                             "sda-low@3:", "scl-low@3:10", "arbitration@-1", "bus-error@3@4"}) {
        CliResult r = run_sim({"--fault", spec});
        EXPECT_EQ(r.status, 2) << spec;
        EXPECT_EQ(r.out, "") << spec;
        EXPECT_EQ(r.err.rfind("humitrace-sim: --fault ", 0), 0u) << spec << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << spec << ": " << r.err;
    }
    CliResult r = run_sim({"--vcd", "/nonexistent-dir/run.vcd"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST(FaultOption, FaultsCombineAndAbsentEqualsNoSensor)
{
    EXPECT_EQ(run_sim({"--fault", "absent"}).out, data_file("absent.trace"));
    CliResult r = run_sim({"--fault", "nack-read@3", "--fault=bus-error@6"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 69u);
    EXPECT_EQ(lines[3], "l_config_0 value:255");
    EXPECT_EQ(lines[7], "l_reg_0 value:-1");
    EXPECT_EQ(lines[9], "H1 value:127");
    auto golden = split_lines(data_file("default.trace"));
    EXPECT_EQ(lines[5], golden[5]);
    EXPECT_EQ(lines[49], golden[49]);
}

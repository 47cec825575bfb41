// humitrace-decode on traces: simulator runs decoded and replayed, and
// damaged traces with the problem each must report.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "testing/run.h"
#include "tests/decode_support.h"
#include "tools/sim/sim_cli.h"

using namespace testing_support;
using decode_testing::decode;
using nlohmann::json;

namespace {

// The registers the trace shows, by position: 0x85 and 0x80 select 0x05
// and 0x00, bit 7 being the auto-increment flag.
const int kShownRegisters[] = {0x10, 0x1B, 0x20, 0x05, 0x30, 0x31, 0x36, 0x37, 0x3A, 0x3B, 0x32,
                               0x33, 0x35, 0x3C, 0x3D, 0x3E, 0x3F, 0x28, 0x29, 0x2A, 0x2B, 0x00};

std::string temp_path(const std::string &name) { return ::testing::TempDir() + name; }

std::string sim_trace(const std::vector<std::string> &args)
{
    std::vector<const char *> argv{"humitrace-sim"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    std::istringstream none;
    EXPECT_EQ(sim_main(static_cast<int>(argv.size()), argv.data(), none, out, err, testing_support::emulator()), 0)
        << err.str();
    return out.str();
}

struct RoundTrip {
    const char *name;
    sim::RegisterImage image;
    std::vector<std::pair<const char *, json>> values; // JSON pointer, value
    const char *status = "ok"; // every register line 255: no_sensor
    // A consistent run whose result no sensor shows: ok, with a note and a
    // warning that name the value and the range.
    const char *implausible = nullptr;
};

sim::RegisterImage all_ff()
{
    sim::RegisterImage img;
    img.value.fill(0xFF);
    return img;
}

sim::RegisterImage absent()
{
    sim::RegisterImage img = sim::default_image();
    img.present = false;
    return img;
}

} // namespace

TEST(DecodeRoundTrip, SimulatorRunsDecodeConsistentlyAndReplayByteForByte)
{
    const RoundTrip cases[] = {
        {"default",
         sim::default_image(),
         {{"/calibration/H0", 29}, {"/calibration/H1", 75}, {"/calibration/H2", 2000},
          {"/calibration/H3", 8000}, {"/calibration/T0", 168}, {"/calibration/T1", 24},
          {"/calibration/Temp0", 168}, {"/calibration/Temp1", 280}, {"/calibration/T2", 300},
          {"/calibration/T3", 700}, {"/raw/hum", 4174}, {"/raw/temp", 114}, {"/chain/test3", 100004},
          {"/chain/t6", -6}, {"/chain/t7", 21}, {"/chain/t8", 15}, {"/humidity", 45.667332},
          {"/cTemp", 14.49}, {"/fTemp", 58.082001}}},
        {"all 0xFF",
         all_ff(),
         {{"/calibration/H0", 127}, {"/calibration/H2", -1}, {"/calibration/Temp0", 1023},
          {"/raw/hum", -1}, {"/raw/temp", 65535}, {"/chain/t3", 0}, {"/humidity", nullptr}},
         "no_sensor"},
        {"absent sensor",
         absent(),
         {{"/calibration/T3", -1}, {"/chain/t7", 127}, {"/cTemp", nullptr}},
         "no_sensor"},
        {"signed calibration words",
         image_with({{0x3C, 0xF6}, {0x3D, 0xFF}, {0x36, 0x00}, {0x37, 0x80}}),
         {{"/calibration/T2", -10}, {"/calibration/H2", -32768}, {"/chain/t5", 710}}},
        {"10-bit temperature points",
         image_with({{0x35, 0x0F}}),
         {{"/calibration/Temp0", 936}, {"/calibration/Temp1", 792}, {"/chain/t1", -144}, {"/chain/t7", 117}},
         "ok",
         // 117 + (99 - 117) * (114 - 300) / (700 - 300) = 125.37 C, above 120
         "cTemp 125.370003 C is outside the sensor's operating range, -40 to 120 C"},
        {"signed and folded output words",
         image_with({{0x28, 0x00}, {0x29, 0x80}, {0x2A, 0xFF}, {0x2B, 0xFF}}),
         {{"/raw/hum", -32768}, {"/raw/temp", 65535}, {"/chain/t3", -301}},
         "ok",
         // 29 + (75 - 29) * (-32768 - 2000) / 6000 = -237.55 %
         "humidity -237.554672 % is outside 0 to 100 %, no humidity a sensor can show"},
        // The edges of the plausible ranges are plausible: no note. With H1
        // 89 (0x31 = 178) humidity is 29 + 60 * (hum - 2000) / 6000; with T3
        // 1700 cTemp is 21 + 14 * (temp - 300) / 1400.
        {"humidity 100 %, the top of its range",
         image_with({{0x31, 0xB2}, {0x28, 0x8C}, {0x29, 0x23}}), // hum 9100
         {{"/raw/hum", 9100}, {"/humidity", 100.0}}},
        {"humidity 0 %, the bottom of its range",
         image_with({{0x31, 0xB2}, {0x28, 0x7C}, {0x29, 0xFC}}), // hum -900
         {{"/raw/hum", -900}, {"/humidity", 0.0}}},
        {"cTemp 120 C, the top of the operating range",
         image_with({{0x3E, 0xA4}, {0x3F, 0x06}, {0x2A, 0xD8}, {0x2B, 0x27}}), // temp 10200
         {{"/raw/temp", 10200}, {"/cTemp", 120.0}}},
        {"cTemp -40 C, the bottom of the operating range",
         image_with({{0x3E, 0xA4}, {0x3F, 0x06}, {0x2A, 0x58}, {0x2B, 0xE9}}), // temp -5800
         {{"/raw/temp", 59736}, {"/cTemp", -40.0}}},
        {"equal humidity points",
         image_with({{0x3A, 0xD0}, {0x3B, 0x07}}),
         {{"/chain/test2", 0}, {"/chain/test4", 0}, {"/chain/test5", 29}, {"/humidity", nullptr}}},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace = run_trace(c.image);
        std::string dump = temp_path("roundtrip.i2cdump");
        std::remove(dump.c_str());
        auto d = decode(trace, {"-", "--registers-out", dump});
        ASSERT_EQ(d.records.size(), 1u);
        const json &r = d.records[0];
        EXPECT_EQ(r["run"], 1);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["problems"], json::array());
        // A run with no sensor is consistent, but it is a finding: exit 1
        // and its one note.
        const bool ok = std::string(c.status) == "ok";
        EXPECT_EQ(d.status, ok ? 0 : 1) << d.err;
        if (c.implausible) {
            EXPECT_EQ(r["notes"], json::array({c.implausible}));
            EXPECT_EQ(d.err, std::string("humitrace-decode: run 1: warning: ") + c.implausible + "\n");
        } else {
            EXPECT_EQ(r["notes"].size(), ok ? 0u : 1u) << r["notes"];
            EXPECT_EQ(d.err, ok ? "" : "humitrace-decode: run 1: note: every register line shows 255, as when no "
                                       "sensor answers at 0x5F\n");
        }

        json registers = json::object();
        for (int reg : kShownRegisters) {
            char key[8];
            std::snprintf(key, sizeof key, "0x%02x", reg);
            registers[key] = c.image.present ? c.image.value[static_cast<std::size_t>(reg)] : 0xFF;
        }
        EXPECT_EQ(r["registers"], registers);
        for (const auto &[pointer, value] : c.values) {
            const json &got = r.at(json::json_pointer(pointer));
            if (value.is_number_float())
                EXPECT_DOUBLE_EQ(got.get<double>(), value.get<double>()) << pointer;
            else
                EXPECT_EQ(got, value) << pointer;
        }
        EXPECT_EQ(sim_trace({"--registers", dump}), trace);
    }
}

namespace {

std::vector<std::string> golden_lines() { return split_lines(data_file("default.trace")); }

std::string joined(const std::vector<std::string> &lines, const std::string &end = "\n\r")
{
    std::string s;
    for (const std::string &l : lines)
        s += l + end;
    return s;
}

// The golden trace with line `n` (from 1) replaced.
std::string with_line(int n, const std::string &text)
{
    auto lines = golden_lines();
    lines[static_cast<std::size_t>(n - 1)] = text;
    return joined(lines);
}

// The golden trace without lines `from` to `to`.
std::string without_lines(int from, int to)
{
    auto lines = golden_lines();
    lines.erase(lines.begin() + (from - 1), lines.begin() + to);
    return joined(lines);
}

std::string first_lines(int n)
{
    auto lines = golden_lines();
    lines.resize(static_cast<std::size_t>(n));
    return joined(lines);
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

struct Expected {
    int run; // from 1
    int line;
    const char *kind;
    const char *says;
    const char *shown = "", *expected = "";
};

struct Damaged {
    const char *name;
    std::string input;
    std::vector<const char *> statuses; // one per run
    std::vector<Expected> problems;
    bool only_these = true;
    const char *note = "";               // a note that run 1 must carry
    std::vector<const char *> logged_at = {}; // one per run; none: no run has one
};

// The trace as a terminal program logs it: every line it sees, up to its
// "\n", behind a time stamp. With "\n\r" line ends the "\r" comes after
// the stamp of the next line.
std::string stamped(const std::string &trace, const char *format)
{
    std::string s;
    int n = 0;
    for (std::size_t at = 0; at < trace.size(); ++n) {
        std::size_t end = trace.find('\n', at);
        end = end == std::string::npos ? trace.size() : end + 1;
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, format, n);
        s += stamp + trace.substr(at, end - at);
        at = end;
    }
    return s;
}

const char kBracketTime[] = "[12:34:56.%03d] ";
const char kBracketDate[] = "[2026-12-24 12:34:56.%03d] ";
const char kBareTime[] = "12:34:56.%03d ";

} // namespace

TEST(DecodeDamaged, EachDamageIsReportedWhereItIs)
{
    const std::string trace = data_file("default.trace");
    const Damaged cases[] = {
        {"a missing line", without_lines(10, 10), {"broken"},
         {{1, 10, "missing", "missing (expected \"H1 value:\")"}}},
        {"three missing lines", without_lines(10, 12), {"broken"},
         {{1, 10, "missing", "lines 11 to 12 (expected \"H1 value:\" first)"}}},
        {"a missing line with a repeated label", without_lines(3, 3), {"broken"},
         {{1, 3, "missing", "\"l_config_1 value:\""}}},
        // The last line is a later position the lost one's successor fits.
        {"a missing next-to-last line", without_lines(68, 68), {"broken"},
         {{1, 68, "missing", "missing (expected \"cTemp value: \")"}}},
        {"a wrong label", with_line(24, "T1 valeu:24"), {"broken"}, {{1, 24, "label", "got \"T1 valeu:24\""}}},
        {"an extra line", with_line(20, "debug: hello\n\rH3:8000"), {"broken"},
         {{1, 20, "extra", "\"debug: hello\""}}},
        {"a value not of its form", with_line(25, "l_reg_0_35 value:4x"), {"broken"},
         {{1, 25, "value", "register byte"}}},
        {"a flipped digit in the integer chain", with_line(56, "test3 value: 100014"), {"broken"},
         {{1, 56, "mismatch", "100014", "100014", "100004"}}},
        {"a flipped digit in cTemp", with_line(68, "cTemp value: 14.480000"), {"broken"},
         {{1, 68, "mismatch", "14.480000", "14.480000", "14.490000"}}},
        {"a wrong constant", with_line(42, "text[0]:169"), {"broken"}, {{1, 42, "mismatch", "", "169", "168"}}},
        // "%d" of an int reaches -2147483648: a value of the line's form,
        // inconsistent; one past either end is no int the firmware prints.
        {"the lowest int in the integer chain", with_line(56, "test3 value: -2147483648"), {"broken"},
         {{1, 56, "mismatch", "-2147483648", "-2147483648", "100004"}}},
        {"the highest int in the integer chain", with_line(56, "test3 value: 2147483647"), {"broken"},
         {{1, 56, "mismatch", "2147483647", "2147483647", "100004"}}},
        {"one below the lowest int", with_line(56, "test3 value: -2147483649"), {"broken"},
         {{1, 56, "value", "expected a whole number"}}},
        {"one above the highest int", with_line(56, "test3 value: 2147483648"), {"broken"},
         {{1, 56, "value", "expected a whole number"}}},
        {"a failed read shown with the calibration of a good one",
         with_line(6, "l_reg_1 value:-1"),
         {"broken"},
         {{1, 9, "mismatch", "", "29", "127"}},
         false,
         "register 0x30 failed"},
        {"a truncated run", first_lines(40), {"broken"}, {{1, 41, "truncated", "ends after line 40 of 69"}}},
        {"a run cut off inside a line", first_lines(40) + "l_reg_0_8", {"broken"},
         {{1, 41, "truncated", "inside a line"}}},
        {"a reset in the middle of a run", first_lines(40) + trace, {"broken", "ok"},
         {{1, 41, "truncated", "a new run begins"}}},
        {"two runs back to back with noise between them",
         "\x01\x7fgarbage\n\rl_reg_0_28 va" + trace + "noise\n\r\n\r" + trace,
         {"ok", "ok"},
         {}},
        {"\\r\\n line ends", replace_all(trace, "\n\r", "\r\n"), {"ok"}, {}},
        {"\\n line ends", replace_all(trace, "\n\r", "\n"), {"ok"}, {}},
        {"\\n\\n line ends, as a cooked terminal makes them", replace_all(trace, "\n\r", "\n\n"), {"ok"}, {}},
        {"a register that changed between reads", with_line(40, "l_reg_0_28 value:79"), {"ok"}, {}, true,
         "register 0x28 changed between reads"},
        {"the last output register changed between reads", with_line(46, "text[3] value:1"), {"ok"}, {}, true,
         "register 0x2b changed between reads: 1 (line 46), 0 (line 50)"},
        // The last line is the one place where the line after a wrong one
        // is not part of the run yet.
        {"an extra line before the last", with_line(69, "debug: hello\n\rfTemp value: 58.082001"), {"broken"},
         {{1, 69, "extra", "\"debug: hello\""}}},
        {"a wrong last line", with_line(69, "fTemp valeu: 58.082001"), {"broken"},
         {{1, 69, "label", "got \"fTemp valeu: 58.082001\""}}},
        {"a wrong last line, then noise", with_line(69, "fTemp valeu: 58.082001") + "noise\n\r", {"broken"},
         {{1, 69, "label", "got \"fTemp valeu: 58.082001\""}}},
        {"a wrong last line, then the next run", with_line(69, "fTemp valeu: 58.082001") + trace,
         {"broken", "ok"}, {{1, 69, "label", "got \"fTemp valeu: 58.082001\""}}},
        {"a wrong last line without a line end", with_line(69, "fTemp valeu: 58.082001").substr(0, trace.size() - 1),
         {"broken"}, {{1, 69, "label", "got \"fTemp valeu: 58.082001\""}}},
        // Between runs the firmware sends only banners: a line 2 there
        // begins a run whose banner was lost. Before the first run it may
        // be a capture begun mid-run, and stays noise.
        {"a lost banner after a run", trace + without_lines(1, 1), {"ok", "broken"},
         {{2, 1, "missing", "missing (expected \"start of i2c \")"}}},
        {"a damaged banner, then noise: the line in its place", trace + with_line(1, "start of i2c!\n\rnoise"),
         {"ok", "broken"}, {{2, 1, "label", "expected \"start of i2c \", got \"noise\""}}},
        {"a lost banner after a wrong last line", with_line(69, "fTemp valeu: 58.082001") + without_lines(1, 1),
         {"broken", "broken"}, {{1, 69, "label", "valeu"}, {2, 1, "missing", "start of i2c"}}},
        {"a lost banner before the first run", without_lines(1, 1) + trace, {"ok"}, {}},
        // Captures with the time stamps of terminal programs.
        {"[HH:MM:SS.mmm] stamps", stamped(trace, kBracketTime), {"ok"}, {}, true, "", {"12:34:56.000"}},
        {"[YYYY-MM-DD HH:MM:SS.mmm] stamps", stamped(trace, kBracketDate), {"ok"}, {}, true, "",
         {"2026-12-24 12:34:56.000"}},
        {"HH:MM:SS.mmm stamps and \\n line ends", stamped(replace_all(trace, "\n\r", "\n"), kBareTime), {"ok"},
         {}, true, "", {"12:34:56.000"}},
        {"stamps and \\r\\n line ends", stamped(replace_all(trace, "\n\r", "\r\n"), kBracketTime), {"ok"}, {},
         true, "", {"12:34:56.000"}},
        {"stamped runs with noise before and between them", stamped("noise\n\r" + trace + "noise\n\r" + trace, kBareTime),
         {"ok", "ok"}, {}, true, "", {"12:34:56.001", "12:34:56.071"}},
        {"a stamped run with a wrong label", stamped(with_line(24, "T1 valeu:24"), kBracketDate), {"broken"},
         {{1, 24, "label", "got \"T1 valeu:24\""}}, true, "", {"2026-12-24 12:34:56.000"}},
        {"a stamped run with a damaged banner: the time of the line in its place",
         stamped(trace + with_line(1, "s#tart of i2c "), kBracketTime), {"ok", "broken"},
         {{2, 1, "label", "got \"s#tart of i2c \""}}, true, "", {"12:34:56.000", "12:34:56.069"}},
        {"a stamped run with a lost banner: the time of its line 2",
         stamped(trace + without_lines(1, 1), kBareTime), {"ok", "broken"},
         {{2, 1, "missing", "start of i2c"}}, true, "", {"12:34:56.000", "12:34:56.069"}},
        {"a stamped run with an extra line before the last",
         stamped(with_line(69, "debug: hello\n\rfTemp value: 58.082001"), kBracketTime), {"broken"},
         {{1, 69, "extra", "\"debug: hello\""}}, true, "", {"12:34:56.000"}},
    };
    for (const Damaged &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode(c.input);
        bool all_ok = true;
        ASSERT_EQ(d.records.size(), c.statuses.size()) << d.out;
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            EXPECT_EQ(d.records[i]["run"], i + 1);
            EXPECT_EQ(d.records[i]["status"], c.statuses[i]);
            all_ok = all_ok && std::string(c.statuses[i]) == "ok";
            if (c.logged_at.empty())
                EXPECT_FALSE(d.records[i].contains("logged_at")) << d.records[i]["logged_at"];
            else
                EXPECT_EQ(d.records[i]["logged_at"], c.logged_at.at(i));
        }
        EXPECT_EQ(d.status, all_ok ? 0 : 1);
        std::size_t listed = 0;
        for (const json &r : d.records)
            listed += r["problems"].size();
        if (c.only_these) {
            EXPECT_EQ(listed, c.problems.size()) << d.err;
        }
        for (const Expected &e : c.problems) {
            const json &problems = d.records[static_cast<std::size_t>(e.run - 1)]["problems"];
            const json *found = nullptr;
            for (const json &p : problems)
                if (p["line"] == e.line && p["kind"] == e.kind)
                    found = &p;
            ASSERT_NE(found, nullptr) << "no " << e.kind << " at line " << e.line << " in " << problems.dump();
            EXPECT_NE((*found)["message"].get<std::string>().find(e.says), std::string::npos) << *found;
            if (*e.expected) {
                EXPECT_EQ((*found)["shown"], e.shown);
                EXPECT_EQ((*found)["expected"], e.expected);
            }
            std::string where = "run " + std::to_string(e.run) + ", line " + std::to_string(e.line) + ": ";
            EXPECT_NE(d.err.find(where), std::string::npos) << d.err;
        }
        if (*c.note) {
            std::string notes = d.records[0]["notes"].dump();
            EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
        }
    }
}

TEST(DecodeStatus, RunsWithoutASensorOrWithAFailedReadAreFindings)
{
    sim::RegisterImage one_answer = all_ff();
    one_answer.value[0x10] = 0x1B;
    const std::string one_answer_dump =
        temp_file("one_answer.i2cdump", sim::write_i2cdump(one_answer, [] {
                      std::array<bool, 128> all{};
                      all.fill(true);
                      return all;
                  }()));
    struct Case {
        const char *name;
        std::vector<std::string> sim_args;
        const char *status;
        const char *note = ""; // the one note the run carries, as the README shows it
    };
    const Case cases[] = {
        {"the default sensor", {}, "ok"},
        {"a single register at 255 is a value", {"--set", "0x10=0xff"}, "ok"},
        {"every register line but one at 255", {"--registers", one_answer_dump}, "ok"},
        {"no sensor", {"--absent"}, "no_sensor"},
        {"a failed read (-1 on line 6)", {"--fault", "arbitration@5"}, "failed_read",
         "line 6: the read of register 0x30 failed (-1); its byte counts as 255"},
        {"failed reads and 255 everywhere else", {"--fault", "sda-low@1"}, "failed_read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = sim_trace(c.sim_args);
        const bool ok = std::string(c.status) == "ok";
        auto d = decode(trace);
        EXPECT_EQ(d.status, ok ? 0 : 1) << d.err;
        ASSERT_EQ(d.records.size(), 1u);
        EXPECT_EQ(d.records[0]["status"], c.status);
        EXPECT_EQ(d.records[0]["problems"], json::array());
        EXPECT_FALSE(d.records[0]["calibration"]["H0"].is_null()); // the record is whole
        if (*c.note) {
            EXPECT_EQ(d.records[0]["notes"], json::array({c.note}));
        }

        auto csv = decode(trace, {"--format", "csv", "-"}, false);
        EXPECT_EQ(csv.status, d.status);
        auto rows = split_lines(replace_all(csv.out, "\n", "\n\r"));
        ASSERT_EQ(rows.size(), 2u) << csv.out;
        EXPECT_EQ(rows[1].rfind("1," + std::string(c.status) + ",", 0), 0u) << rows[1];
    }
}

// What the README says of replaying a run with a failed read: the dump
// has XX for the register, and a register that does not answer reads
// 255, so the replay shows 255 where the run showed -1, and nothing else
// changes.
TEST(DecodeRoundTrip, AFailedReadReplaysAs255)
{
    const std::string trace = sim_trace({"--fault", "arbitration@5"});
    const std::string dump = temp_path("failed_read.i2cdump");
    auto d = decode(trace, {"-", "--registers-out", dump});
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_TRUE(d.records[0]["registers"]["0x30"].is_null());

    auto shown = split_lines(trace);
    ASSERT_EQ(shown.size(), 69u);
    EXPECT_EQ(shown[5], "l_reg_1 value:-1");

    auto replayed = split_lines(sim_trace({"--registers", dump}));
    ASSERT_EQ(replayed.size(), 69u);
    for (std::size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(replayed[i], i == 5 ? "l_reg_1 value:255" : shown[i]) << "line " << i + 1;
}

namespace {

// The table of the 69 lines in README.md: each line's number and what the
// default run prints there.
std::vector<std::string> readme_lines()
{
    const std::string readme = read_file(std::string(HUMITRACE_TEST_DATA) + "/../../README.md");
    std::vector<std::string> lines;
    const std::regex row(R"(^\| (\d+) \| `([^`]*)` \|)");
    std::istringstream in(readme);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, row) && std::stoul(m[1]) == lines.size() + 1)
            lines.push_back(m[2]);
    }
    return lines;
}

// A damage to a line: to its label, or to its value, out of the form the
// firmware prints.
struct Damage {
    const char *name;
    std::function<std::string(const std::string &label, const std::string &value)> apply;
    bool to_value;         // a value problem, where the line has a value
    const char *says = ""; // what the problem's message must say then
};

} // namespace

// Every line of the run, the first and the last included, damaged in its
// label and in its value, between two whole runs: the damaged run is
// reported at that line, and the runs around it are untouched. The lines
// come from README.md's table and the shared trace, not from the decoder.
TEST(DecodeDamaged, EveryLineIsReportedWhereverItIsDamaged)
{
    const std::vector<std::string> lines = readme_lines();
    ASSERT_EQ(lines.size(), 69u);
    ASSERT_EQ(lines, golden_lines());
    const Damage damages[] = {
        {"a character in its label",
         [](const std::string &label, const std::string &value) {
             return label.substr(0, 1) + "#" + label.substr(1) + value;
         },
         false},
        {"a leading zero in its value",
         [](const std::string &label, const std::string &value) {
             if (value.empty())
                 return label + "0"; // no value: text after the fixed text
             std::size_t sign = value[0] == '-' ? 1 : 0;
             return label + value.substr(0, sign) + "0" + value.substr(sign);
         },
         true, "a leading zero, which the firmware's"},
        {"a letter after its value",
         [](const std::string &label, const std::string &value) { return label + value + "x"; }, true},
    };
    const std::regex value_at_end(R"(^(.*[^-0-9.])(-?[0-9]+(\.[0-9]+)?)$)");
    const std::string trace = data_file("default.trace");
    for (int n = 1; n <= 69; ++n) {
        const std::string &text = lines[static_cast<std::size_t>(n - 1)];
        std::smatch m;
        // Lines 1 and 7 are fixed text; every other ends in its value.
        const bool has_value = std::regex_match(text, m, value_at_end);
        EXPECT_EQ(has_value, n != 1 && n != 7) << text;
        const std::string label = has_value ? std::string(m[1]) : text, value = has_value ? std::string(m[2]) : "";
        for (const Damage &damage : damages) {
            const std::string damaged = damage.apply(label, value);
            SCOPED_TRACE("line " + std::to_string(n) + ", " + damage.name + ": " + damaged);
            auto d = decode(trace + with_line(n, damaged) + trace);
            EXPECT_EQ(d.status, 1);
            if (d.records.size() != 3u) {
                ADD_FAILURE() << d.records.size() << " records, not 3: " << d.err;
                continue;
            }
            EXPECT_EQ(d.records[0]["status"], "ok");
            EXPECT_EQ(d.records[1]["status"], "broken");
            EXPECT_EQ(d.records[2]["status"], "ok");
            const json &problems = d.records[1]["problems"];
            if (problems.size() != 1u) {
                ADD_FAILURE() << "not one problem: " << problems.dump();
                continue;
            }
            EXPECT_EQ(problems[0]["line"], n) << problems.dump();
            // Fixed text has no value: anything after it is a wrong label.
            const bool value_problem = damage.to_value && has_value;
            EXPECT_EQ(problems[0]["kind"], value_problem ? "value" : "label") << problems.dump();
            if (value_problem) {
                EXPECT_NE(problems[0]["message"].get<std::string>().find(damage.says), std::string::npos)
                    << problems[0]["message"];
            }
            EXPECT_NE(d.err.find("run 2, line " + std::to_string(n) + ": "), std::string::npos) << d.err;
        }
    }
}

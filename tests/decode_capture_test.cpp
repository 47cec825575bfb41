// humitrace-decode on captures as terminal programs save them: every time
// stamp form they write, line ends and encodings they change, a capture at
// the wrong rate and a prefix the decoder does not know; and the messages
// for mistakes on the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "testing/run.h"
#include "tests/decode_support.h"
#include "tools/sim/sim_cli.h"

using namespace testing_support;
using decode_testing::decode;
using decode_testing::Decoded;

namespace {

// The lines of the default run as a logger sees them: split at each "\n",
// so that the firmware's "\r" comes first on the next line.
std::vector<std::string> logged_lines()
{
    std::vector<std::string> lines;
    std::string trace = data_file("default.trace");
    std::size_t from = 0;
    for (std::size_t at; (at = trace.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(trace.substr(from, at - from));
    return lines;
}

// A capture whose line k (from 0) carries `stamp(k)` in front of it; with
// `cr_first`, the "\r" the firmware sent after the last "\n" stands before
// the stamp, as a logger that stamps at the first printable byte writes it.
std::string stamped(const std::function<std::string(int)> &stamp, bool cr_first = false)
{
    std::string capture;
    int k = 0;
    for (std::string line : logged_lines()) {
        std::string cr;
        if (cr_first && !line.empty() && line[0] == '\r') {
            cr = "\r";
            line.erase(0, 1);
        }
        capture += cr + stamp(k++) + line + "\n";
    }
    return capture;
}

std::string two(int v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v % 60);
    return buf;
}

std::string three(int v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", v % 1000);
    return buf;
}

std::string utf16(const std::string &text, bool little, bool bom)
{
    std::string out;
    if (bom)
        out += little ? "\xff\xfe" : "\xfe\xff";
    for (char c : text)
        out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
}

// The bytes a receiver at `rate` makes of the trace sent at 115200 8N1:
// it waits for a start bit's falling edge, samples each of its bits in
// the middle, and takes a byte whatever the stop bit shows.
std::string received_at(const std::string &sent, double rate)
{
    std::vector<int> wire; // one sample per sender bit, idle high
    for (int i = 0; i < 20; ++i)
        wire.push_back(1);
    for (unsigned char c : sent) {
        wire.push_back(0);
        for (int b = 0; b < 8; ++b)
            wire.push_back((c >> b) & 1);
        wire.push_back(1);
    }
    for (int i = 0; i < 20; ++i)
        wire.push_back(1);
    const double per_bit = 115200.0 / rate; // sender bits per receiver bit
    auto at = [&wire](double t) {
        auto i = static_cast<std::size_t>(t);
        return i < wire.size() ? wire[i] : 1;
    };
    std::string got;
    for (double t = 1; t < static_cast<double>(wire.size());) {
        if (!(at(t - 1) == 1 && at(t) == 0)) {
            t += 1;
            continue;
        }
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b)
            byte |= static_cast<unsigned>(at(t + per_bit * (1.5 + b))) << b;
        got += static_cast<char>(byte);
        t = std::floor(t + per_bit * 9.5); // in the stop bit: look for the next start bit from there
    }
    return got;
}

struct Form {
    const char *name; // the program and the form, as its documentation shows it
    std::string capture;
    const char *logged_at; // the banner's stamp, or nullptr for none
    const char *note;      // the one note the record carries, or nullptr
};

std::vector<Form> stamp_forms()
{
    return {
        // tio's 24hour format, as its README shows key commands: "[20:19:12.040] "
        {"tio --timestamp (24hour)", stamped([](int k) { return "[20:19:" + two(12 + k) + "." + three(40 + k) + "] "; }),
         "20:19:12.040", nullptr},
        // tio's README, a log of an older version: "^M[12:47:17] ", whole
        // seconds and the "\r" in front of the stamp
        {"tio, whole seconds, \\r before the stamp", stamped([](int k) { return "[12:47:" + two(17 + k) + "] "; }, true),
         "12:47:17", nullptr},
        {"whole seconds, \\r after the stamp", stamped([](int k) { return "[12:47:" + two(17 + k) + "] "; }),
         "12:47:17", nullptr},
        // tio --timestamp-format iso8601: "YYYY-MM-DDThh:mm:ss.sss"
        {"tio --timestamp-format iso8601",
         stamped([](int k) { return "[2026-12-24T12:00:" + two(k) + "." + three(k) + "] "; }),
         "2026-12-24T12:00:00.000", nullptr},
        // date --rfc-3339's form, a blank between date and time
        {"date and time with a blank",
         stamped([](int k) { return "[2026-12-24 12:00:" + two(k) + "." + three(k) + "] "; }),
         "2026-12-24 12:00:00.000", nullptr},
        {"a bare time", stamped([](int k) { return "12:00:" + two(k) + "." + three(k) + " "; }), "12:00:00.000",
         nullptr},
        // a common IDE's serial monitor: "HH:MM:SS.mmm -> "
        {"an IDE's serial monitor, \"->\"", stamped([](int k) { return "12:00:" + two(k) + "." + three(k) + " -> "; }),
         "12:00:00.000", nullptr},
        // date --iso-8601=ns in a `while read` loop: comma, 9 decimals, offset
        {"date --iso-8601=ns and \"|\"",
         stamped([](int k) { return "2026-12-24T12:00:" + two(k) + ",123456" + three(k) + "+00:00 | "; }),
         "2026-12-24T12:00:00,123456000+00:00", nullptr},
        // dmesg --time-format iso: YYYY-MM-DD<T>HH:MM:SS,<microseconds><+><offset>
        {"dmesg --time-format iso",
         stamped([](int k) { return "2026-12-24T12:00:" + two(k) + ",123" + three(k) + "+0100 "; }),
         "2026-12-24T12:00:00,123000+0100", nullptr},
        // date --rfc-3339=seconds: "2006-08-14 02:34:56-06:00", then ":"
        {"date --rfc-3339=seconds and \":\"",
         stamped([](int k) { return "2026-12-24 12:00:" + two(k) + "-06:00: "; }), "2026-12-24 12:00:00-06:00",
         nullptr},
        {"UTC, \"Z\", in brackets", stamped([](int k) { return "[12:00:" + two(k) + "." + three(k) + "Z] "; }),
         "12:00:00.000Z", nullptr},
        // seconds since the start, right-aligned, as the kernel log has them
        {"seconds since the start", stamped([](int k) {
             char buf[32];
             std::snprintf(buf, sizeof buf, "[%5d.%06d] ", 12 + k / 10, 345678 + k);
             return std::string(buf);
         }),
         "12.345678", nullptr},
        {"nine decimals", stamped([](int k) { return "[12:00:" + two(k) + ".123456789] "; }), "12:00:00.123456789",
         nullptr},
    };
}

std::vector<Form> text_forms()
{
    const std::string trace = data_file("default.trace");
    std::string cr_only = trace;
    std::erase(cr_only, '\n');
    std::string crlf;
    for (const std::string &line : split_lines(trace))
        crlf += line + "\r\n";
    return {
        {"\\r alone ends each line", cr_only, nullptr,
         "its lines end in \"\\r\" alone (no line feed), as a capture program may save them; read as line ends"},
        {"\\r\\n line ends", crlf, nullptr, nullptr},
        {"UTF-16LE with a BOM", utf16(trace, true, true), nullptr,
         "the input is UTF-16 (little-endian, with a byte order mark), as a shell redirect writes text on some "
         "systems; read as text"},
        {"UTF-16LE without a BOM", utf16(trace, true, false), nullptr,
         "the input is UTF-16 (little-endian, without a byte order mark), as a shell redirect writes text on some "
         "systems; read as text"},
        {"UTF-16BE with a BOM", utf16(trace, false, true), nullptr,
         "the input is UTF-16 (big-endian, with a byte order mark), as a shell redirect writes text on some "
         "systems; read as text"},
        {"UTF-16LE with a BOM, stamped", utf16(stamped([](int k) { return "[12:00:" + two(k) + ".000] "; }), true, true),
         "12:00:00.000",
         "the input is UTF-16 (little-endian, with a byte order mark), as a shell redirect writes text on some "
         "systems; read as text"},
    };
}

void expect_default_record(const Decoded &d, const Form &f)
{
    ASSERT_EQ(d.records.size(), 1u) << d.err;
    const nlohmann::json &r = d.records[0];
    EXPECT_EQ(r["status"], "ok") << r["problems"];
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_DOUBLE_EQ(r["humidity"].get<double>(), 45.667332);
    EXPECT_DOUBLE_EQ(r["cTemp"].get<double>(), 14.49);
    EXPECT_EQ(r["registers"]["0x10"], 27);
    if (f.logged_at)
        EXPECT_EQ(r["logged_at"], f.logged_at);
    else
        EXPECT_FALSE(r.contains("logged_at"));
    if (f.note) {
        EXPECT_EQ(r["notes"], nlohmann::json::array({f.note}));
        EXPECT_EQ(d.err, std::string("humitrace-decode: run 1: note: ") + f.note + "\n");
    } else {
        EXPECT_EQ(r["notes"], nlohmann::json::array());
        EXPECT_EQ(d.err, "");
    }
}

} // namespace

TEST(DecodeCapture, EveryTimeStampFormGivesTheRunAndTheBannersTime)
{
    for (const Form &f : stamp_forms()) {
        SCOPED_TRACE(f.name);
        // From a file and from a stream, fed byte by byte.
        expect_default_record(decode("", {temp_file("stamp-form.log", f.capture)}), f);
        expect_default_record(decode(f.capture), f);
    }
}

TEST(DecodeCapture, ChangedLineEndsAndUtf16AreReadWithANote)
{
    for (const Form &f : text_forms()) {
        SCOPED_TRACE(f.name);
        expect_default_record(decode("", {temp_file("text-form.log", f.capture)}), f);
        expect_default_record(decode(f.capture), f);
    }
}

// A prefix on every line that is no stamp known here: said once, and the
// lines read behind it.
TEST(DecodeCapture, AnUnknownPrefixIsOneProblemNotSixtyEight)
{
    // A form of no capture program's, and stamps with a tenth decimal,
    // past the nanosecond: no known form, every line alike.
    const std::pair<std::function<std::string(int)>, std::string> prefixes[] = {
        {[](int k) { return "<2026/12/24 12:00:" + two(k) + "> "; }, "<2026/12/24 12:00:00> "},
        {[](int k) { return "[12:00:" + two(k) + ".1234567890] "; }, "[12:00:00.1234567890] "},
        {[](int k) { return "12:00:" + two(k) + ".1234567890 "; }, "12:00:00.1234567890 "},
        {[](int k) { return "2026-12-24T12:00:" + two(k) + ",1234567890+00:00 | "; },
         "2026-12-24T12:00:00,1234567890+00:00 | "},
        {[](int k) {
             char buf[32];
             std::snprintf(buf, sizeof buf, "[%5d.%010d] ", 12 + k / 10, 1234567890 + k);
             return std::string(buf);
         },
         "[   12.1234567890] "},
    };
    for (const auto &[stamp, first] : prefixes) {
        SCOPED_TRACE(first);
        Decoded d = decode(stamped(stamp));
        ASSERT_EQ(d.records.size(), 1u);
        const nlohmann::json &r = d.records[0];
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(r["status"], "broken");
        EXPECT_FALSE(r.contains("logged_at"));
        ASSERT_EQ(r["problems"].size(), 1u) << r["problems"];
        EXPECT_EQ(r["problems"][0]["line"], 1);
        EXPECT_EQ(r["problems"][0]["kind"], "prefix");
        const std::string says = "every line begins with \"" + first + "\", which is not a known timestamp "
                                 "form; known forms: a time hh:mm:ss with 1 to 9 decimals or none";
        EXPECT_EQ(r["problems"][0]["message"].get<std::string>().substr(0, says.size()), says);
        EXPECT_DOUBLE_EQ(r["humidity"].get<double>(), 45.667332);
        // One line on standard error.
        EXPECT_EQ(std::count(d.err.begin(), d.err.end(), '\n'), 1) << d.err;
    }

    // Noise before the banner is no prefix: the lines after it have none.
    std::string trace = data_file("default.trace");
    Decoded d = decode("\x01\xfe" "garbage " + trace);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0]["status"], "ok") << d.records[0]["problems"];
}

// 115200 8N1 read at other rates: bytes that are not text, and a message
// that names the likely cause rather than "no run found".
TEST(DecodeCapture, ACaptureAtTheWrongRateSaysSo)
{
    const std::regex says("humitrace-decode: .*: no run found, and [0-9]+ of [0-9]+ bytes are not text: captured at "
                          "the wrong rate\\? the firmware sends 115200 8N1\n");
    for (double rate : {9600.0, 19200.0, 38400.0}) {
        SCOPED_TRACE(rate);
        std::string capture = received_at(data_file("default.trace"), rate);
        ASSERT_GT(capture.size(), 32u);
        Decoded d = decode("", {temp_file("rate.log", capture)});
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.out, "");
        EXPECT_TRUE(std::regex_match(d.err, says)) << d.err;
    }
    // At the right rate the same receiver gives the trace itself.
    EXPECT_EQ(received_at(data_file("default.trace"), 115200), data_file("default.trace"));
    // Text that holds no run is still just that.
    Decoded d = decode("hello\n\rworld\n\r");
    EXPECT_EQ(d.err, "humitrace-decode: -: no run found (no line \"start of i2c \")\n");
}

// The CSV row names its input and a broken run's first problem, so that
// the rows of several decodes can be joined; --no-header for the later ones.
TEST(DecodeCapture, CsvRowsCarryTheirSourceAndFirstProblem)
{
    std::string trace = data_file("default.trace");
    std::string bad = trace;
    bad.replace(bad.find("test3 value: 100004"), 19, "test3 value: 100005");
    const std::string a = temp_file("a,1.log", trace), b = temp_file("b.log", bad);
    Decoded d = decode("", {"--format", "csv", a}, false);
    EXPECT_EQ(d.out, "run,status,humidity,cTemp,fTemp,hum,temp,source,problem\n"
                     "1,ok,45.667332,14.490000,58.082001,4174,114,\"" + a + "\",\n");
    d = decode("", {"--format", "csv", "--no-header", b}, false);
    EXPECT_EQ(d.status, 1);
    // test3 = test * test1 = 46 * 2174 = 100004
    EXPECT_EQ(d.out, "1,broken,45.667332,14.490000,58.082001,4174,114," + b +
                         ",\"line 56: \"\"test3 value: \"\" shows 100005, the register bytes give 100004\"\n");
}

// A consistent run whose result no sensor can show stays ok, with a note
// and a warning, as humitrace-sim warns about --rh 150.
TEST(DecodeCapture, ImplausibleResultsAreOkWithAWarning)
{
    const std::string humidity = " % is outside 0 to 100 %, no humidity a sensor can show";
    const std::string temperature = " C is outside the sensor's operating range, -40 to 120 C";
    struct Case {
        std::vector<std::string> sim;
        int line;          // the result line named, 0 for none
        std::string range; // what the note says of it
    };
    const Case cases[] = {
        {{"--rh", "150"}, 67, humidity},
        {{"--rh", "-5"}, 67, humidity},
        {{"--temp", "130"}, 68, temperature},
        {{"--temp", "-41"}, 68, temperature},
        {{"--rh", "99", "--temp", "-39"}, 0, ""},
        {{"--rh", "1", "--temp", "119"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sim[0] + " " + c.sim[1]);
        CliResult sim = run_sim(c.sim);
        ASSERT_EQ(sim.status, 0) << sim.err;
        Decoded d = decode(sim.out);
        ASSERT_EQ(d.records.size(), 1u);
        EXPECT_EQ(d.records[0]["status"], "ok");
        EXPECT_EQ(d.status, 0);
        if (c.line == 0) {
            EXPECT_EQ(d.records[0]["notes"], nlohmann::json::array());
            EXPECT_EQ(d.err, "");
            continue;
        }
        // The value as the trace shows it: "humidity value: 150.003006".
        std::string shown = split_lines(sim.out)[static_cast<std::size_t>(c.line - 1)];
        std::string name = shown.substr(0, shown.find(' '));
        std::string value = shown.substr(shown.rfind(' ') + 1);
        std::string note = name + " " + value + c.range;
        EXPECT_EQ(d.records[0]["notes"], nlohmann::json::array({note}));
        EXPECT_EQ(d.err, "humitrace-decode: run 1: warning: " + note + "\n");
    }
}

// Mistakes on the command line, and the message that points at the fix:
// exit status 2, one line, nothing on standard output.
TEST(CommandLine, MistakesGetAMessageThatPointsAtTheFix)
{
    const std::string elf = temp_file("firmware.elf", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(60, '\0'));
    const std::string binary = temp_file("binary.i2cdump", "\x7f" "ELF\xe9\xff\n");
    struct Case {
        const char *program; // sim or decode
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"sim", {"--regsiters", "board.i2cdump"},
         "humitrace-sim: --regsiters: unknown option; did you mean --registers? (see --help)\n"},
        {"sim", {"board.i2cdump", "--regsiters"},
         "humitrace-sim: --regsiters: unknown option; did you mean --registers? (see --help)\n"},
        {"sim", {"--timng"}, "humitrace-sim: --timng: unknown option; did you mean --timing? (see --help)\n"},
        {"sim", {"--vdc=run.vcd"}, "humitrace-sim: --vdc: unknown option; did you mean --vcd? (see --help)\n"},
        // Two slips in a short name are still slips.
        {"sim", {"--tmng"}, "humitrace-sim: --tmng: unknown option; did you mean --timing? (see --help)\n"},
        {"decode", {"--fomrt", "csv", "-"},
         "humitrace-decode: --fomrt: unknown option; did you mean --format? (see --help)\n"},
        {"sim", {"--everything"}, "humitrace-sim: --everything: unknown option (see --help)\n"},
        {"sim", {elf}, "humitrace-sim: " + elf + ": an image given without an option; did you mean --image " + elf +
                           "? (see --help)\n"},
        {"sim", {"notes.txt"}, "humitrace-sim: notes.txt: unexpected argument (see --help)\n"},
        {"sim", {"--vcd", "a.vcd", "--vcd", "b.vcd"}, "humitrace-sim: --vcd given twice; give it once\n"},
        {"sim", {"--image", "build/arm/humitrace.hex"},
         "humitrace-sim: --image build/arm/humitrace.hex: a .hex is for a flash programmer; --image needs the ELF "
         "(build/arm/humitrace.elf)\n"},
        {"sim", {"--image", "humitrace.bin"},
         "humitrace-sim: --image humitrace.bin: a .bin is for a flash programmer; --image needs the ELF "
         "(build/arm/humitrace.elf)\n"},
        {"sim", {"--rh", "1", "--rh", "2", "--rh", "3"}, "humitrace-sim: --rh given 3 times; give it once\n"},
        {"sim", {"--registers", binary},
         "humitrace-sim: " + binary + ":1: expected a row label 00: to f0:, got \"\\x7fELF\\xe9\\xff\"\n"},
        {"decode", {"--regsiters-out", "x.i2cdump", "trace.log"},
         "humitrace-decode: --regsiters-out: unknown option; did you mean --registers-out? (see --help)\n"},
        {"decode", {"--foramt", "csv", "-"},
         "humitrace-decode: --foramt: unknown option; did you mean --format? (see --help)\n"},
        {"decode", {"--format", "csv", "--format", "json", "-"}, "humitrace-decode: --format given twice; give it once\n"},
        {"decode", {"a.log", "b.log"}, "humitrace-decode: b.log: unexpected argument (see --help)\n"},
        {"decode", {"--no-header", "-"}, "humitrace-decode: --no-header is for --format csv; JSON records have no header\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        int status = -1;
        std::string out, err;
        if (std::string(c.program) == "sim") {
            CliResult r = run_sim(c.args);
            status = r.status;
            out = r.out;
            err = r.err;
        } else {
            Decoded d = decode("", c.args, false);
            status = d.status;
            out = d.out;
            err = d.err;
        }
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, c.err);
    }
}

TEST(CommandLine, HelpNamesEveryFileVcdWrites)
{
    CliResult r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *what : {".gtkw", ".pvs"})
        EXPECT_NE(r.out.find(what), std::string::npos) << what;
}

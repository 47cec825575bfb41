// humitrace-sim --report: each field against what the run did on the bus,
// for a clean run and for faults whose effect the bus rules tell.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/include/component.h"
#include "testing/run.h"
#include "tools/sim/sim_report.h"

using namespace testing_support;
using json = nlohmann::json;

namespace {

json report_of(std::vector<std::string> args, const std::string &tag)
{
    const std::string path = own_file(tag + ".json");
    args.insert(args.end(), {"--report", path});
    CliResult r = run_sim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(read_file(path), nullptr, false);
}

// When each SendStart call began, in ns, from the bus log's lines.
std::vector<std::uint64_t> starts_in_log(const std::string &log)
{
    std::vector<std::uint64_t> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("I2C_I2CMasterSendStart(") != std::string::npos)
            out.push_back(static_cast<std::uint64_t>(std::llround(std::atof(line.c_str()) * 1000)));
    return out;
}

using Violations = std::map<std::string, std::map<std::string, std::uint64_t>>; // by party, by rule

struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *scl, *sda;  // at the end
    std::set<int> failed;   // transactions whose first byte read failed
    Violations violations;  // the monitor's, all others none
};

std::set<int> from(int first) // first to 24
{
    std::set<int> s;
    for (int n = first; n <= 24; ++n)
        s.insert(n);
    return s;
}

const Case kCases[] = {
    {"a clean run leaves both lines released, breaks no rule", {}, "high", "high", {}, {}},
    // The fault pulls SDA with SCL high as transaction 4's STOP lets it
    // go: a START within the bus free time, and SDA low for good, so no
    // later transaction's read gets a byte.
    {"SDA held low from transaction 5", {"--fault", "sda-low@5"}, "high", "low", from(5), {{"fault", {{"bus free", 1}}}}},
    // SCL held low: no clock pulse more, so nothing more to judge.
    {"SCL held low from transaction 3", {"--fault", "scl-low@3"}, "low", "high", from(3), {}},
    // SDA down and up while SCL is high: a START and a STOP, each sooner
    // after SCL's rise than its setup time.
    {"an SDA glitch in an SCL high phase",
     {"--fault", "sda-glitch@4.10"},
     "high",
     "high",
     {},
     {{"fault", {{"START setup", 1}, {"STOP setup", 1}}}}},
};

TEST(SimReport, ShowsWhatTheRunDidOnTheBus)
{
    int i = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string tag = "report-" + std::to_string(i++);
        json r = report_of(c.args, tag);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["outcome"], "complete");
        EXPECT_TRUE(r["stopped"].is_null());
        EXPECT_EQ(r["lines"], (json{{"scl", c.scl}, {"sda", c.sda}}));

        json &m = r["monitor"];
        EXPECT_GT(m["edges"].get<std::uint64_t>(), 0u);
        std::uint64_t total = 0;
        for (const char *party : {"master", "sensor", "fault", "other"}) {
            SCOPED_TRACE(party);
            auto want = c.violations.count(party) ? c.violations.at(party) : std::map<std::string, std::uint64_t>{};
            std::map<std::string, std::uint64_t> got;
            for (auto &[rule, n] : m["by_party"][party]["by_rule"].items())
                got[rule] = n.get<std::uint64_t>();
            EXPECT_EQ(got, want);
            std::uint64_t sum = 0;
            for (auto &[rule, n] : want)
                sum += n;
            EXPECT_EQ(m["by_party"][party]["violations"], sum);
            total += sum;
            // So few are kept whole, each with its rule and party.
            std::map<std::string, std::uint64_t> kept;
            for (json v : m["kept"])
                if (v["by"] == party)
                    ++kept[v["rule"].get<std::string>()];
            EXPECT_EQ(kept, want);
        }
        EXPECT_EQ(m["violations"], total);

        // The master keeps to the standard-mode minimums and maximums
        // whatever the fault does to the others.
        const std::map<std::string, std::uint64_t> minimum = {
            {"SCL low", 4700}, {"SCL high", 4000}, {"START hold", 4000}, {"START setup", 4700},
            {"STOP setup", 4000}, {"bus free", 4700}, {"data setup", 250}};
        for (auto &[rule, ns] : minimum) {
            if (!m["master_smallest_ns"][rule].is_null()) {
                EXPECT_GE(m["master_smallest_ns"][rule].get<std::uint64_t>(), ns) << rule;
            }
        }
        EXPECT_FALSE(m["master_smallest_ns"]["SCL low"].is_null());
        for (const char *rule : {"data valid", "acknowledge valid"})
            EXPECT_LE(m["largest_ns"]["master"][rule].get<std::uint64_t>(), 3450u) << rule;

        // 24 transactions in order, each read inside it; those the fault
        // holds get no byte.
        json &t = r["transactions"];
        ASSERT_EQ(t.size(), 24u);
        std::set<int> failed;
        for (std::size_t n = 0; n < t.size(); ++n) {
            SCOPED_TRACE("transaction " + std::to_string(n + 1));
            const std::uint64_t start = t[n]["start_ns"], stop = t[n]["stop_ns"], read = t[n]["first_read_ns"];
            // A call on a bus held low returns at once.
            if (c.failed.count(static_cast<int>(n) + 1)) {
                EXPECT_LE(start, read);
                EXPECT_LE(read, stop);
            } else {
                EXPECT_LT(start, read);
                EXPECT_LT(read, stop);
            }
            if (n + 1 < t.size()) {
                EXPECT_LE(stop, t[n + 1]["start_ns"].get<std::uint64_t>());
            }
            if (t[n]["first_read_failed"] == true)
                failed.insert(static_cast<int>(n) + 1);
        }
        EXPECT_EQ(failed, c.failed);

        // The report changes nothing of the run, and its STARTs are the
        // bus log's.
        RunOutputs plain = run_with_outputs(c.args, tag + "-plain");
        std::vector<std::string> with = c.args;
        with.insert(with.end(), {"--report", own_file(tag + "-with.json")});
        RunOutputs reported = run_with_outputs(with, tag + "-with");
        expect_same_outputs(reported, plain);
        std::vector<std::uint64_t> starts;
        for (const json &x : t)
            starts.push_back(x["start_ns"]);
        EXPECT_EQ(starts, starts_in_log(plain.bus_log));
    }
}

// The glitch's findings are dated inside the transaction it strikes, the
// stuck SDA's between the last whole transaction and the next.
TEST(SimReport, KeptViolationsAreDatedWhereTheFaultStruck)
{
    json glitch = report_of({"--fault", "sda-glitch@4.10"}, "glitch");
    json stuck = report_of({"--fault", "sda-low@5"}, "stuck");
    ASSERT_TRUE(glitch.is_object() && stuck.is_object());
    for (const json &v : glitch["monitor"]["kept"]) {
        EXPECT_GT(v["at_ns"].get<std::uint64_t>(), glitch["transactions"][3]["start_ns"].get<std::uint64_t>());
        EXPECT_LT(v["at_ns"].get<std::uint64_t>(), glitch["transactions"][3]["stop_ns"].get<std::uint64_t>());
        EXPECT_GT(v["measured_ns"].get<std::uint64_t>(), 0u) << "a timing rule's phase as it was";
    }
    ASSERT_EQ(stuck["monitor"]["kept"].size(), 1u);
    const std::uint64_t at = stuck["monitor"]["kept"][0]["at_ns"];
    EXPECT_GT(at, stuck["transactions"][3]["stop_ns"].get<std::uint64_t>());
    EXPECT_LT(at, stuck["transactions"][4]["start_ns"].get<std::uint64_t>());
}

// A transaction's first read is its first ReadByte call: the later ones,
// a failed one among them, and a second STOP leave it and its stop as
// they were; a call before any START belongs to none.
TEST(SimReport, ATransactionKeepsItsFirstReadAndItsFirstStop)
{
    using sim::Call;
    sim_cli::Transactions t;
    const sim::CallRecord calls[] = {
        sim::make_call(Call::read_byte, 5, 0, 0, 0x11, ""),
        sim::make_call(Call::send_start, 10, 0x5F, 0, 0, ""),
        sim::make_call(Call::read_byte, 20, 0, 0, 0x12, ""),
        sim::make_call(Call::read_byte, 30, 1, 0, I2C_READ_FAILED, ""),
        sim::make_call(Call::send_stop, 40, 0, 0, 0, ""),
        sim::make_call(Call::send_stop, 50, 0, 0, 0, ""),
        sim::make_call(Call::send_start, 60, 0x5F, 0, 0, ""),
        sim::make_call(Call::read_byte, 70, 1, 0, I2C_READ_FAILED, ""),
        sim::make_call(Call::read_byte, 80, 1, 0, 0x13, ""),
    };
    for (const sim::CallRecord &c : calls)
        t.call(c);
    ASSERT_EQ(t.all().size(), 2u);
    EXPECT_EQ(t.all()[0].start, 10u);
    EXPECT_EQ(t.all()[0].first_read, sim::Ns{20});
    EXPECT_FALSE(t.all()[0].read_failed);
    EXPECT_EQ(t.all()[0].stop, sim::Ns{40});
    EXPECT_EQ(t.all()[1].first_read, sim::Ns{70});
    EXPECT_TRUE(t.all()[1].read_failed);
    EXPECT_EQ(t.all()[1].stop, std::nullopt);
}

} // namespace

// The bus monitor against scripted edges: a frame in good order breaks
// no rule, each broken rule is found, and it is charged to the party
// whose edge broke it.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "board.h"
#include "monitor.h"
#include "register_file.h"
#include "script_party.h"

using namespace testing_support;
using sim::Line;
using sim::Role;
using sim::Rule;

namespace {

constexpr sim::Ns kT0 = 20000;

struct Found {
    Rule rule;
    Role by;
    bool operator==(const Found &o) const { return rule == o.rule && by == o.by; }
};

void PrintTo(const Found &f, std::ostream *os) { *os << sim::rule_name(f.rule) << " by " << sim::role_name(f.by); }

struct Case {
    const char *name;
    // Builds the scripted master's frame (role master) and any edges of a
    // second party (role fault).
    std::function<void(std::vector<Drive> &master, std::vector<Drive> &other)> build;
    std::vector<Found> want;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The script with the drive at `at` on `line` moved by `by` ns.
void shift(std::vector<Drive> &s, std::size_t index, long long by)
{
    s[index].at = static_cast<sim::Ns>(static_cast<long long>(s[index].at) + by);
}

// A write of register 0x30's address to the sensor at 0x5F.
std::vector<Byte> register_write() { return {{0xBE}, {0x30}}; }

// The pointer set to 0x31 (0x97: its first bit is a 1, so the master can
// make a STOP over it), then a read of one byte that the master
// acknowledges or not.
void read_one(std::vector<Drive> &m, bool ack)
{
    sim::Ns stop = master_frame(kT0, {{0xBE}, {0x31}}, m);
    master_frame(stop + 10000, {{0xBF}, {0xFF, ack}}, m);
}

class MonitorRules : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(MonitorRules, FindTheBrokenRuleAndWhoseEdgeItWas)
{
    const Case &c = GetParam();
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::Monitor monitor(board.bus);
    std::vector<Drive> master, other;
    c.build(master, other);
    ScriptParty m(board, Role::master, master);
    ScriptParty o(board, Role::fault, other);
    board.clock.advance(2000000);
    ASSERT_TRUE(m.done() && o.done());
    EXPECT_GT(monitor.edges(), 0u);

    std::vector<Found> got;
    for (const auto &v : monitor.violations())
        got.push_back({v.rule, v.by});
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, MonitorRules,
    ::testing::Values(
        Case{"frame_in_good_order",
             [](auto &m, auto &) { master_frame(kT0, register_write(), m); },
             {}},
        Case{"read_acked_by_the_sensor_and_nacked_by_the_master",
             [](auto &m, auto &) { read_one(m, false); },
             {}},
        Case{"read_ended_after_an_acknowledged_byte",
             [](auto &m, auto &) { read_one(m, true); },
             {{Rule::read_not_nacked, Role::master}}},
        // Drives 0 and 1 are the START, then three a bit: SDA, SCL rise,
        // SCL fall. Drive 7 is the second bit's fall, 6 its rise.
        Case{"scl_high_too_short",
             [](auto &m, auto &) {
                 master_frame(kT0, register_write(), m);
                 shift(m, 7, -1500);
             },
             {{Rule::scl_high, Role::master}}},
        Case{"scl_low_too_short",
             [](auto &m, auto &) {
                 master_frame(kT0, register_write(), m);
                 shift(m, 6, -1000);
             },
             {{Rule::scl_low, Role::master}}},
        Case{"start_hold_too_short",
             [](auto &m, auto &) {
                 master_frame(kT0, register_write(), m);
                 shift(m, 1, -2000);
             },
             {{Rule::start_hold, Role::master}}},
        Case{"stop_setup_too_short",
             [](auto &m, auto &) {
                 master_frame(kT0, register_write(), m);
                 shift(m, m.size() - 1, -2000);
             },
             {{Rule::stop_setup, Role::master}}},
        Case{"data_setup_too_short",
             // The register byte's third bit: 0x30 = 0011 0000, SDA rises
             // from 0 to 1 there, moved to 100 ns before its SCL rise: too
             // late for the setup, and for the valid time of a low phase
             // that was not stretched to make room for it.
             [](auto &m, auto &) {
                 master_frame(kT0, register_write(), m);
                 std::size_t sda = 2 + 3 * (9 + 2);
                 shift(m, sda, 2400);
             },
             {{Rule::data_setup, Role::master}, {Rule::data_valid, Role::master}}},
        Case{"bus_free_too_short",
             [](auto &m, auto &) {
                 sim::Ns stop = master_frame(kT0, register_write(), m);
                 master_frame(stop + 2000, register_write(), m);
             },
             {{Rule::bus_free, Role::master}}},
        Case{"start_and_stop_inside_a_byte_by_another_party",
             // SDA pulled low for 1 us in the middle of the address byte's
             // first bit, a 1.
             [](auto &m, auto &o) {
                 master_frame(kT0, register_write(), m);
                 sim::Ns high = kT0 + 5000 + 5000; // first bit's SCL rise
                 o.push_back({high + 2000, Line::sda, true});
                 o.push_back({high + 3000, Line::sda, false});
             },
             {{Rule::start_setup, Role::fault},
              {Rule::start_in_byte, Role::fault},
              {Rule::stop_setup, Role::fault}}},
        Case{"a_phase_cut_short_is_charged_to_who_cut_it",
             // Another party pulls SCL low 1 us into the master's high phase
             // and holds it through the master's own fall.
             [](auto &m, auto &o) {
                 master_frame(kT0, register_write(), m);
                 sim::Ns high = kT0 + 5000 + 5000;
                 o.push_back({high + 1000, Line::scl, true});
                 o.push_back({high + 9000, Line::scl, false});
             },
             {{Rule::scl_high, Role::fault}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Monitor, ReportNamesTheMastersViolationWithTimeAndValue)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::Monitor monitor(board.bus);
    std::vector<Drive> m;
    master_frame(kT0, register_write(), m);
    shift(m, 7, -1500);
    ScriptParty p(board, Role::master, m);
    board.clock.advance(1000000);
    std::ostringstream out;
    monitor.write_report(out);
    std::string r = out.str();
    EXPECT_NE(r.find("violations master 1, sensor 0, fault 0, other 0"), std::string::npos) << r;
    // The second bit's SCL fall: START at 20 us, SCL down at 25, a bit of
    // 10 us, the second one's high phase from 40 us cut to 3.5 us.
    EXPECT_NE(r.find("master broke \"SCL high\" at 43.500 us: 3.500 us < 4.000 us"), std::string::npos) << r;
    EXPECT_NE(r.find("master's smallest SCL high 3.500 us (minimum 4.000, margin -0.500)"), std::string::npos) << r;
}

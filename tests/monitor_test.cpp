// The bus monitor against scripted edges: a frame in good order breaks
// no rule, each broken rule is found, and it is charged to the party
// whose edge broke it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>

#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "sim/probes/monitor.h"
#include "testing/script_party.h"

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
    // second party (role fault), for a master whose bit lasts 4 q. Every
    // phase a case breaks is set to a length of its own, not moved by a
    // fixed amount, so that it breaks the rule at any bit time.
    std::function<void(std::vector<Drive> &master, std::vector<Drive> &other, sim::Ns q)> build;
    std::vector<Found> want;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Moves the drive at `index` to `by` ns after the drive at `from`.
void after(std::vector<Drive> &s, std::size_t index, std::size_t from, sim::Ns by)
{
    s[index].at = s[from].at + by;
}

// Moves the drive at `index` and every one after it `by` ns later: a
// phase stretched with the frame's shape after it kept.
void delay_from(std::vector<Drive> &s, std::size_t index, sim::Ns by)
{
    for (std::size_t i = index; i < s.size(); ++i)
        s[i].at += by;
}

// A write of register 0x30's address to the sensor at 0x5F.
std::vector<Byte> register_write() { return {{0xBE}, {0x30}}; }

// The pointer set to 0x31 (0x97: its first bit is a 1, so the master can
// make a STOP over it), then a read of one byte that the master
// acknowledges or not.
void read_one(std::vector<Drive> &m, bool ack, sim::Ns q)
{
    sim::Ns stop = master_frame(kT0, {{0xBE}, {0x31}}, m, q);
    master_frame(stop + 4 * q, {{0xBF}, {0xFF, ack}}, m, q);
}

// Drives 0 and 1 are the START, then three a bit: SDA, SCL rise, SCL
// fall. Bit k (from 0) has its SDA at 2 + 3k, its rise at 3 + 3k and its
// fall at 4 + 3k.
constexpr std::size_t sda_of(std::size_t bit) { return 2 + 3 * bit; }
constexpr std::size_t rise_of(std::size_t bit) { return 3 + 3 * bit; }
constexpr std::size_t fall_of(std::size_t bit) { return 4 + 3 * bit; }

// A frame, then a second one left after its first bit's rise (SCL and
// SDA high), then a third whose START comes `after` ns after that rise.
void frame_left_in_a_byte(std::vector<Drive> &m, sim::Ns q, sim::Ns after)
{
    sim::Ns stop = master_frame(kT0, register_write(), m, q);
    std::size_t base = m.size();
    master_frame(stop + 4 * q, register_write(), m, q);
    m.resize(base + rise_of(0) + 1);
    master_frame(m.back().at + after, register_write(), m, q);
}

// The register byte's third bit (0x30 = 0011 0000: SDA rises there) in a
// low phase the master stretches to 10 us (longer when its bit is longer),
// SDA moving `lead` ns before the rise: long past the valid time.
void late_bit_in_a_stretch(std::vector<Drive> &m, sim::Ns q, sim::Ns lead)
{
    master_frame(kT0, register_write(), m, q);
    sim::Ns low = std::max<sim::Ns>(10000, 2 * q);
    delay_from(m, rise_of(9 + 2), low - 2 * q);
    after(m, sda_of(9 + 2), rise_of(9 + 2), 0);
    m[sda_of(9 + 2)].at -= lead;
}

// A target that is not the sensor: a read address of 0x28, which the
// sensor does not answer (its last bit a 1, so that SDA is released when
// the acknowledge comes), acknowledged by the other party, which pulls SDA
// `pull` ns after the eighth bit's fall and lets go `release` ns after
// the ninth's.
void other_target_acks(std::vector<Drive> &m, std::vector<Drive> &o, sim::Ns q, sim::Ns pull, sim::Ns release)
{
    master_frame(kT0, {{0x51}}, m, q);
    o.push_back({m[fall_of(7)].at + pull, Line::sda, true});
    o.push_back({m[fall_of(8)].at + release, Line::sda, false});
}

std::vector<Case> cases()
{
    return {
        Case{"frame_in_good_order", [](auto &m, auto &, sim::Ns q) { master_frame(kT0, register_write(), m, q); }, {}},
        Case{"read_acked_by_the_sensor_and_nacked_by_the_master", [](auto &m, auto &, sim::Ns q) { read_one(m, false, q); },
             {}},
        Case{"read_ended_after_an_acknowledged_byte", [](auto &m, auto &, sim::Ns q) { read_one(m, true, q); },
             {{Rule::read_not_nacked, Role::master}}},
        Case{"scl_high_too_short",
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 after(m, fall_of(1), rise_of(1), 3500);
             },
             {{Rule::scl_high, Role::master}}},
        Case{"scl_low_too_short",
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 after(m, rise_of(1), fall_of(0), 4000);
                 after(m, sda_of(1), fall_of(0), 2000);
             },
             {{Rule::scl_low, Role::master}}},
        Case{"start_hold_too_short",
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 after(m, 1, 0, 3000);
             },
             {{Rule::start_hold, Role::master}}},
        Case{"stop_setup_too_short",
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 after(m, m.size() - 1, m.size() - 2, 3000);
             },
             {{Rule::stop_setup, Role::master}}},
        Case{"data_setup_too_short",
             // The register byte's third bit: 0x30 = 0011 0000, SDA rises
             // from 0 to 1 there, moved to 100 ns before its SCL rise: too
             // late for the setup, and for the valid time of a low phase
             // that was not stretched to make room for it.
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 after(m, sda_of(9 + 2), rise_of(9 + 2), 0);
                 m[sda_of(9 + 2)].at -= 100;
             },
             {{Rule::data_setup, Role::master}, {Rule::data_valid, Role::master}}},
        Case{"data_valid_late_in_a_low_phase_the_master_stretched",
             // 4 us after the fall, and SCL up 2 us later: the master held
             // the clock low to make room for its late bit.
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 after(m, sda_of(9 + 2), fall_of(9 + 1), 4000);
                 after(m, rise_of(9 + 2), fall_of(9 + 1), 6000);
             },
             {}},
        // A party that stretches the low phase needs its bit valid only the
        // data setup time before it lets SCL go: a 10 us low with SDA
        // moving 0.7 us before the rise, 0.25 us, and 0.2 us.
        Case{"data_late_in_a_long_stretch_leaves_more_than_the_setup",
             [](auto &m, auto &, sim::Ns q) { late_bit_in_a_stretch(m, q, 700); }, {}},
        Case{"data_late_in_a_long_stretch_leaves_the_setup_exactly",
             [](auto &m, auto &, sim::Ns q) { late_bit_in_a_stretch(m, q, 250); }, {}},
        Case{"data_late_in_a_long_stretch_inside_the_setup",
             [](auto &m, auto &, sim::Ns q) { late_bit_in_a_stretch(m, q, 200); },
             {{Rule::data_setup, Role::master}, {Rule::data_valid, Role::master}}},
        // The acknowledge is the receiver's. In the ninth slot of its write
        // (0x28's write address, 0101 0000, which nobody acknowledges) the
        // master lets go of its last bit: late and right before the rise
        // that is neither data nor an acknowledge; only its hold binds it.
        Case{"master_releases_sda_late_in_the_ninth_slot_of_its_write",
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, {{0x50}}, m, q);
                 after(m, sda_of(8), rise_of(8), 0);
                 m[sda_of(8)].at -= 100;
             },
             {}},
        Case{"master_releases_sda_within_the_hold_in_the_ninth_slot_of_its_write",
             [](auto &m, auto &, sim::Ns q) {
                 master_frame(kT0, {{0x50}}, m, q);
                 after(m, sda_of(8), fall_of(7), 100);
             },
             {{Rule::data_hold, Role::master}}},
        // The master's own acknowledge of a byte it reads is its to give:
        // pulled low right before the rise, it is late and not set up.
        Case{"master_acknowledges_a_read_byte_too_late",
             [](auto &m, auto &, sim::Ns q) {
                 sim::Ns stop = master_frame(kT0, {{0xBE}, {0x31}}, m, q);
                 std::size_t base = m.size();
                 master_frame(stop + 4 * q, {{0xBF}, {0xFF, true}, {0xFF, false}}, m, q);
                 after(m, base + sda_of(17), base + rise_of(17), 0);
                 m[base + sda_of(17)].at -= 100;
             },
             {{Rule::data_setup, Role::master}, {Rule::ack_valid, Role::master}}},
        Case{"data_hold_too_short_by_a_target",
             [](auto &m, auto &o, sim::Ns q) { other_target_acks(m, o, q, 100, 300); },
             {{Rule::data_hold, Role::fault}}},
        Case{"acknowledge_valid_too_late_by_a_target",
             // A target that does not hold SCL has no room to be late.
             [](auto &m, auto &o, sim::Ns q) { other_target_acks(m, o, q, 3600, 300); },
             {{Rule::ack_valid, Role::fault}}},
        Case{"target_acknowledge_in_time", [](auto &m, auto &o, sim::Ns q) { other_target_acks(m, o, q, 300, 300); },
             {}},
        // A master that leaves its second frame in the middle of the
        // address byte, SCL and SDA high: past twice the frame's longest
        // high phase the frame is given up and a START is in its place;
        // before that it is a START inside that byte.
        Case{"start_after_a_frame_given_up", [](auto &m, auto &, sim::Ns q) { frame_left_in_a_byte(m, q, 4 * q + 1000); },
             {}},
        Case{"start_before_a_frame_left_is_given_up",
             [](auto &m, auto &, sim::Ns q) { frame_left_in_a_byte(m, q, 3 * q); },
             {{Rule::start_in_byte, Role::master}}},
        Case{"bus_free_too_short",
             [](auto &m, auto &, sim::Ns q) {
                 sim::Ns stop = master_frame(kT0, register_write(), m, q);
                 master_frame(stop + 2000, register_write(), m, q);
             },
             {{Rule::bus_free, Role::master}}},
        Case{"start_and_stop_inside_a_byte_by_another_party",
             // SDA pulled low for 1 us in the middle of the address byte's
             // first bit, a 1.
             [](auto &m, auto &o, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 sim::Ns high = m[rise_of(0)].at;
                 o.push_back({high + 2000, Line::sda, true});
                 o.push_back({high + 3000, Line::sda, false});
             },
             {{Rule::start_setup, Role::fault}, {Rule::start_in_byte, Role::fault}, {Rule::stop_setup, Role::fault}}},
        Case{"a_phase_cut_short_is_charged_to_who_cut_it",
             // Another party pulls SCL low 1 us into the master's high phase
             // and holds it through the master's own fall.
             [](auto &m, auto &o, sim::Ns q) {
                 master_frame(kT0, register_write(), m, q);
                 sim::Ns high = m[rise_of(0)].at;
                 o.push_back({high + 1000, Line::scl, true});
                 o.push_back({m[fall_of(0)].at + 4000, Line::scl, false});
             },
             {{Rule::scl_high, Role::fault}}},
    };
}

class MonitorRules : public ::testing::TestWithParam<std::tuple<Case, sim::Ns>> {};

} // namespace

// Each case at 100 kHz (quarters of 2.5 us), and with every phase of the
// scripted master stretched as slow flash stretches the image's: the
// quarter of 5, 7.5 and 10 us is the image's bit time at 6, 10 and 15
// flash wait states with its master in flash.
TEST_P(MonitorRules, FindTheBrokenRuleAndWhoseEdgeItWas)
{
    const auto &[c, q] = GetParam();
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::Monitor monitor(board.bus);
    std::vector<Drive> master, other;
    c.build(master, other, q);
    ScriptParty m(board, Role::master, master);
    ScriptParty o(board, Role::fault, other);
    board.clock.advance(4000000);
    ASSERT_TRUE(m.done() && o.done());
    EXPECT_GT(monitor.edges(), 0u);

    std::vector<Found> got;
    for (const auto &v : monitor.violations())
        got.push_back({v.rule, v.by});
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Monitor, MonitorRules,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Values(2500, 5000, 7500, 10000)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_q" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(Monitor, ReportNamesTheMastersViolationWithTimeAndValue)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::Monitor monitor(board.bus);
    std::vector<Drive> m;
    master_frame(kT0, register_write(), m);
    after(m, fall_of(1), rise_of(1), 3500);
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

// A margin past a maximum that the rule exempts says why on its line; one
// the monitor charged says nothing of the kind.
TEST(Monitor, ReportSaysWhyAMarginPastTheMaximumIsExempt)
{
    struct {
        const char *what;
        sim::Ns rise_after_fall; // the third bit's SCL rise, after the fall before it
        const char *ends;
    } cases[] = {
        {"SCL held low 2 us past the late change", 6000,
         "margin -0.550: exempt, the master held SCL low and changed SDA in time for its rise)\n"},
        {"SCL up 0.1 us after the late change", 4100, "margin -0.550)\n"},
    };
    for (const auto &c : cases) {
        sim::Board board;
        board.sensor.image = sim::default_image();
        sim::Monitor monitor(board.bus);
        std::vector<Drive> m;
        master_frame(kT0, register_write(), m);
        after(m, sda_of(9 + 2), fall_of(9 + 1), 4000);
        after(m, rise_of(9 + 2), fall_of(9 + 1), c.rise_after_fall);
        ScriptParty p(board, Role::master, m);
        board.clock.advance(1000000);
        std::ostringstream out;
        monitor.write_report(out);
        const std::string r = out.str(), head = "monitor: master's largest data valid 4.000 us (maximum 3.450, ";
        EXPECT_NE(r.find(head + c.ends), std::string::npos) << c.what << ":\n" << r;
    }
}

// The longest valid time of each party's changes, kept apart: the master's
// bit 4 us after the fall (in a low phase it stretched), the sensor's
// release of its acknowledge after its hold time, and nothing for the
// master in the acknowledge slots of its own write.
TEST(Monitor, KeepsEachPartysLargestValidTime)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::Monitor monitor(board.bus);
    std::vector<Drive> m;
    master_frame(kT0, register_write(), m);
    after(m, sda_of(9 + 2), fall_of(9 + 1), 4000);
    after(m, rise_of(9 + 2), fall_of(9 + 1), 6000);
    ScriptParty p(board, Role::master, m);
    board.clock.advance(1000000);
    struct {
        Rule rule;
        Role by;
        sim::Ns want;
    } cases[] = {
        {Rule::data_valid, Role::master, 4000},
        {Rule::data_valid, Role::sensor, sim::Sensor::kHoldNs},
        {Rule::ack_valid, Role::master, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(monitor.largest(c.rule, c.by), c.want) << sim::rule_name(c.rule) << " by " << sim::role_name(c.by);
}

// A party that stretches the low phase and moves SDA late, in time for its
// rise, is exempt from the valid time whatever its place on the bus: the
// first party attached as well as a later one.
TEST(Monitor, AStretchingPartyIsExemptWhateverItsPlaceOnTheBus)
{
    struct {
        const char *what;
        bool attached_first;
        sim::Ns lead; // SDA's change before the rise
        std::vector<Found> want;
    } cases[] = {
        {"attached first, 0.7 us before the rise", true, 700, {}},
        {"attached after another party, 0.7 us before the rise", false, 700, {}},
        {"attached first, 0.2 us before the rise", true, 200,
         {{Rule::data_setup, Role::master}, {Rule::data_valid, Role::master}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Clock clock;
        sim::Bus bus{clock};
        std::optional<ScriptParty> before;
        if (!c.attached_first)
            before.emplace(bus, clock, Role::other, std::vector<Drive>{});
        std::vector<Drive> m;
        late_bit_in_a_stretch(m, 2500, c.lead);
        ScriptParty master(bus, clock, Role::master, m);
        sim::Monitor monitor(bus);
        clock.advance(1000000);
        ASSERT_TRUE(master.done());
        std::vector<Found> got;
        for (const auto &v : monitor.violations())
            got.push_back({v.rule, v.by});
        EXPECT_EQ(got, c.want);
    }
}

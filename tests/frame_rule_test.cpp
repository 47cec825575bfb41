// The rule of frame.h from one frame to the next: a frame is given up once
// SCL has stayed high, with no START or STOP, for longer than twice the
// longest high phase it has shown, counted from the later of SCL's rise and
// the last condition; before it has shown one, the last frame's stands in
// (a frame that showed none passes the one before it on), and never on the
// bus's first frame before its first high phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bus/frame.h"

namespace {

enum class Ev { rise, fall, start, stop, drop };

struct Event {
    Ev what;
    sim::Ns at = 0;
};

struct Ask {
    sim::Ns at;
    bool given_up;
};

struct Case {
    const char *name;
    std::vector<Event> events;
    std::vector<Ask> asks; // after the events, with SCL high since its last rise
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A whole frame from `t0` with its START hold and high phases `high` ns long
// (low phases of 5 us), `bits` clock pulses, then its STOP. Returns the
// STOP's time.
sim::Ns frame(std::vector<Event> &e, sim::Ns t0, sim::Ns high, int bits)
{
    e.push_back({Ev::start, t0});
    sim::Ns t = t0 + high;
    e.push_back({Ev::fall, t});
    for (int i = 0; i < bits; ++i) {
        e.push_back({Ev::rise, t + 5000});
        e.push_back({Ev::fall, t + 5000 + high});
        t += 5000 + high;
    }
    e.push_back({Ev::rise, t + 5000});
    e.push_back({Ev::stop, t + 5000 + high});
    return t + 5000 + high;
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    out.push_back({"first_frame_before_its_first_high_phase_is_never_given_up",
                   {{Ev::rise, 0}, {Ev::start, 1000}},
                   {{1000 + 1000000000, false}}});
    out.push_back({"given_up_only_past_twice_its_longest_high_phase",
                   {{Ev::start, 0}, {Ev::fall, 4000}, {Ev::rise, 9000}},
                   {{9000 + 8000, false}, {9000 + 8001, true}}});
    // A repeated START 5 us into a high phase: that phase is 4 us long,
    // from the START, not 9 from the rise.
    out.push_back({"a_high_phase_counts_from_a_condition_inside_it",
                   {{Ev::start, 0}, {Ev::fall, 4000}, {Ev::rise, 9000}, {Ev::start, 14000}, {Ev::fall, 18000},
                    {Ev::rise, 23000}},
                   {{23000 + 8000, false}, {23000 + 8001, true}}});
    // The wait itself counts from the last condition.
    out.push_back({"a_condition_starts_the_wait_again",
                   {{Ev::start, 0}, {Ev::fall, 4000}, {Ev::rise, 9000}, {Ev::start, 15000}},
                   {{9000 + 8001, false}, {15000 + 8000, false}, {15000 + 8001, true}}});
    // A repeated START does not begin a new frame: the 5 us phase before it
    // stays the frame's longest.
    out.push_back({"a_repeated_start_keeps_the_frames_longest",
                   {{Ev::start, 0}, {Ev::fall, 5000}, {Ev::rise, 10000}, {Ev::start, 14700}, {Ev::fall, 18700},
                    {Ev::rise, 23700}},
                   {{23700 + 9000, false}, {23700 + 10000, false}, {23700 + 10001, true}}});
    {
        Case c{"the_next_frame_before_its_first_high_phase_takes_the_last_frames", {}, {}};
        sim::Ns stop = frame(c.events, 0, 5000, 9);
        c.events.push_back({Ev::start, stop + 50000});
        c.asks = {{stop + 50000 + 10000, false}, {stop + 50000 + 10001, true}};
        out.push_back(c);
    }
    {
        // A slow frame, then a fast one: from its first high phase on, the
        // fast frame is measured by its own.
        Case c{"the_next_frames_own_high_phase_replaces_the_last_frames", {}, {}};
        sim::Ns stop = frame(c.events, 0, 20000, 9);
        sim::Ns t = stop + 50000;
        c.events.insert(c.events.end(), {{Ev::start, t}, {Ev::fall, t + 4000}, {Ev::rise, t + 9000}});
        c.asks = {{t + 9000 + 8000, false}, {t + 9000 + 8001, true}};
        out.push_back(c);
    }
    {
        // A void message (START, then STOP with no clock) shows no high
        // phase: the frame after it still has the one before to go by.
        Case c{"a_frame_that_showed_no_high_phase_passes_the_one_before_on", {}, {}};
        sim::Ns stop = frame(c.events, 0, 5000, 9);
        c.events.insert(c.events.end(),
                        {{Ev::start, stop + 20000}, {Ev::stop, stop + 25000}, {Ev::start, stop + 50000}});
        c.asks = {{stop + 50000 + 10000, false}, {stop + 50000 + 10001, true}};
        out.push_back(c);
    }
    {
        // A frame given up (its master left without a STOP) passes its
        // longest on as a stopped one does.
        Case c{"a_dropped_frame_passes_its_longest_on",
               {{Ev::start, 0}, {Ev::fall, 6000}, {Ev::rise, 11000}, {Ev::drop}, {Ev::start, 50000}},
               {{50000 + 12000, false}, {50000 + 12001, true}}};
        out.push_back(c);
    }
    {
        // Clock pulses between frames (a bus clear, 20 us high) are no
        // frame's high phases.
        Case c{"clock_pulses_between_frames_are_no_frames_high_phases", {}, {}};
        sim::Ns stop = frame(c.events, 0, 5000, 9);
        c.events.insert(c.events.end(),
                        {{Ev::fall, stop + 20000}, {Ev::rise, stop + 25000}, {Ev::fall, stop + 45000},
                         {Ev::rise, stop + 50000}, {Ev::start, stop + 60000}});
        c.asks = {{stop + 60000 + 10000, false}, {stop + 60000 + 10001, true}};
        out.push_back(c);
    }
    out.push_back({"no_frame_open_after_a_stop",
                   {{Ev::start, 0}, {Ev::fall, 4000}, {Ev::rise, 9000}, {Ev::stop, 13000}},
                   {{13000 + 1000000, false}}});
    out.push_back({"no_frame_open_after_a_drop",
                   {{Ev::start, 0}, {Ev::fall, 4000}, {Ev::rise, 9000}, {Ev::drop}},
                   {{9000 + 1000000, false}}});
    return out;
}

class FrameRuleCases : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(FrameRuleCases, GivenUpByTheFramesOwnHighPhases)
{
    const Case &c = GetParam();
    sim::FrameRule rule;
    for (const Event &e : c.events) {
        switch (e.what) {
        case Ev::rise: rule.scl_rose(e.at); break;
        case Ev::fall: rule.scl_fell(e.at); break;
        case Ev::start: rule.start(e.at); break;
        case Ev::stop: rule.stop(e.at); break;
        case Ev::drop: rule.drop(); break;
        }
    }
    for (const Ask &a : c.asks)
        EXPECT_EQ(rule.abandoned(a.at), a.given_up) << "at " << a.at << " ns";
}

INSTANTIATE_TEST_SUITE_P(FrameRule, FrameRuleCases, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

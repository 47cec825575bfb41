// A party on the bus that drives the lines at given virtual times: a
// second master, or edges made to break a rule on purpose.
#ifndef HUMITRACE_TEST_SCRIPT_PARTY_H
#define HUMITRACE_TEST_SCRIPT_PARTY_H

#include <vector>

#include "sim/models/board.h"

namespace testing_support {

struct Drive {
    sim::Ns at;
    sim::Line line;
    bool low;
};

class ScriptParty : public sim::Timer {
public:
    ScriptParty(sim::Board &b, sim::Role role, std::vector<Drive> script)
        : ScriptParty(b.bus, b.clock, role, std::move(script))
    {
    }
    // On a bus of the test's own, which chooses the order the parties
    // attach in.
    ScriptParty(sim::Bus &bus, sim::Clock &clock, sim::Role role, std::vector<Drive> script)
        : bus_(bus), me_(bus.attach(nullptr, role)), script_(std::move(script))
    {
        clock.add(this);
        if (!script_.empty())
            wake_at = script_.front().at;
    }

    void on_wake(sim::Ns now) override
    {
        while (next_ < script_.size() && script_[next_].at <= now) {
            bus_.drive(me_, script_[next_].line, script_[next_].low);
            ++next_;
        }
        wake_at = next_ < script_.size() ? script_[next_].at : sim::kNever;
    }

    bool done() const { return next_ == script_.size(); }

private:
    sim::Bus &bus_;
    int me_;
    std::vector<Drive> script_;
    std::size_t next_ = 0;
};

// One byte of a scripted master: the eight bits it leaves on SDA (1:
// released, so a target may drive them) and whether it pulls the
// acknowledge slot low.
struct Byte {
    unsigned bits;
    bool ack_low = false;
};

// A frame of a standard-mode master from `t0`, in quarters of a bit (2.5 us
// for 100 kHz; longer for a slower master): START, the bytes, STOP. Each
// bit: SDA a quarter after SCL's fall, SCL up at half, down at the end.
// Returns when its STOP comes.
inline sim::Ns master_frame(sim::Ns t0, const std::vector<Byte> &bytes, std::vector<Drive> &out, sim::Ns q = 2500)
{
    using sim::Line;
    out.push_back({t0, Line::sda, true});
    sim::Ns t = t0 + 2 * q;
    out.push_back({t, Line::scl, true});
    for (const Byte &b : bytes) {
        for (int bit = 7; bit >= -1; --bit) {
            bool low = bit >= 0 ? !((b.bits >> bit) & 1u) : b.ack_low;
            out.push_back({t + q, Line::sda, low});
            out.push_back({t + 2 * q, Line::scl, false});
            out.push_back({t + 4 * q, Line::scl, true});
            t += 4 * q;
        }
    }
    out.push_back({t + q, Line::sda, true});
    out.push_back({t + 2 * q, Line::scl, false});
    out.push_back({t + 4 * q, Line::sda, false});
    return t + 4 * q;
}

} // namespace testing_support

#endif

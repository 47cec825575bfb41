// A bus monitor: one more party on the bus that drives nothing and judges
// every edge against the standard-mode (100 kHz) rules, naming the party
// that broke one. Timing: each phase is charged to the party whose edge
// ended it too early. Protocol: START and STOP only between whole bytes of
// a frame in good order, and a read the master ends with a not-acknowledge.
//
// A frame whose clock stays high for a whole bit time with no condition has
// been given up (a master that failed, a target cut off); clock pulses
// outside a frame are a bus clear and break no rule.
#ifndef HUMITRACE_SIM_MONITOR_H
#define HUMITRACE_SIM_MONITOR_H

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "bus.h"

namespace sim {

enum class Rule : std::uint8_t {
    scl_low,      // SCL low phase
    scl_high,     // SCL high phase
    start_hold,   // START to the first SCL fall
    start_setup,  // SCL rise to a (repeated) START
    stop_setup,   // SCL rise to STOP
    bus_free,     // STOP to the next START
    data_setup,   // SDA change to SCL rise
    start_in_byte,
    stop_in_byte,
    read_not_nacked, // a read ended after an acknowledged byte
};
constexpr int kRules = 10;

const char *rule_name(Rule rule);
// The minimum of a timing rule in ns; 0 for a protocol rule.
Ns rule_minimum(Rule rule);
const char *role_name(Role role);

class Monitor : public Party {
public:
    explicit Monitor(Bus &bus);

    struct Violation {
        Rule rule;
        Role by;
        Ns at;       // when the offending edge came
        Ns measured; // the phase as it was (0 for a protocol rule)
    };

    void on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override;

    std::uint64_t edges() const { return edges_; }
    const std::vector<Violation> &violations() const { return violations_; }
    int violations(Role by) const;
    // The shortest phase of a timing rule among the master's edges; kNever
    // if it made none.
    Ns smallest(Rule rule) const { return smallest_[static_cast<int>(rule)]; }

    // Edges checked, violations by party, the master's smallest margin to
    // each minimum, and a line for each of the master's violations.
    void write_report(std::ostream &out) const;

private:
    enum class Frame : std::uint8_t { idle, open, broken };

    void check(Rule rule, Ns measured, Role by, Ns now);
    void violate(Rule rule, Role by, Ns now, Ns measured = 0);
    void condition(bool start, Role by, Ns now);

    std::uint64_t edges_ = 0;
    std::vector<Violation> violations_;
    std::array<Ns, kRules> smallest_;

    Ns scl_rose_ = 0, scl_fell_ = 0, sda_changed_ = 0, stop_at_ = 0;
    Ns start_at_ = 0;
    bool start_pending_ = false; // a START not yet followed by an SCL fall
    bool stopped_ = false;       // a STOP seen (bus free is measured from it)
    bool stop_broke_ = false;    // ... which broke a rule itself
    Role stop_by_ = Role::other;
    bool sda_changed_low_phase_ = false;

    Frame frame_ = Frame::idle;
    int pulses_ = 0;       // SCL rises since the frame's last START
    bool reading_ = false; // the address byte asked to read and was acknowledged
    bool last_acked_ = false;
    unsigned byte_ = 0;
    Ns condition_at_ = 0;  // last START or STOP
};

} // namespace sim

#endif

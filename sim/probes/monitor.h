// A bus monitor: one more party on the bus that drives nothing and judges
// every edge against the standard-mode (100 kHz) rules, naming the party
// that broke one. Timing: each phase is charged to the party whose edge
// ended it too early. Protocol: START and STOP only between whole bytes of
// a frame in good order, and a read the master ends with a not-acknowledge.
//
// A frame is given up (a master that failed, a target cut off) by the
// rule of frame.h; clock pulses outside a frame are a bus clear and break
// no protocol rule. Frames here are the wires' own: every party's START
// opens one, a fault party's misplaced START too, since the rules judge
// the conditions on the bus. The transaction a violation came in is the
// run's number (transactions.h), which counts a fault's own lines not.
//
// Edges here take no time, where real ones take up to 300 ns to fall: a
// party that changes SDA within 300 ns of SCL's fall may be seen to make
// a condition, so data hold is checked against 300 ns, the hold a device
// must give. Data valid (and acknowledge valid) may come at most 3.45 us
// after SCL's fall; the party that itself holds SCL low at the change
// stretches the low phase, and needs its bit valid only the data setup
// time (0.25 us) before SCL rises.
//
// The acknowledge is the receiver's: it pulls SDA low in the ninth slot
// (a not-acknowledge leaves SDA released). An SDA rise there is the byte's
// transmitter letting go of its last bit, which only the data hold time
// binds: it is neither data nor an acknowledge, so neither valid time nor
// data setup applies to it.
#ifndef HUMITRACE_SIM_PROBES_MONITOR_H
#define HUMITRACE_SIM_PROBES_MONITOR_H

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/frame.h"
#include "sim/bus/transactions.h"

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
    data_hold,       // SCL fall to an SDA change
    data_valid,      // SCL fall to the data bit on SDA
    ack_valid,       // SCL fall to the acknowledge on SDA (the last: kRules counts to it)
};
constexpr int kRules = static_cast<int>(Rule::ack_valid) + 1;

const char *rule_name(Rule rule);
// The minimum of a timing rule in ns; 0 for a protocol rule or a maximum.
Ns rule_minimum(Rule rule);
// The maximum of a timing rule in ns; 0 for one without.
Ns rule_maximum(Rule rule);
const char *role_name(Role role);

class Monitor : public Party {
public:
    // `run`: the run's transaction count, the fault injector's (it must
    // outlive the monitor); null in a run without faults, where the
    // monitor counts every START and STOP itself.
    explicit Monitor(Bus &bus, const TransactionCount *run = nullptr);
    Monitor(const Monitor &) = delete; // attached by address
    Monitor &operator=(const Monitor &) = delete;

    struct Violation {
        Rule rule;
        Role by;
        Ns at;       // when the offending edge came
        Ns measured; // the phase as it was (0 for a protocol rule)
        int transaction; // the run's transaction then (0: before the first)
    };

    void on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override;

    // Violations are counted by party and rule; each party's first kKept
    // are kept whole, so that a run of any length keeps as much.
    static constexpr int kKept = 20;

    std::uint64_t edges() const { return edges_; }
    // The run's transactions, as the fault injector numbers them.
    const TransactionCount &transactions() const { return *count_; }
    // The violations kept, in the order they came: each party's first kKept.
    const std::vector<Violation> &violations() const { return kept_; }
    // All of them, kept or not.
    std::uint64_t violation_count() const { return total_; }
    int violations(Role by) const;
    std::uint64_t violations(Role by, Rule rule) const
    {
        return counts_[static_cast<int>(by)][static_cast<int>(rule)];
    }
    // The shortest phase of a timing rule among the master's edges; kNever
    // if it made none.
    Ns smallest(Rule rule) const { return smallest_[static_cast<int>(rule)]; }
    // The longest of a rule with a maximum, among the changes of `by`
    // (master or sensor); 0 if it made none.
    Ns largest(Rule rule, Role by) const
    {
        return largest_[by == Role::master ? 0 : 1][static_cast<int>(rule)];
    }

    // Edges checked, violations by party, the master's smallest margin to
    // each minimum, and a line for each of the master's first kKept
    // violations, then one that counts the rest. Each line goes out in one
    // write, so that an unbuffered stream stays line by line.
    void write_report(std::ostream &out) const;

private:
    enum class Frame : std::uint8_t { idle, open, broken };

    void check(Rule rule, Ns measured, Role by, Ns now);
    void sda_in_low_phase(Bus &bus, Role by, Ns now, bool sda);
    void check_valid(Ns rise);
    void violate(Rule rule, Role by, Ns now, Ns measured = 0);
    void condition(bool start, Role by, Ns now);

    std::uint64_t edges_ = 0;
    std::vector<Violation> kept_;
    std::array<std::array<std::uint64_t, kRules>, kRoles> counts_{}; // by party, by rule
    std::array<int, kRoles> kept_by_{};
    std::uint64_t total_ = 0;
    std::array<Ns, kRules> smallest_;
    std::array<std::array<Ns, kRules>, 2> largest_{};
    // Whether the master's largest of a rule with a maximum, past it, was
    // one the rule exempts (the master itself held SCL low for it).
    std::array<bool, kRules> largest_exempt_{};

    Ns scl_rose_ = 0, scl_fell_ = 0, sda_changed_ = 0, stop_at_ = 0;
    Ns start_at_ = 0;
    bool start_pending_ = false; // a START not yet followed by an SCL fall
    bool stopped_ = false;       // a STOP seen (bus free is measured from it)
    bool stop_broke_ = false;    // ... which broke a rule itself
    Role stop_by_ = Role::other;
    bool sda_changed_low_phase_ = false;

    // The last SDA change of the low phase under way that came after the
    // valid time: judged at SCL's rise.
    struct Late {
        bool pending = false;
        Rule rule = Rule::data_valid;
        Role by = Role::other;
        Ns at = 0;
        Ns valid = 0;
        bool holds_scl = false;
    } late_;

    TransactionCount own_count_; // without a fault injector
    const TransactionCount *count_;

    FrameRule rule_;
    Frame frame_ = Frame::idle;
    int pulses_ = 0;       // SCL rises since the frame's last START
    bool reading_ = false; // the address byte asked to read and was acknowledged
    bool last_acked_ = false;
    unsigned byte_ = 0;
    Ns condition_at_ = 0;  // last START or STOP
};

} // namespace sim

#endif

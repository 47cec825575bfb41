#include "sim/probes/monitor.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <numeric>
#include <string>

namespace sim {

namespace {

struct RuleInfo {
    const char *name;
    Ns minimum;
    Ns maximum;
};

constexpr RuleInfo kRuleInfo[] = {
    {"SCL low", 4700, 0},
    {"SCL high", 4000, 0},
    {"START hold", 4000, 0},
    {"START setup", 4700, 0},
    {"STOP setup", 4000, 0},
    {"bus free", 4700, 0},
    {"data setup", 250, 0},
    {"START inside a byte", 0, 0},
    {"STOP inside a byte", 0, 0},
    {"read ended without a not-acknowledge", 0, 0},
    {"data hold", 300, 0},
    {"data valid", 0, 3450},
    {"acknowledge valid", 0, 3450},
};
static_assert(std::size(kRuleInfo) == kRules, "one entry for each Rule, in its order");


} // namespace

const char *rule_name(Rule rule) { return kRuleInfo[static_cast<int>(rule)].name; }

Ns rule_minimum(Rule rule) { return kRuleInfo[static_cast<int>(rule)].minimum; }

Ns rule_maximum(Rule rule) { return kRuleInfo[static_cast<int>(rule)].maximum; }

const char *role_name(Role role)
{
    switch (role) {
    case Role::master: return "master";
    case Role::sensor: return "sensor";
    case Role::fault: return "fault";
    case Role::other: return "other";
    }
    return "?";
}

Monitor::Monitor(Bus &bus, const TransactionCount *run) : count_(run ? run : &own_count_)
{
    smallest_.fill(kNever);
    bus.attach(this, Role::other);
}

int Monitor::violations(Role by) const
{
    const auto &of = counts_[static_cast<int>(by)];
    return static_cast<int>(std::accumulate(of.begin(), of.end(), std::uint64_t{0}));
}

void Monitor::violate(Rule rule, Role by, Ns now, Ns measured)
{
    int party = static_cast<int>(by);
    ++counts_[party][static_cast<int>(rule)];
    ++total_;
    if (kept_by_[party] < kKept) {
        ++kept_by_[party];
        kept_.push_back({rule, by, now, measured, count_->number()});
    }
}

void Monitor::check(Rule rule, Ns measured, Role by, Ns now)
{
    int i = static_cast<int>(rule);
    if (by == Role::master)
        smallest_[i] = std::min(smallest_[i], measured);
    if (measured < kRuleInfo[i].minimum)
        violate(rule, by, now, measured);
}

void Monitor::condition(bool start, Role by, Ns now)
{
    // A repeated START or a STOP comes on the clock pulse after a whole
    // byte and its acknowledge; a STOP right after a START (no pulse) is
    // the void message that ends a bus clear.
    bool misplaced = false;
    if (frame_ == Frame::open) {
        bool whole = (pulses_ >= 10 && pulses_ % 9 == 1) || (!start && pulses_ == 0);
        misplaced = !whole;
        if (misplaced)
            violate(start ? Rule::start_in_byte : Rule::stop_in_byte, by, now);
        else if (reading_ && pulses_ >= 19 && last_acked_)
            violate(Rule::read_not_nacked, by, now);
    }
    condition_at_ = now;
    // The hold time belongs to a START in its place: one that breaks into a
    // byte has been charged already, and its clock is somebody else's.
    start_pending_ = start && !misplaced;
    if (start)
        rule_.start(now);
    else
        rule_.stop(now);
    if (start) {
        frame_ = Frame::open;
        pulses_ = 0;
        reading_ = false;
        last_acked_ = false;
        byte_ = 0;
        start_at_ = now;
    } else {
        frame_ = Frame::idle;
        stopped_ = true;
        stop_at_ = now;
    }
}

void Monitor::on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda)
{
    Ns now = bus.clock().now();
    int who = bus.edge_by();
    Role by = who < 0 ? Role::other : bus.role_of(who);
    ++edges_;
    if (count_ == &own_count_)
        own_count_.edge(now, scl, sda, was_scl, was_sda, true);

    if (frame_ == Frame::open && was_scl && rule_.abandoned(now)) {
        frame_ = Frame::idle;
        rule_.drop();
    }

    if (scl != was_scl) {
        if (scl) {
            if (scl_fell_)
                check(Rule::scl_low, now - scl_fell_, by, now);
            if (sda_changed_low_phase_)
                check(Rule::data_setup, now - sda_changed_, by, now);
            check_valid(now);
            scl_rose_ = now;
            rule_.scl_rose(now);
            if (frame_ == Frame::open) {
                int slot = pulses_ % 9;
                ++pulses_;
                if (slot < 8) {
                    byte_ = (byte_ << 1) | (sda ? 1u : 0u);
                } else {
                    bool acked = !sda;
                    if (pulses_ == 9)
                        reading_ = (byte_ & 1u) && acked;
                    else
                        last_acked_ = acked;
                    byte_ = 0;
                }
            }
        } else {
            if (scl_rose_ || scl_fell_)
                check(Rule::scl_high, now - scl_rose_, by, now);
            if (start_pending_) {
                check(Rule::start_hold, now - start_at_, by, now);
                start_pending_ = false;
            }
            scl_fell_ = now;
            rule_.scl_fell(now);
            sda_changed_low_phase_ = false;
            late_.pending = false;
        }
        return;
    }

    if (!scl) {
        sda_in_low_phase(bus, by, now, sda);
        return;
    }
    // SDA changed while SCL is high: a START or a STOP.
    if (!sda) {
        if (scl_rose_)
            check(Rule::start_setup, now - scl_rose_, by, now);
        // A STOP that broke a rule itself (a glitch) owns the short bus
        // free time after it too: the START was in its place.
        if (stopped_)
            check(Rule::bus_free, now - stop_at_, stop_broke_ ? stop_by_ : by, now);
        stopped_ = false;
        condition(true, by, now);
    } else {
        std::uint64_t before = total_;
        if (scl_rose_)
            check(Rule::stop_setup, now - scl_rose_, by, now);
        condition(false, by, now);
        stop_by_ = by;
        stop_broke_ = total_ != before;
    }
}

void Monitor::sda_in_low_phase(Bus &bus, Role by, Ns now, bool sda)
{
    if (!scl_fell_) {
        sda_changed_ = now;
        sda_changed_low_phase_ = true;
        return;
    }
    Ns after = now - scl_fell_;
    check(Rule::data_hold, after, by, now);
    // The acknowledge is the ninth pulse of a byte; a rise there is the
    // transmitter's release, bound by the hold time alone.
    bool ack_slot = frame_ == Frame::open && pulses_ % 9 == 8;
    if (ack_slot && sda)
        return;
    sda_changed_ = now;
    sda_changed_low_phase_ = true;
    // Outside a frame (a bus clear) there is no data to be valid.
    if (frame_ != Frame::open)
        return;
    Rule rule = ack_slot ? Rule::ack_valid : Rule::data_valid;
    int i = static_cast<int>(rule);
    if (by == Role::master || by == Role::sensor) {
        Ns &largest = largest_[by == Role::master ? 0 : 1][i];
        largest = std::max(largest, after);
    }
    if (after > kRuleInfo[i].maximum) {
        int who = bus.edge_by();
        late_ = {true, rule, by, now, after, who >= 0 && bus.holds(who, Line::scl)};
    }
}

void Monitor::check_valid(Ns rise)
{
    if (!late_.pending)
        return;
    late_.pending = false;
    bool exempt = late_.holds_scl && rise - late_.at >= rule_minimum(Rule::data_setup);
    if (!exempt)
        violate(late_.rule, late_.by, late_.at, late_.valid);
    // The largest is the last change of its low phase, judged here.
    int i = static_cast<int>(late_.rule);
    if (late_.by == Role::master && late_.valid == largest_[0][i])
        largest_exempt_[i] = exempt;
}

void Monitor::write_report(std::ostream &out) const
{
    std::string line = "monitor: edges     " + std::to_string(edges_) + " checked against the standard-mode rules\n";
    out << line;
    line = "monitor: violations";
    for (Role r : {Role::master, Role::sensor, Role::fault, Role::other})
        line += std::string(" ") + role_name(r) + " " + std::to_string(violations(r)) + (r == Role::other ? "\n" : ",");
    out << line;
    for (int i = 0; i < kRules; ++i) {
        if (!kRuleInfo[i].minimum)
            continue;
        line = std::string("monitor: master's smallest ") + kRuleInfo[i].name + " ";
        Ns m = smallest_[i], min = kRuleInfo[i].minimum;
        if (m == kNever)
            line += "(none)\n";
        else
            line += us_text(m) + " us (minimum " + us_text(min) + ", margin " + (m >= min ? "+" : "-") +
                    us_text(m >= min ? m - min : min - m) + ")\n";
        out << line;
    }
    // The valid times: the longest, with its margin to the maximum; one
    // over it need not be a violation, when the master stretched the low
    // phase to make room for it.
    for (int i = 0; i < kRules; ++i) {
        if (!kRuleInfo[i].maximum)
            continue;
        line = std::string("monitor: master's largest ") + kRuleInfo[i].name + " ";
        Ns m = largest_[0][i], max = kRuleInfo[i].maximum;
        if (!m)
            line += "(none)\n";
        else
            line += us_text(m) + " us (maximum " + us_text(max) + ", margin " + (m <= max ? "+" : "-") +
                    us_text(m <= max ? max - m : m - max) +
                    (m > max && largest_exempt_[i]
                         ? ": exempt, the master held SCL low and changed SDA in time for its rise)\n"
                         : ")\n");
        out << line;
    }
    for (const Violation &v : kept_) {
        if (v.by != Role::master)
            continue;
        line = std::string("monitor: master broke \"") + rule_name(v.rule) + "\" at " + us_text(v.at) + " us";
        if (rule_minimum(v.rule))
            line += ": " + us_text(v.measured) + " us < " + us_text(rule_minimum(v.rule)) + " us";
        else if (rule_maximum(v.rule))
            line += ": " + us_text(v.measured) + " us > " + us_text(rule_maximum(v.rule)) + " us";
        out << line + "\n";
    }
    if (int more = violations(Role::master) - kept_by_[0]; more > 0)
        out << "monitor: ... and " + std::to_string(more) + " more\n";
}

} // namespace sim

// The --report document. Times are whole nanoseconds of the run's virtual
// clock, as the models keep them, so that a reader compares them exactly.
#include "tools/sim/sim_report.h"

#include <nlohmann/json.hpp>

#include "platform/include/component.h"

namespace sim_cli {

void Transactions::call(const sim::CallRecord &record)
{
    if (record.call == sim::Call::send_start) {
        all_.push_back({record.time, std::nullopt, std::nullopt, false});
        return;
    }
    if (all_.empty())
        return; // a call before any START belongs to no transaction
    Transaction &t = all_.back();
    if (record.call == sim::Call::read_byte && !t.first_read) {
        t.first_read = record.time;
        t.read_failed = record.result == I2C_READ_FAILED;
    } else if (record.call == sim::Call::send_stop && !t.stop) {
        t.stop = record.time;
    }
}

std::string board_json(const LoadedImage &image)
{
    return nlohmann::ordered_json{{"name", image.board()}, {"wait_states", image.has_wait_states()}}.dump();
}

std::string report_json(const std::optional<std::string> &stopped, const sim::Monitor &monitor, bool scl, bool sda,
                        const Transactions &transactions, sim::Ns duration, const LoadedImage *image)
{
    using json = nlohmann::ordered_json;
    constexpr sim::Role kParties[] = {sim::Role::master, sim::Role::sensor, sim::Role::fault, sim::Role::other};
    auto or_null = [](const std::optional<sim::Ns> &t) { return t ? json(*t) : json(nullptr); };

    json report;
    report["outcome"] = stopped ? "stopped" : "complete";
    report["stopped"] = stopped ? json(*stopped) : json(nullptr);
    report["duration_ns"] = duration;
    report["board"] = image ? json::parse(board_json(*image)) : json(nullptr);

    json m;
    m["edges"] = monitor.edges();
    m["violations"] = monitor.violation_count();
    json parties = json::object();
    for (sim::Role party : kParties) {
        json rules = json::object();
        for (int i = 0; i < sim::kRules; ++i)
            if (std::uint64_t n = monitor.violations(party, static_cast<sim::Rule>(i)))
                rules[sim::rule_name(static_cast<sim::Rule>(i))] = n;
        parties[sim::role_name(party)] = {{"violations", monitor.violations(party)}, {"by_rule", rules}};
    }
    m["by_party"] = parties;
    // The extremes: the master's smallest phase of each rule with a
    // minimum, the longest of each rule with a maximum by master and sensor.
    json smallest = json::object(), largest = {{"master", json::object()}, {"sensor", json::object()}};
    for (int i = 0; i < sim::kRules; ++i) {
        auto rule = static_cast<sim::Rule>(i);
        if (sim::rule_minimum(rule)) {
            sim::Ns s = monitor.smallest(rule);
            smallest[sim::rule_name(rule)] = s == sim::kNever ? json(nullptr) : json(s);
        }
        if (sim::rule_maximum(rule))
            for (sim::Role party : {sim::Role::master, sim::Role::sensor}) {
                sim::Ns l = monitor.largest(rule, party);
                largest[sim::role_name(party)][sim::rule_name(rule)] = l ? json(l) : json(nullptr);
            }
    }
    m["master_smallest_ns"] = smallest;
    m["largest_ns"] = largest;
    json kept = json::array();
    for (const sim::Monitor::Violation &v : monitor.violations())
        kept.push_back({{"rule", sim::rule_name(v.rule)},
                        {"by", sim::role_name(v.by)},
                        {"at_ns", v.at},
                        {"measured_ns", v.measured}});
    m["kept"] = kept;
    report["monitor"] = m;

    report["lines"] = {{"scl", scl ? "high" : "low"}, {"sda", sda ? "high" : "low"}};

    json txns = json::array();
    for (const Transactions::Transaction &t : transactions.all())
        txns.push_back({{"start_ns", t.start},
                        {"stop_ns", or_null(t.stop)},
                        {"first_read_ns", or_null(t.first_read)},
                        {"first_read_failed", t.read_failed}});
    report["transactions"] = txns;
    // Replaced, not refused: a stop message quotes the image's own bytes.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace sim_cli

// The judge's reading of a run's --report: the monitor's findings, the
// lines' levels and the transactions. A report that is missing, cut short
// or of another shape leaves the outcome without them, which the judge
// then says.
#include <cstdint>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "tools/sweep/sweep_judge.h"

namespace sweep {

void read_run_report(const std::string &text, Outcome &o)
{
    using json = nlohmann::json;
    const json r = json::parse(text, nullptr, false);
    // The value at the path of keys, or null where one is missing.
    auto field = [&r](std::initializer_list<const char *> path) {
        const json *j = &r;
        for (const char *key : path) {
            auto at = j->is_object() ? j->find(key) : j->end();
            if (!j->is_object() || at == j->end())
                return static_cast<const json *>(nullptr);
            j = &*at;
        }
        return j;
    };
    // The duration stands apart from the judge's fields: a campaign's
    // resets over "the run" are fitted to the clean run's before anything
    // is judged.
    if (const json *d = field({"duration_ns"}); d && d->is_number_unsigned())
        o.duration_us = static_cast<double>(d->get<std::uint64_t>()) / 1e3;
    const json *master = field({"monitor", "by_party", "master", "violations"}), *kept = field({"monitor", "kept"});
    const json *scl = field({"lines", "scl"}), *sda = field({"lines", "sda"}), *txns = field({"transactions"});
    if (!master || !master->is_number_unsigned() || !kept || !kept->is_array() || !scl || !scl->is_string() ||
        !sda || !sda->is_string() || !txns || !txns->is_array())
        return;
    // A time in ns as the bus log's µs; -1 for none (or not a time).
    auto us = [](const json &j, const char *key) {
        auto at = j.find(key);
        return at != j.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() / 1e3 : -1.0;
    };
    o.master_violations = master->get<long>();
    for (const json &v : *kept)
        if (v.is_object() && v.contains("by") && v["by"] == "master")
            o.master_broke_us.push_back(us(v, "at_ns"));
    o.levels_known = true;
    o.scl = *scl == "high";
    o.sda = *sda == "high";
    for (const json &t : *txns) {
        if (!t.is_object())
            continue;
        o.start_us.push_back(us(t, "start_ns"));
        o.read_us.push_back(us(t, "first_read_ns"));
        o.read_failed.push_back(t.contains("first_read_failed") && t["first_read_failed"] == true);
    }
}


} // namespace sweep

// The summary table, JUnit and JSON, and the merge of shards.
#include "tools/sweep/sweep_report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "sim/formats/escape.h"
#include "tools/common/host_io.h"

namespace sweep {

namespace {

// Failing runs shown in the summary; the JUnit and JSON files hold all.
constexpr std::size_t kShownFailures = 20;

std::string pad(const std::string &s, std::size_t width, bool right = false)
{
    if (s.size() >= width)
        return s;
    std::string fill(width - s.size(), ' ');
    return right ? fill + s : s + fill;
}

std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// "reach 3, bus 1": the failures by the property they broke first.
std::string broken(const std::map<std::string, std::size_t> &by)
{
    std::string out;
    for (const std::string &p : kProperties)
        if (auto it = by.find(p); it != by.end())
            out += (out.empty() ? "" : ", ") + p + " " + std::to_string(it->second);
    return out;
}

std::string xml(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: sim::append_escaped(out, c, sim::kXmlText);
        }
    }
    return out;
}

std::string shard_text(const Report &r)
{
    std::string out;
    for (auto [k, n] : r.shards)
        out += (out.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(n);
    return out;
}

} // namespace

void write_summary(std::ostream &out, const Report &r)
{
    struct Row {
        std::string axis, kind;
        std::size_t runs = 0, pass = 0;
        std::map<std::string, std::size_t> by;
    };
    std::vector<Row> rows;
    Row total{"total", "", 0, 0, {}};
    std::vector<const Record *> failures;
    for (const Record &rec : r.records) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const Row &row) { return row.axis == rec.axis && row.kind == rec.kind; });
        if (it == rows.end())
            it = rows.insert(rows.end(), Row{rec.axis, rec.kind, 0, 0, {}});
        for (Row *row : {&*it, &total}) {
            ++row->runs;
            if (rec.verdict.pass())
                ++row->pass;
            else
                ++row->by[rec.verdict.property];
        }
        if (!rec.verdict.pass())
            failures.push_back(&rec);
    }
    // Names and messages come from campaign files and merged reports: their
    // control characters are escaped, as in every message.
    using host_io::one_line;
    for (Row &row : rows) {
        row.axis = one_line(row.axis);
        row.kind = one_line(row.kind);
    }
    out << "campaign: " << r.records.size() << " runs";
    if (r.records.size() != r.campaign_runs)
        out << " of " << r.campaign_runs << " (shard " << shard_text(r) << ")";
    out << (r.target == "native" ? ", native" : " on " + one_line(r.target)) << "\n";

    std::size_t wa = std::string("sub-campaign").size(), wk = std::string("kind").size();
    for (const Row &row : rows) {
        wa = std::max(wa, row.axis.size());
        wk = std::max(wk, row.kind.size());
    }
    rows.push_back(total);
    out << pad("sub-campaign", wa) << "  " << pad("kind", wk) << "  " << pad("runs", 6, true) << "  "
        << pad("pass", 6, true) << "  " << pad("fail", 6, true) << "  first broken\n";
    for (const Row &row : rows)
        out << pad(row.axis, wa) << "  " << pad(row.kind, wk) << "  " << pad(std::to_string(row.runs), 6, true)
            << "  " << pad(std::to_string(row.pass), 6, true) << "  "
            << pad(std::to_string(row.runs - row.pass), 6, true) << (row.by.empty() ? "" : "  " + broken(row.by))
            << "\n";
    if (!r.note.empty())
        out << "note: " << one_line(r.note) << "\n";
    out << "timing-dependent: " << kTimedOut << "\n";
    if (!failures.empty()) {
        out << "failing runs (" << failures.size() << "), each with its reproducer:\n";
        for (std::size_t i = 0; i < std::min(failures.size(), kShownFailures); ++i) {
            const Record &f = *failures[i];
            out << "  " << one_line(f.name) << ": " << one_line(f.verdict.property) << ": "
                << one_line(f.verdict.message) << "\n    " << one_line(f.reproducer) << "\n";
        }
        if (failures.size() > kShownFailures)
            out << "  ... and " << failures.size() - kShownFailures << " more (all of them in --junit and --json)\n";
    }
    double rate = r.wall_s > 0 ? static_cast<double>(r.records.size()) / r.wall_s : 0;
    // A merge's figures: the shards ran side by side, so the campaign took
    // as long as the slowest, and cost what they all did.
    bool merged = r.shards.size() > 1;
    out << "time: " << fixed(r.wall_s, 1) << " s wall" << (merged ? " (the slowest shard's)" : "") << ", "
        << fixed(r.cpu_s, 1) << " s CPU" << (merged ? " (the shards' sum)" : "") << ", " << fixed(rate, 0)
        << " runs/s, " << r.jobs << " job" << (r.jobs == 1 ? "" : "s") << ", " << r.reference_runs
        << " reference runs\n";
}

std::string junit_text(const Report &r)
{
    std::size_t failures = 0;
    double seconds = 0;
    for (const Record &rec : r.records) {
        failures += !rec.verdict.pass();
        seconds += rec.wall_ms / 1000;
    }
    std::string head = "tests=\"" + std::to_string(r.records.size()) + "\" failures=\"" + std::to_string(failures) +
                       "\" errors=\"0\" skipped=\"0\" time=\"" + fixed(r.wall_s, 3) + "\"";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"humitrace-sweep\" " + head +
                      ">\n  <testsuite name=\"humitrace-sweep\" " + head + ">\n";
    out += "    <properties>\n      <property name=\"target\" value=\"" + xml(r.target) +
           "\"/>\n      <property name=\"campaign\" value=\"" + r.identity.digest() +
           "\"/>\n      <property name=\"shards\" value=\"" + shard_text(r) + "\"/>\n";
    if (!r.note.empty())
        out += "      <property name=\"note\" value=\"" + xml(r.note) + "\"/>\n";
    out += "    </properties>\n";
    for (const Record &rec : r.records) {
        out += "    <testcase classname=\"" + xml(rec.axis + "." + rec.kind) + "\" name=\"" + xml(rec.name) +
               "\" time=\"" + fixed(rec.wall_ms / 1000, 3) + "\"";
        if (rec.verdict.pass()) {
            out += "/>\n";
            continue;
        }
        out += ">\n      <failure type=\"" + rec.verdict.property + "\" message=\"" +
               xml(rec.verdict.property + ": " + rec.verdict.message + "; reproducer: " + rec.reproducer) + "\">" +
               xml(rec.verdict.message) + "\nreproducer: " + xml(rec.reproducer) + "</failure>\n";
        if (!rec.log.empty())
            out += "      <system-out>" + xml(rec.log) + "</system-out>\n";
        out += "    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

std::string json_text(const Report &r)
{
    nlohmann::json j;
    j["campaign"] = to_json(r.identity);
    j["campaign"]["digest"] = r.identity.digest();
    j["campaign_runs"] = r.campaign_runs;
    j["target"] = r.target;
    j["shards"] = nlohmann::json::array();
    for (auto [k, n] : r.shards)
        j["shards"].push_back({k, n});
    j["wall_s"] = r.wall_s;
    j["cpu_s"] = r.cpu_s;
    j["jobs"] = r.jobs;
    j["reference_runs"] = r.reference_runs;
    j["timing_dependent"] = kTimedOut;
    if (!r.note.empty())
        j["note"] = r.note;
    nlohmann::json runs = nlohmann::json::array();
    for (const Record &rec : r.records) {
        runs.push_back({{"index", rec.index},
                        {"sub_campaign", rec.axis},
                        {"kind", rec.kind},
                        {"name", rec.name},
                        {"verdict", rec.verdict.pass() ? "pass" : "fail"},
                        {"property", rec.verdict.property},
                        {"message", rec.verdict.message},
                        {"reproducer", rec.reproducer},
                        {"wall_ms", rec.wall_ms}});
        if (!rec.log.empty())
            runs.back()["log"] = rec.log;
    }
    j["runs"] = runs;
    return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::string> merge_reports(const std::vector<std::string> &files, const std::vector<Report> &parts,
                                         Report &whole)
{
    Report w = parts.at(0);
    w.records.clear();
    w.shards.clear();
    w.wall_s = 0;
    w.cpu_s = 0;
    w.jobs = 0;
    w.reference_runs = 0;
    std::map<std::pair<unsigned, unsigned>, std::string> seen_shard;
    std::vector<std::size_t> file_of; // of each record in w.records
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Report &p = parts[i];
        if (auto d = difference(w.identity, p.identity))
            return files[i] + ": a shard of another campaign than " + files[0] + "'s; they differ in " + *d;
        if (p.campaign_runs != w.campaign_runs)
            return files[i] + ": a shard of another campaign than " + files[0] + "'s; they differ in the runs (" +
                   std::to_string(p.campaign_runs) + " against " + std::to_string(w.campaign_runs) + ")";
        for (auto s : p.shards) {
            if (auto it = seen_shard.find(s); it != seen_shard.end())
                return it->second + " and " + files[i] + " both hold shard " + std::to_string(s.first) + "/" +
                       std::to_string(s.second);
            seen_shard[s] = files[i];
            w.shards.push_back(s);
        }
        for (const Record &rec : p.records) {
            if (rec.index >= w.campaign_runs)
                return files[i] + ": run " + std::to_string(rec.index) + " is outside the campaign";
            w.records.push_back(rec);
            file_of.push_back(i);
        }
        w.wall_s = std::max(w.wall_s, p.wall_s);
        w.cpu_s += p.cpu_s;
        w.jobs += p.jobs;
        w.reference_runs += p.reference_runs;
    }
    // By index, in the records' own memory: a campaign's size costs nothing.
    std::vector<std::size_t> order(w.records.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return w.records[a].index < w.records[b].index; });
    for (std::size_t i = 1; i < order.size(); ++i)
        if (w.records[order[i]].index == w.records[order[i - 1]].index)
            return files[file_of[order[i - 1]]] + " and " + files[file_of[order[i]]] + " both hold run " +
                   std::to_string(w.records[order[i]].index);
    std::size_t missing = w.campaign_runs - w.records.size();
    if (missing) {
        // Shards of one N: the missing ones by their number, as they were
        // run (--shard K/N).
        unsigned n = w.shards.empty() ? 0 : w.shards[0].second;
        bool one_n = n > 0 && std::all_of(w.shards.begin(), w.shards.end(), [n](auto s) { return s.second == n; });
        if (one_n) {
            // Past the runs, a shard holds none. Counted, and the first ten
            // named, in the time of the shards given.
            std::uint64_t shards = std::min<std::uint64_t>(n, w.campaign_runs);
            std::size_t count = static_cast<std::size_t>(shards);
            for (auto s : w.shards)
                count -= s.first - 1 < shards;
            std::string names;
            std::size_t named = 0;
            for (std::uint64_t k = 1; k <= shards && named < 10; ++k)
                if (!seen_shard.count({static_cast<unsigned>(k), n}) && ++named)
                    names += (names.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(n);
            if (count)
                return (count == 1 ? "shard " : "shards ") + names +
                       (count > 10 ? " and " + std::to_string(count - 10) + " more" : "") +
                       (count == 1 ? " is" : " are") + " in no file given (" + std::to_string(missing) +
                       " of the campaign's " + std::to_string(w.campaign_runs) + " runs)";
        }
        std::size_t first = 0;
        while (first < order.size() && w.records[order[first]].index == first)
            ++first;
        return std::to_string(missing) + " of the campaign's " + std::to_string(w.campaign_runs) +
               " runs are in no shard given (run " + std::to_string(first) + " the first)";
    }
    std::vector<Record> sorted;
    for (std::size_t i : order)
        sorted.push_back(std::move(w.records[i]));
    w.records = std::move(sorted);
    std::sort(w.shards.begin(), w.shards.end());
    whole = w;
    return std::nullopt;
}

} // namespace sweep

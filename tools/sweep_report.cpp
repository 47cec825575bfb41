// The summary table, JUnit and JSON, and the merge of shards.
#include "sweep_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "host_io.h"
#include "sweep_campaign.h"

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
        default:
            if (c < 0x20 && c != '\n' && c != '\t') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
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
           "\"/>\n      <property name=\"shards\" value=\"" + shard_text(r) + "\"/>\n    </properties>\n";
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

namespace {

// The fields of a report read back, each checked for its type and range;
// the first bad one is kept as the message, naming it.
struct Fields {
    const nlohmann::json &j;
    std::string where; // "" or "run 3: "
    std::optional<std::string> &bad;

    const nlohmann::json *get(const char *key)
    {
        if (bad)
            return nullptr;
        if (!j.is_object() || !j.contains(key)) {
            bad = where + key + ": missing";
            return nullptr;
        }
        return &j[key];
    }
    std::string shown(const nlohmann::json &v) const { return host_io::one_line(v.dump().substr(0, 40)); }
    std::uint64_t count(const char *key, std::uint64_t most)
    {
        const nlohmann::json *v = get(key);
        if (!v)
            return 0;
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > most) {
            bad = where + key + ": " + shown(*v) + ": expected a whole number from 0 to " + std::to_string(most);
            return 0;
        }
        return v->get<std::uint64_t>();
    }
    std::string text(const char *key)
    {
        const nlohmann::json *v = get(key);
        if (v && !v->is_string())
            bad = where + key + ": " + shown(*v) + ": expected a string";
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    double time(const char *key)
    {
        const nlohmann::json *v = get(key);
        if (v && (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0))
            bad = where + key + ": " + shown(*v) + ": expected a time from 0";
        return v && v->is_number() ? v->get<double>() : 0;
    }
};

} // namespace

std::optional<std::string> read_report(const std::string &file, Report &r)
{
    std::string text, why;
    if (!host_io::read_input(file, std::cin, text, why))
        return why;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
        return file + ": not JSON";
    if (!j.is_object())
        return file + ": not a report of humitrace-sweep --json";
    std::optional<std::string> bad;
    Fields top{j, "", bad};
    r = {};
    if (const nlohmann::json *id = top.get("campaign")) {
        if (!id->is_object())
            return file + ": a report of an older humitrace-sweep, without the campaign's identity; run its shard "
                          "again";
        try {
            r.identity = identity_from_json(*id);
        } catch (const nlohmann::json::exception &) {
            bad = "campaign: not the identity of a campaign";
        }
    }
    r.campaign_runs = top.count("campaign_runs", kMaxCampaignRuns);
    r.target = top.text("target");
    if (const nlohmann::json *shards = top.get("shards")) {
        if (!shards->is_array() || shards->empty())
            bad = "shards: expected an array of [K, N]";
        for (std::size_t i = 0; !bad && i < shards->size(); ++i) {
            const nlohmann::json &s = (*shards)[i];
            auto part = [&](std::size_t at) {
                return s[at].is_number_unsigned() ? s[at].get<std::uint64_t>() : std::uint64_t{0};
            };
            if (!s.is_array() || s.size() != 2 || part(0) < 1 || part(0) > part(1) || part(1) > 0xFFFFFFFFull)
                bad = "shards: " + top.shown(s) + ": expected [K, N] with 1 <= K <= N <= 4294967295";
            else
                r.shards.emplace_back(static_cast<unsigned>(part(0)), static_cast<unsigned>(part(1)));
        }
    }
    r.wall_s = top.time("wall_s");
    r.cpu_s = top.time("cpu_s");
    r.jobs = static_cast<unsigned>(top.count("jobs", 0xFFFFFFFFull));
    r.reference_runs = top.count("reference_runs", kMaxCampaignRuns);
    if (const nlohmann::json *runs = top.get("runs")) {
        if (!runs->is_array())
            bad = "runs: expected an array of records";
        else if (runs->size() > r.campaign_runs)
            bad = "runs: " + std::to_string(runs->size()) + " records, more than the campaign's " +
                  std::to_string(r.campaign_runs) + " runs";
        for (std::size_t i = 0; !bad && i < runs->size(); ++i) {
            Fields x{(*runs)[i], "record " + std::to_string(i + 1) + ": ", bad};
            Record rec;
            rec.index = x.count("index", r.campaign_runs ? r.campaign_runs - 1 : 0);
            if (!bad && r.campaign_runs == 0)
                bad = x.where + "index: the campaign has no runs";
            rec.axis = x.text("sub_campaign");
            rec.kind = x.text("kind");
            rec.name = x.text("name");
            std::string verdict = x.text("verdict");
            rec.verdict = {x.text("property"), x.text("message")};
            rec.reproducer = x.text("reproducer");
            rec.wall_ms = x.time("wall_ms");
            if (x.j.is_object() && x.j.contains("log"))
                rec.log = x.text("log").substr(0, kLogBytes + 64);
            if (!bad && verdict != "pass" && verdict != "fail")
                bad = x.where + "verdict: \"" + host_io::one_line(verdict) + "\": expected pass or fail";
            if (!bad && verdict == "pass" && !rec.verdict.pass())
                bad = x.where + "verdict pass with the property " + host_io::one_line(rec.verdict.property);
            if (!bad && verdict == "fail" &&
                std::find(kProperties.begin(), kProperties.end(), rec.verdict.property) == kProperties.end())
                bad = x.where + "verdict fail " +
                      (rec.verdict.pass() ? std::string("with no property")
                                          : "with \"" + host_io::one_line(rec.verdict.property) +
                                                "\", no property of the verdict");
            r.records.push_back(rec);
        }
    }
    if (bad)
        return file + ": " + *bad;
    return std::nullopt;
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

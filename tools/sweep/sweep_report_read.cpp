// A report of humitrace-sweep --json read back, each field checked for
// its type and range before a merge trusts it.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "tools/common/host_io.h"
#include "tools/sweep/sweep_campaign.h"
#include "tools/sweep/sweep_report.h"

namespace sweep {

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
    if (j.contains("note"))
        r.note = top.text("note");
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

} // namespace sweep

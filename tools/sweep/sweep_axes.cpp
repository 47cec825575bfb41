// The campaign grammar: each axis's text into a sub-campaign, and what
// only a whole sub-campaign shows. The resets' times and the random
// register images are drawn in sweep_draws.cpp.
#include "tools/sweep/sweep_campaign.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "sim/faults/faults.h"
#include "tools/sweep/sweep_grammar.h"

namespace sweep {

using grammar::number;
using grammar::random_spec;

namespace {

std::string trim(const std::string &s)
{
    std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> items(const std::string &value)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        std::size_t comma = value.find(',', from);
        out.push_back(trim(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos)
            return out;
        from = comma + 1;
    }
}

// A value named twice (faults = "nack-reg,all", 300,300) is one axis
// value: kept where it first came.
template <class T>
void once_each(std::vector<T> &v)
{
    std::set<T> seen;
    std::vector<T> out;
    for (const T &x : v)
        if (seen.insert(x).second)
            out.push_back(x);
    v = out;
}

std::optional<std::string> set_registers(Axes &axes, const std::string &value)
{
    std::vector<Registers> out;
    for (const std::string &item : items(value)) {
        if (item == "default") {
            out.push_back({});
        } else if (item.rfind("random:", 0) == 0) {
            Registers r;
            if (auto e = random_spec(item, "images", r.random, r.seed))
                return e;
            r.label = item;
            out.push_back(r);
        } else {
            std::error_code ec;
            if (!std::filesystem::is_directory(item, ec))
                return item + ": expected default, random:N:SEED or a folder of .i2cdump files";
            std::vector<std::string> files;
            for (const auto &e : std::filesystem::directory_iterator(item, ec))
                if (e.path().extension() == ".i2cdump")
                    files.push_back(e.path().string());
            if (files.empty())
                return item + ": a folder with no .i2cdump file";
            std::sort(files.begin(), files.end());
            for (const std::string &f : files)
                out.push_back({std::filesystem::path(f).filename().string(), f, {}});
        }
    }
    axes.registers = out;
    return std::nullopt;
}

std::optional<std::string> set_resets(Axes &axes, const std::string &value)
{
    std::vector<std::string> out;
    for (const std::string &item : items(value)) {
        ResetSpan span;
        if (auto e = reset_span(item, span))
            return e;
        // A single time as --reset-at gets it; a span as typed.
        out.push_back(span.count == 1 && !span.random && item.find(':') == std::string::npos ? span.at(0) : item);
    }
    axes.resets = out;
    return std::nullopt;
}

std::optional<std::string> set_glitch_pulses(Axes &axes, const std::string &value)
{
    axes.glitch_pulses.clear();
    axes.glitch_every = 1;
    if (value == "all")
        return std::nullopt;
    if (value.rfind("every:", 0) == 0) {
        if (!number(value.substr(6), axes.glitch_every) || axes.glitch_every < 1)
            return value + ": expected every:N with N from 1";
        return std::nullopt;
    }
    for (const std::string &item : items(value)) {
        int p = 0;
        if (!number(item, p) || p < 1 || p > sim::kMaxPulses)
            return item + ": expected all, every:N or pulses 1 to " + std::to_string(sim::kMaxPulses);
        axes.glitch_pulses.push_back(p);
    }
    once_each(axes.glitch_pulses);
    return std::nullopt;
}

std::optional<std::string> set_arbitration(Axes &axes, const std::string &value)
{
    std::vector<std::string> out;
    for (const std::string &item : items(value)) {
        if (item == "all") {
            out.push_back("");
            for (const char *prefix : {"", "r"})
                for (int b = 1; b <= 8; ++b)
                    out.push_back(prefix + std::to_string(b));
            continue;
        }
        int b = 0;
        bool reg = !item.empty() && item[0] == 'r';
        if (item == "plain")
            out.push_back("");
        else if (number(item.substr(reg ? 1 : 0), b) && b >= 1 && b <= 8)
            out.push_back(item);
        else
            return item + ": expected all, plain, a bit 1 to 8 of the address byte or r1 to r8 of the register byte";
    }
    once_each(out);
    axes.arbitration_bits = out;
    return std::nullopt;
}

template <class T>
std::optional<std::string> set_numbers(std::vector<T> &out, const std::string &value, long lo, long hi,
                                       const char *what, const char *special = nullptr)
{
    out.clear();
    for (const std::string &item : items(value)) {
        long v = 0;
        if (special && item == special) {
            out.push_back(0);
            continue;
        }
        std::size_t dash = item.find('-');
        long last = 0;
        if (dash != std::string::npos && dash > 0 && number(item.substr(0, dash), v) &&
            number(item.substr(dash + 1), last) && v <= last && v >= lo && last <= hi) {
            for (; v <= last; ++v)
                out.push_back(static_cast<T>(v));
            continue;
        }
        if (!number(item, v) || v < lo || v > hi)
            return item + ": expected " + what;
        out.push_back(static_cast<T>(v));
    }
    once_each(out);
    return std::nullopt;
}

// The faults axis as --help and the README give it: the kinds' names.
const char *faults_values()
{
    static const std::string text = [] {
        std::string t = "`all`, or kinds: ";
        for (const sim::FaultKindInfo &k : sim::fault_kinds()) {
            if (k.kind != sim::fault_kinds().front().kind)
                t += ", ";
            t += std::string("`") + k.name + "`" + (k.param == sim::FaultParam::none ? " (once)" : "");
        }
        return t + ", each at every transaction";
    }();
    return text.c_str();
}

// The kind whose durations axis `key` is, or null.
const sim::FaultKindInfo *duration_kind(const std::string &key)
{
    for (const sim::FaultKindInfo &k : sim::fault_kinds())
        if (k.axis.key && key == k.axis.key)
            return &k;
    return nullptr;
}

} // namespace

const std::vector<AxisInfo> &axis_table()
{
    static const std::vector<AxisInfo> table = [] {
        std::vector<AxisInfo> t = {
            {"on", "`native`, `image` or both", "", "`image` with `--image`, else `native`"},
            {"faults", faults_values(), "", "no fault: the clean run"},
            {"transactions", "`all`, or transactions and ranges (`1-3,7`)", "all", ""},
        };
        for (const sim::FaultKindInfo &k : sim::fault_kinds())
            if (k.axis.key)
                t.push_back({k.axis.key, k.axis.values, k.axis.fallback, ""});
        t.insert(t.end(), {
            {"glitch-pulses",
             "`all`, `every:N` (1, 1+N, ...), or pulses (beyond a transaction's 47 or 65 left out)", "all", ""},
            {"arbitration-bits", "`all` (= `plain`, `1` to `8`, `r1` to `r8`), or a list of them", "plain", ""},
            {"resets",
             "`FROM:TO:STEP` in µs (TO `end`: the end of the image's clean run on its board), `random:N:SEED` "
             "(anywhere in that run, to 0.1 ms: 102.5 ms on the emulated board, 133.9 on the micro:bit), or times: "
             "one run with one reset each; image only, and not with faults (a fault's reach in a cut run is not "
             "defined)",
             "", "none"},
            {"wait-states", "`0,2,6`; image only", "0", ""},
            {"registers",
             "`default`, `random:N:SEED`, or a folder of `.i2cdump` files (`--registers FILE` each)", "default", ""},
            {"name", "the sub-campaign's rows in the summary", "", "where it was given"},
        });
        return t;
    }();
    return table;
}

const std::vector<std::string> &axis_keys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const AxisInfo &a : axis_table())
            k.push_back(a.key);
        return k;
    }();
    return keys;
}

std::optional<std::string> set_axis(Axes &a, const std::string &key, const std::string &value)
{
    auto bad = [](const std::string &why) { return std::optional<std::string>(why); };
    std::optional<std::string> e;
    if (key == "name") {
        if (trim(value).empty())
            return bad("\"\": expected a name");
        a.name = value;
    } else if (key == "on") {
        a.native = a.image = false;
        for (const std::string &item : items(value)) {
            if (item == "native")
                a.native = true;
            else if (item == "image")
                a.image = true;
            else
                return bad(item + ": expected native or image");
        }
    } else if (key == "faults") {
        a.kinds.clear();
        for (const std::string &item : items(value)) {
            if (item == "all") {
                for (const sim::FaultKindInfo &k : sim::fault_kinds())
                    a.kinds.push_back(k.kind);
            } else if (const sim::FaultKindInfo *k = sim::find_fault_kind(item)) {
                a.kinds.push_back(k->kind);
            } else {
                return bad(item + ": expected all or fault kinds (" + sim::fault_names() + ")");
            }
        }
        once_each(a.kinds);
    } else if (key == "transactions") {
        e = value == "all" ? set_numbers(a.transactions, "1-24", 1, 24, "")
                           : set_numbers(a.transactions, value, 1, sim::kTransactions, "all or transactions 1 to 24");
    } else if (const sim::FaultKindInfo *k = duration_kind(key)) {
        e = set_numbers(a.durations[k->kind], value, 1, sim::kMaxAxisUs, k->axis.expected,
                        k->param == sim::FaultParam::duration_or_forever ? "forever" : nullptr);
    } else if (key == "glitch-pulses") {
        e = set_glitch_pulses(a, value);
    } else if (key == "arbitration-bits") {
        e = set_arbitration(a, value);
    } else if (key == "resets") {
        e = set_resets(a, value);
    } else if (key == "wait-states") {
        e = set_numbers(a.wait_states, value, 0, 15, "wait states 0 to 15");
    } else if (key == "registers") {
        e = set_registers(a, value);
    } else {
        std::string known = "name";
        for (const AxisInfo &info : axis_table())
            if (info.key != std::string("name"))
                known += std::string(", ") + info.key;
        return "an unknown key (known: " + known + ")";
    }
    if (e)
        return bad(*e);
    return std::nullopt;
}

std::optional<std::string> complete(Axes &a, bool have_image)
{
    const std::string at = a.where + ": ";
    if (!a.native && !a.image)
        (have_image ? a.image : a.native) = true;
    if (a.image && !have_image)
        return at + "runs on the image, and no --image was given";
    if (!a.resets.empty() && !a.image)
        return at + "resets need the image (--on image)";
    if (!a.wait_states.empty() && !a.image)
        return at + "wait states need the image (--on image)";
    if (!a.resets.empty() && !a.kinds.empty())
        return at + "resets and faults in one sub-campaign: the reach of a fault in a cut run is not defined; "
                    "give them sub-campaigns of their own";
    if (a.name.empty())
        a.name = a.where;
    // The defaults are the table's, as --help and the README give them.
    std::vector<const char *> unset;
    auto check = [&unset](bool empty, const char *key) {
        if (empty)
            unset.push_back(key);
    };
    check(a.transactions.empty(), "transactions");
    for (const sim::FaultKindInfo &k : sim::fault_kinds())
        if (k.axis.key)
            check(durations_of(a, k.kind).empty(), k.axis.key);
    check(a.arbitration_bits.empty(), "arbitration-bits");
    check(a.wait_states.empty(), "wait-states");
    check(a.registers.empty(), "registers");
    for (const char *key : unset)
        for (const AxisInfo &info : axis_table())
            if (key == std::string(info.key))
                set_axis(a, info.key, info.fallback);
    return std::nullopt;
}

} // namespace sweep

// A campaign's sub-campaigns expanded into runs, and a run's command line.
#include "tools/sweep/sweep_campaign.h"

#include <algorithm>
#include <cstdlib>

#include "sim/plan/run_plan.h"

namespace sweep {

namespace {

constexpr std::uint64_t kAll = ~std::uint64_t{0};

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kAll - b ? kAll : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a && b > kAll / a ? kAll : a * b; }

// The glitched pulses of transaction `n`, in order.
std::vector<int> glitch_pulses(const Axes &a, int n)
{
    std::vector<int> out;
    for (int p = 1; p <= sim::pulses_of(n); ++p)
        if (a.glitch_pulses.empty() ? (p - 1) % a.glitch_every == 0
                                    : std::count(a.glitch_pulses.begin(), a.glitch_pulses.end(), p) > 0)
            out.push_back(p);
    return out;
}

// How many faults one kind makes at one transaction, and the j-th, as a
// value and as its SPEC. The kind's parameter says which axis varies it.
std::uint64_t fault_count(const Axes &a, sim::FaultKind kind, int n)
{
    switch (sim::fault_kind(kind).param) {
    case sim::FaultParam::duration:
    case sim::FaultParam::duration_or_forever: return durations_of(a, kind).size();
    case sim::FaultParam::bit: return a.arbitration_bits.size();
    case sim::FaultParam::pulse: return glitch_pulses(a, n).size();
    case sim::FaultParam::none:
    case sim::FaultParam::transaction: break;
    }
    return 1;
}

sim::Fault fault_at(const Axes &a, sim::FaultKind kind, int n, std::uint64_t j, std::string &spec)
{
    const sim::FaultKindInfo &info = sim::fault_kind(kind);
    sim::Fault f;
    f.kind = kind;
    spec = info.name;
    if (info.param == sim::FaultParam::none)
        return f;
    f.transaction = n;
    spec += "@" + std::to_string(n);
    switch (info.param) {
    case sim::FaultParam::duration:
    case sim::FaultParam::duration_or_forever:
        if (long us = durations_of(a, kind)[j]) {
            f.ns = static_cast<sim::Ns>(us) * 1000;
            spec += ":" + std::to_string(us);
        }
        break;
    case sim::FaultParam::bit: {
        // As the axis gave it: "1" names the bit that plain takes.
        const std::string &b = a.arbitration_bits[j];
        if (!b.empty()) {
            f.in_register = b[0] == 'r';
            f.bit = std::atoi(b.c_str() + (f.in_register ? 1 : 0));
            spec += "." + b;
        }
        break;
    }
    case sim::FaultParam::pulse:
        f.pulse = glitch_pulses(a, n)[j];
        spec += "." + std::to_string(f.pulse);
        break;
    case sim::FaultParam::none:
    case sim::FaultParam::transaction: break;
    }
    return f;
}

// One sub-campaign's runs, as blocks (where it runs: native, or the image
// at each wait state; with each register image) of the same stimuli (its
// resets, its fault specs, or the clean run), each counted, so that the
// i-th run is made from i alone.
struct Plan {
    const Axes *axes = nullptr;
    std::vector<std::uint64_t> registers_end; // the images up to each entry of the axis
    std::vector<ResetSpan> resets;
    std::vector<std::uint64_t> resets_end;
    struct Specs {
        sim::FaultKind kind;
        int transaction;
    };
    std::vector<Specs> specs;
    std::vector<std::uint64_t> specs_end;
    std::uint64_t registers = 0, stimuli = 0, native_blocks = 0, runs = 0;

    explicit Plan(const Axes &a) : axes(&a)
    {
        for (const Registers &r : a.registers)
            registers_end.push_back(registers = add(registers, r.random ? r.random : 1));
        if (!a.resets.empty()) {
            for (const std::string &item : a.resets) {
                ResetSpan span;
                reset_span(item, span, a.run_us); // checked as the axis was set, and fitted to the board
                resets.push_back(span);
                resets_end.push_back(stimuli = add(stimuli, span.count));
            }
        } else if (a.kinds.empty()) {
            stimuli = 1;
        } else {
            for (sim::FaultKind kind : a.kinds)
                for (int n : sim::fault_kind(kind).param == sim::FaultParam::none ? std::vector<int>{0}
                                                                                  : a.transactions)
                    if (std::uint64_t c = fault_count(a, kind, n)) {
                        specs.push_back({kind, n});
                        stimuli = add(stimuli, c);
                        specs_end.push_back(stimuli);
                    }
        }
        native_blocks = a.native ? registers : 0;
        std::uint64_t blocks = add(native_blocks, a.image ? mul(a.wait_states.size(), registers) : 0);
        runs = mul(blocks, stimuli);
    }

    // Of `ends` (cumulative counts), the entry that holds the i-th and i's
    // place in it.
    static std::size_t find(const std::vector<std::uint64_t> &ends, std::uint64_t &i)
    {
        std::size_t e = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
        if (e)
            i -= ends[e - 1];
        return e;
    }

    Run at(std::uint64_t i) const
    {
        const Axes &a = *axes;
        std::uint64_t block = i / stimuli, s = i % stimuli;
        Run r;
        r.axis = a.name;
        r.image = block >= native_blocks;
        std::uint64_t reg = block;
        if (r.image) {
            reg = block - native_blocks;
            r.wait_states = a.wait_states[reg / registers];
            reg %= registers;
        }
        std::size_t e = find(registers_end, reg);
        r.registers = a.registers[e].random ? random_registers(a.registers[e].seed, static_cast<unsigned>(reg))
                                            : a.registers[e];
        std::string what;
        if (!resets.empty()) {
            std::size_t k = find(resets_end, s);
            r.kind = "reset";
            r.reset = resets[k].at(s);
            what = "reset@" + r.reset;
        } else if (specs.empty()) {
            r.kind = what = "clean";
        } else {
            std::uint64_t j = s;
            const Specs &sp = specs[find(specs_end, j)];
            r.kind = sim::fault_kind(sp.kind).name;
            r.fault = fault_at(a, sp.kind, sp.transaction, j, r.spec);
            what = r.spec;
        }
        std::string where = (r.image ? "image ws" + std::to_string(r.wait_states) : std::string("native")) +
                            (r.registers.label == "default" ? "" : " " + r.registers.label);
        r.name = where + " " + what;
        return r;
    }
};

} // namespace

const std::vector<long> &durations_of(const Axes &axes, sim::FaultKind kind)
{
    static const std::vector<long> none;
    auto it = axes.durations.find(kind);
    return it == axes.durations.end() ? none : it->second;
}

std::optional<std::string> set_fault(Run &run, const std::string &spec)
{
    std::string error;
    run.fault = sim::parse_fault(spec, error);
    if (!run.fault)
        return error;
    run.spec = spec;
    run.kind = sim::fault_kind(run.fault->kind).name;
    return std::nullopt;
}

std::uint64_t count_runs(const std::vector<Axes> &campaign)
{
    std::uint64_t total = 0;
    for (const Axes &a : campaign)
        total = add(total, Plan(a).runs);
    return total;
}

void for_each_run(const std::vector<Axes> &campaign, std::uint64_t k, std::uint64_t n,
                  const std::function<bool(const Run &)> &each)
{
    std::uint64_t first = 0; // of the sub-campaign
    std::uint64_t i = k - 1;
    for (const Axes &a : campaign) {
        Plan plan(a);
        for (; i - first < plan.runs; i = add(i, n)) {
            Run r = plan.at(i - first);
            r.index = static_cast<std::size_t>(i);
            if (!each(r) || i > kAll - n)
                return;
        }
        first = add(first, plan.runs);
    }
}

std::vector<Run> expand(const std::vector<Axes> &campaign, std::uint64_t k, std::uint64_t n)
{
    std::vector<Run> runs;
    for_each_run(campaign, k, n, [&runs](const Run &r) {
        runs.push_back(r);
        return true;
    });
    return runs;
}

std::vector<std::string> command(const Run &run, const std::string &sim, const std::string &image)
{
    std::vector<std::string> args = {sim};
    if (run.image) {
        args.insert(args.end(), {"--image", image});
        if (run.wait_states)
            args.insert(args.end(), {"--wait-states", std::to_string(run.wait_states)});
        if (run.no_shortcuts)
            args.push_back("--no-shortcuts");
    }
    if (!run.registers.file.empty())
        args.insert(args.end(), {"--registers", run.registers.file});
    for (const std::string &s : run.registers.sets)
        args.insert(args.end(), {"--set", s});
    if (run.fault)
        args.insert(args.end(), {"--fault", run.spec});
    if (!run.reset.empty())
        args.insert(args.end(), {"--reset-at", run.reset});
    args.push_back("--timing");
    return args;
}

std::string shell_line(const std::vector<std::string> &args)
{
    std::string out;
    for (const std::string &a : args) {
        if (!out.empty())
            out += ' ';
        bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789_-+=.,:/@%") == std::string::npos;
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

} // namespace sweep

// The reference runs: which a campaign needs, and their checks before the
// campaign's own runs.
#include "tools/sweep/sweep_refs.h"

#include <algorithm>

#include "tools/decode/decode.h"

namespace sweep {

namespace {

std::string quoted(const std::string &line)
{
    std::string q = "`"; // appended, not `"`" + ...`: GCC 12's false -Wrestrict at -O3
    q += decode::escaped(line);
    q += '`';
    return q;
}

} // namespace

References plan_references(const std::vector<Run> &runs, const std::string &sim, const std::string &image,
                           bool native)
{
    References refs;
    auto slot = [&](const Run &r) {
        std::vector<std::string> c = command(r, sim, image);
        auto [it, fresh] = refs.slot_of.emplace(shell_line(c), refs.commands.size());
        if (fresh)
            refs.commands.push_back(c);
        return it->second;
    };
    auto clean_of = [](Run r, bool image) {
        r.fault.reset();
        r.spec.clear();
        r.reset.clear();
        if (!image) {
            r.image = false;
            r.wait_states = 0;
        }
        return r;
    };
    refs.clean_of.assign(runs.size(), kNone);
    refs.native_of.assign(runs.size(), kNone);
    std::vector<std::size_t> native_clean(runs.size(), kNone);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        refs.clean_of[i] = slot(clean_of(runs[i], true));
        if (runs[i].image && native)
            native_clean[i] = slot(clean_of(runs[i], false));
    }
    refs.clean = refs.commands.size();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // A run with a reset has no native counterpart: the reset falls at
        // another point of the program there.
        if (!runs[i].image || !native || !runs[i].reset.empty())
            continue;
        Run n = runs[i];
        n.image = false;
        n.wait_states = 0;
        refs.native_of[i] = slot(n);
        std::pair<std::size_t, std::size_t> p{refs.clean_of[i], native_clean[i]};
        if (std::find(refs.pairs.begin(), refs.pairs.end(), p) == refs.pairs.end())
            refs.pairs.push_back(p);
    }
    return refs;
}

std::optional<std::string> clean_run_problem(const Outcome &clean)
{
    if (!clean.ended)
        return "no end within its bound";
    if (clean.status != 0)
        return "exit status " + std::to_string(clean.status) + (clean.err.empty() ? "" : ": " + clean.err);
    std::vector<decode::Run> runs;
    decode::Decoder decoder([&runs](const decode::Run &r) { runs.push_back(r); });
    decoder.feed(clean.out);
    decoder.finish();
    if (runs.empty())
        return std::string("no run in its trace (no banner)");
    const decode::Run &run = runs.front();
    if (!run.problems.empty()) {
        const decode::Problem &p = run.problems.front();
        return "line " + std::to_string(p.line) + ": " + p.message;
    }
    if (std::string(decode::status_of(run)) == "failed_read")
        return std::string("a read failed (line 6 or 8 shows -1)");
    if (runs.size() > 1)
        return std::to_string(runs.size()) + " runs in its trace, not one";
    std::vector<std::string> lines = lines_of(clean.out);
    if (lines.size() != static_cast<std::size_t>(decode::kLines) || clean.out.size() < 2 ||
        clean.out.compare(clean.out.size() - 2, 2, "\n\r") != 0)
        return std::to_string(lines.size()) + " lines" +
               (lines.size() == static_cast<std::size_t>(decode::kLines) ? ", the last cut short" : ", not 69");
    return std::nullopt;
}

std::optional<std::string> refusal(const Outcome &reference)
{
    if (reference.status != 2 && reference.status != 127)
        return std::nullopt;
    return reference.err.empty() ? "humitrace-sim refused a run (exit status 2)" : reference.err;
}

std::string broken_message(const std::vector<std::string> &command, const std::string &why)
{
    return "the clean run `" + shell_line(command) + "` is broken: " + why +
           "; every run is judged against it, so none is run";
}

std::optional<std::string> broken_clean_run(const References &refs, const std::vector<Outcome> &outcomes)
{
    for (std::size_t i = 0; i < refs.clean; ++i)
        if (auto why = clean_run_problem(outcomes[i]))
            return broken_message(refs.commands[i], *why);
    return std::nullopt;
}

std::optional<std::string> stale_native(const References &refs, const std::vector<Outcome> &outcomes,
                                        const std::string &sim, const std::string &image)
{
    for (auto [on_image, native] : refs.pairs) {
        const Outcome &a = outcomes[on_image], &b = outcomes[native];
        if (a.out == b.out)
            continue;
        std::vector<std::string> la = lines_of(a.out), lb = lines_of(b.out);
        std::size_t at = 0;
        while (at < la.size() && at < lb.size() && la[at] == lb[at])
            ++at;
        auto line = [at](const std::vector<std::string> &l) { return at < l.size() ? quoted(l[at]) : "nothing"; };
        return "the image " + image + " is of other firmware than the host build's " + sim +
               ", or the host build is stale: their clean runs `" + shell_line(refs.commands[on_image]) + "` and `" +
               shell_line(refs.commands[native]) + "` differ at line " + std::to_string(at + 1) + ": " + line(la) +
               " on the image, " + line(lb) + " natively; rebuild the host preset (cmake --build --preset host), " +
               "or give --no-native to judge the image runs without their native runs";
    }
    return std::nullopt;
}

} // namespace sweep

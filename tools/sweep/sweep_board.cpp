// The image's board, learned from its clean run's --report, and the
// campaign fitted to it (sweep_board.h).
#include "tools/sweep/sweep_board.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/common/host_io.h"
#include "tools/sweep/sweep_execute.h"
#include "tools/sweep/sweep_refs.h"

namespace sweep {

namespace {

// The one outcome of `command` on `pool`, as the campaign's runs are run;
// the message when the workers cannot be set up.
std::optional<std::string> run_once(const std::vector<std::string> &command, const PoolOptions &pool, Outcome &got)
{
    PoolOptions one = pool;
    one.jobs = 1;
    one.coverage.clear();
    return run_all({command}, one, [&got](std::size_t, Outcome &&o, const std::string &) { got = std::move(o); });
}

} // namespace

bool needs_board(const std::vector<Axes> &campaign)
{
    return std::any_of(campaign.begin(), campaign.end(), [](const Axes &a) { return a.image; });
}

bool needs_run_length(const std::vector<Axes> &campaign)
{
    for (const Axes &a : campaign)
        for (const std::string &item : a.resets)
            if (a.image && (item.rfind("random:", 0) == 0 || item.find(":end:") != std::string::npos))
                return true;
    return false;
}

int learn_board(const std::string &sim, const std::string &image, bool no_shortcuts, bool length,
                const PoolOptions &pool, BoardFacts &out, std::ostream &err)
{
    const std::vector<std::string> info = {sim, "--image", image, "--board-info"};
    Outcome got;
    if (auto e = run_once(info, pool, got))
        return usage(err, *e);
    if (auto e = refusal(got))
        return usage(err, *e);
    const nlohmann::json j = nlohmann::json::parse(got.out, nullptr, false);
    auto name = j.is_object() ? j.find("name") : j.end();
    auto wait_states = j.is_object() ? j.find("wait_states") : j.end();
    if (!got.ended || got.status != 0 || name == j.end() || !name->is_string() || name->get<std::string>().empty() ||
        wait_states == j.end() || !wait_states->is_boolean())
        return usage(err, "`" + shell_line(info) + "` named no board (" +
                              (!got.ended ? std::string("no end within its bound")
                                          : "exit status " + std::to_string(got.status)) +
                              "); is " + sim + " a humitrace-sim older than this humitrace-sweep?");
    out = {name->get<std::string>(), wait_states->get<bool>(), 0};
    if (!length)
        return -1;

    Run clean;
    clean.image = true;
    clean.no_shortcuts = no_shortcuts;
    const std::vector<std::string> command = sweep::command(clean, sim, image);
    got = {};
    if (auto e = run_once(command, pool, got))
        return usage(err, *e);
    if (auto e = refusal(got))
        return usage(err, *e);
    // A clean run that fails fails every run judged against it: the
    // campaign stops as it would at its clean runs.
    if (!got.ended || got.status != 0) {
        err << "humitrace-sweep: " << host_io::one_line(broken_message(command, *clean_run_problem(got))) << "\n";
        return 1;
    }
    if (got.duration_us <= 0)
        return usage(err, "the --report of the image's clean run `" + shell_line(command) +
                              "` gives no duration; is " + sim + " a humitrace-sim older than this humitrace-sweep?");
    out.run_us = got.duration_us;
    return -1;
}

std::optional<std::string> fit_to_board(std::vector<Axes> &campaign, const BoardFacts &board, std::string &note)
{
    note.clear();
    std::vector<std::string> left_out; // "0, 2 in faults"
    for (Axes &a : campaign) {
        if (!a.image)
            continue;
        a.run_us = board.run_us;
        for (const std::string &item : a.resets) {
            ResetSpan span;
            if (auto e = reset_span(item, span, board.run_us))
                return a.where + ": resets " + *e;
        }
        bool other = std::any_of(a.wait_states.begin(), a.wait_states.end(), [](unsigned w) { return w != 0; });
        if (board.wait_states || !other)
            continue;
        std::string given;
        for (unsigned w : a.wait_states)
            given += (given.empty() ? "" : ", ") + std::to_string(w);
        left_out.push_back(given + " in " + a.name);
        a.wait_states = {0};
    }
    if (left_out.empty())
        return std::nullopt;
    std::string which;
    for (const std::string &w : left_out)
        which += (which.empty() ? "" : "; ") + w;
    note = "board " + board.name + " has no flash wait states: the wait-states axis (" + which + ") is left out, " +
           (left_out.size() == 1 ? "its" : "their") + " image runs at 0 wait states";
    return std::nullopt;
}

} // namespace sweep

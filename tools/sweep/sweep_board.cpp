// The image's board, learned from its clean run's --report, and the
// campaign fitted to it (sweep_board.h).
#include "tools/sweep/sweep_board.h"

#include <algorithm>

#include "tools/common/host_io.h"
#include "tools/sweep/sweep_execute.h"
#include "tools/sweep/sweep_refs.h"

namespace sweep {

bool needs_board(const std::vector<Axes> &campaign)
{
    return std::any_of(campaign.begin(), campaign.end(), [](const Axes &a) { return a.image; });
}

std::vector<std::string> board_command(const std::string &sim, const std::string &image, bool no_shortcuts)
{
    Run clean;
    clean.image = true;
    clean.no_shortcuts = no_shortcuts;
    return command(clean, sim, image);
}

int learn_board(const std::vector<std::string> &command, const PoolOptions &pool, BoardFacts &out,
                std::ostream &err)
{
    PoolOptions one = pool;
    one.jobs = 1;
    one.coverage.clear();
    Outcome got;
    if (auto e = run_all({command}, one, [&got](std::size_t, Outcome &&o, const std::string &) { got = std::move(o); }))
        return usage(err, *e);
    if (auto e = refusal(got))
        return usage(err, *e);
    // A clean run that fails fails every run judged against it: the
    // campaign stops as it would at its clean runs.
    if (!got.ended || got.status != 0) {
        err << "humitrace-sweep: " << host_io::one_line(broken_message(command, *clean_run_problem(got))) << "\n";
        return 1;
    }
    if (got.board.empty() || got.duration_us <= 0)
        return usage(err, command[0] + ": the --report of the image's clean run `" + shell_line(command) +
                              "` names no board or duration; is it a humitrace-sim older than this humitrace-sweep?");
    out = {got.board, got.board_wait_states, got.duration_us};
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

// The reference runs a campaign's verdicts need, planned from its runs,
// and what is checked of them before any run is judged against them: a
// clean run must be a good trace by the decoder's own check, and an image
// and a native clean run that the `native` property will compare must
// agree, or every verdict against them would judge the wrong thing.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_REFS_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_REFS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/sweep/sweep_campaign.h"
#include "tools/sweep/sweep_judge.h"

namespace sweep {

constexpr std::size_t kNone = SIZE_MAX;

struct References {
    // Each reference once: the clean runs first (commands[0, clean)), so
    // that they can be checked before anything else runs.
    std::vector<std::vector<std::string>> commands;
    std::size_t clean = 0;
    std::map<std::string, std::size_t> slot_of; // by shell line
    // Per run of the campaign: its clean run, and for an image run, the
    // same stimulus run natively (kNone: none).
    std::vector<std::size_t> clean_of, native_of;
    // The image's and the native clean run of one register image, for each
    // image run that the `native` property judges.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
};

// `native`: image runs are judged against their native runs as well.
References plan_references(const std::vector<Run> &runs, const std::string &sim, const std::string &image,
                           bool native);

// What is wrong with a clean run by the decoder's check (its exit, its 69
// lines, their labels and values, the derived values against the
// register lines), quoting the first problem; nullopt when it is good.
std::optional<std::string> clean_run_problem(const Outcome &clean);

// A reference the simulator refused (exit status 2, or no simulator to
// run): its message, bad input to the whole campaign; else nullopt.
std::optional<std::string> refusal(const Outcome &reference);

// The message a campaign stops with when the clean run `command` is
// broken (`why`, clean_run_problem's).
std::string broken_message(const std::vector<std::string> &command, const std::string &why);

// The first of the clean references that is broken, as one message for
// the campaign to stop with; nullopt when all are good.
std::optional<std::string> broken_clean_run(const References &refs, const std::vector<Outcome> &outcomes);

// The first pair whose image and native runs differ, as one message: the
// image is of other firmware than the host build; nullopt when all agree.
std::optional<std::string> stale_native(const References &refs, const std::vector<Outcome> &outcomes,
                                        const std::string &sim, const std::string &image);

} // namespace sweep

#endif

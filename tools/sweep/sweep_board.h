// The board an image campaign runs on, learned from the simulator itself
// (the sweep links no emulator) before the campaign is counted:
// `humitrace-sim --image FILE --board-info` names the board the image is
// for and whether its flash takes wait states, and, where a sub-campaign's
// resets span "the run", the image's clean run, run once with --report,
// gives the run's length. The campaign is then fitted to it: an axis the
// board lacks is left out, with one note for the summary, and those resets
// take this run's length.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_BOARD_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_BOARD_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sweep/sweep_campaign.h"
#include "tools/sweep/sweep_runner.h"

namespace sweep {

struct BoardFacts {
    std::string name;        // "microbit"
    bool wait_states = true; // its flash takes --wait-states
    double run_us = 0;       // the clean run, reset to the last character's stop bit (0: not needed)
};

// Whether a sub-campaign runs on the image (then the board is learned),
// and whether one's resets span its clean run (FROM:end:STEP, random:).
bool needs_board(const std::vector<Axes> &campaign);
bool needs_run_length(const std::vector<Axes> &campaign);

// Learns `image`'s board from `sim` on `pool` (the campaign's runs'), and
// with `length` its clean run's length, from the clean run of the built-in
// registers at 0 wait states as the campaign's own reference runs it. -1
// with `out` set; else the exit status the sweep ends with, its one line
// on `err`: 2 when the simulator refuses (a file that is no image) or
// names no board or length, 1 when the clean run is broken.
int learn_board(const std::string &sim, const std::string &image, bool no_shortcuts, bool length,
                const PoolOptions &pool, BoardFacts &out, std::ostream &err);

// Fits each sub-campaign that runs on the image to `board`: no wait states
// where it has none, FROM:end:STEP and random resets over its clean run.
// `note` gets the summary's line for the axes left out (empty: none); the
// message of a reset span the run's length makes bad, or nullopt.
std::optional<std::string> fit_to_board(std::vector<Axes> &campaign, const BoardFacts &board, std::string &note);

} // namespace sweep

#endif

// humitrace-sweep's campaigns: a union of sub-campaigns, each the product
// of the axes it names, expanded into runs of humitrace-sim. A run is
// wholly described by its command line, so that its reproducer is the
// command itself.
#ifndef HUMITRACE_TOOLS_SWEEP_SWEEP_CAMPAIGN_H
#define HUMITRACE_TOOLS_SWEEP_SWEEP_CAMPAIGN_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/faults/faults.h"

namespace sweep {

// A sensor image a run is given: the built-in default, a dump file, or
// registers set one by one (a random image).
struct Registers {
    std::string label = "default";  // "default", "random 3 of seed 7", the file's name
    std::string file;               // --registers
    std::vector<std::string> sets;  // --set REG=VAL, in order
    // In a sub-campaign's axis, random:N:SEED stands for its N images
    // (random_registers(seed, 0 to N-1)), drawn as the runs need them, so
    // that an axis costs nothing until a run takes one of its images.
    std::uint64_t random = 0, seed = 0;
};

// The most runs a campaign may have, and the most that one process (a
// shard, or a campaign run whole) runs: each run it holds takes some KB.
// Counted from the axes before any run is made.
constexpr std::uint64_t kMaxCampaignRuns = 1'000'000'000;
constexpr std::uint64_t kMaxShardRuns = 1'000'000;
// The latest reset a run reaches: humitrace-sim stops a run 10 s (its run
// limit) after the start.
constexpr double kMaxResetUs = 10'000'000;

// One sub-campaign as typed: each axis is a list, and the sub-campaign is
// their product. Empty lists mean "not an axis here".
struct Axes {
    std::string name;  // the summary's row; defaults to the place it came from
    std::string where; // "FILE:LINE" or "the command line", for messages
    bool native = false, image = false; // --on
    std::vector<sim::FaultKind> kinds;  // none: the clean run
    std::vector<int> transactions;      // default 1 to 24
    // Each duration kind's durations in us (0: for ever), from its axis
    // (stretch-us, sda-low-us: the kinds' table names them).
    std::map<sim::FaultKind, std::vector<long>> durations;
    std::vector<std::string> arbitration_bits; // "" plain, "3", "r3"; default plain only
    int glitch_every = 1;                      // every Nth pulse, from the first
    std::vector<int> glitch_pulses;            // or these pulses
    std::vector<std::string> resets;           // --resets items as checked: a time, FROM:TO:STEP, random:N:SEED
    std::vector<unsigned> wait_states;         // default 0
    std::vector<Registers> registers;          // default: the built-in image
    // The image's clean run on its board, reset to the last character's
    // stop bit, in us: where FROM:end:STEP ends and random resets fall. 0
    // until the board is learned (fit_to_board, sweep_board.h).
    double run_us = 0;
};

// One run: the stimulus and where it runs.
struct Run {
    std::size_t index = 0; // in the whole campaign, before sharding
    std::string axis;      // the sub-campaign's name
    std::string kind;      // the fault's kind, "reset" or "clean"
    std::string name;      // unique in the campaign
    bool image = false;
    unsigned wait_states = 0;
    std::optional<sim::Fault> fault; // what the run injects, judged by its value
    std::string spec;      // ... as its --fault SPEC gives it (the axis's text: arbitration@N.1 stays)
    std::string reset;     // a --reset-at value, or empty
    Registers registers;
    bool no_shortcuts = false; // an image run on the plain path (humitrace-sim --no-shortcuts)
};

// Sets one axis of `axes` from its text ("--stretch-us 300,3000" gives key
// "stretch-us", value "300,3000"). The message of a bad value ("0: expected
// ..."), for the caller to put after the key, or nullopt.
std::optional<std::string> set_axis(Axes &axes, const std::string &key, const std::string &value);
// An axis as --help and the README's table give it: what it takes, and
// the value a sub-campaign that does not name it takes (`fallback`, as
// set_axis reads it; empty: none, `fallback_text` says what happens).
struct AxisInfo {
    const char *key;
    const char *values;
    const char *fallback;
    const char *fallback_text;
};
// Every axis, in the order --help lists them.
const std::vector<AxisInfo> &axis_table();
// Their keys, the ones set_axis knows.
const std::vector<std::string> &axis_keys();

// The sub-campaigns of a TOML file, one per [[run]] table. On error: the
// message ("FILE:LINE: why"), nothing in `out`.
std::optional<std::string> read_campaign(const std::string &file, std::vector<Axes> &out);

// Checks what only the whole of a sub-campaign shows (resets with faults,
// wait states without the image) and fills its defaults; `have_image`:
// --image was given. The message, or nullopt.
std::optional<std::string> complete(Axes &axes, bool have_image);

// A --resets item: one time, FROM:TO:STEP (TO `end`: the clean run's end)
// or random:N:SEED (within the clean run's length rounded down to 0.1 ms), as
// its `count` times; `at` gives the i-th as --reset-at takes it.
struct ResetSpan {
    double from = 0, step = 0; // the time, or the range's start and step (0: random)
    std::uint64_t count = 1, seed = 0;
    bool random = false;
    long run_tenths = 0; // random: the span drawn from, in 0.1 us
    std::string at(std::uint64_t i) const;
};
// The item's span over a clean run of `run_us` (Axes::run_us), or the
// message of a bad one ("inf: expected ..."). With `run_us` 0 (not known
// yet) an item that needs it is checked for its form only.
std::optional<std::string> reset_span(const std::string &item, ResetSpan &span, double run_us = 0);

// A duration kind's durations (none for another kind, or before the
// sub-campaign is complete).
const std::vector<long> &durations_of(const Axes &axes, sim::FaultKind kind);

// Gives `run` the fault of a --fault SPEC as humitrace-sim reads it, with
// its kind and its text; on a SPEC it refuses, its message and no fault.
std::optional<std::string> set_fault(Run &run, const std::string &spec);

// The number of runs of the sub-campaigns, from their axes alone; past
// 2^64 - 1 it stays there.
std::uint64_t count_runs(const std::vector<Axes> &campaign);

// Runs K-1, K-1+N, K-1+2N, ... of the sub-campaigns (all of them for
// 1/1), in order, each named and numbered in the whole campaign; each made
// from its index alone, so that a shard costs what its own runs cost.
std::vector<Run> expand(const std::vector<Axes> &campaign, std::uint64_t k = 1, std::uint64_t n = 1);
// The same, one run at a time, none kept, until `each` returns false.
void for_each_run(const std::vector<Axes> &campaign, std::uint64_t k, std::uint64_t n,
                  const std::function<bool(const Run &)> &each);

// A random register image that a sensor of this kind can hold: H0 < H1
// within 0 to 100 %, Temp0 < Temp1 within 10 bits, H2 != H3, T2 != T3,
// output words anywhere. The same (seed, n) always give the same image.
Registers random_registers(std::uint64_t seed, unsigned n);

// The command line of a run (without its capture options).
std::vector<std::string> command(const Run &run, const std::string &sim, const std::string &image);
// The same as one line a shell reads back.
std::string shell_line(const std::vector<std::string> &args);

} // namespace sweep

#endif

// humitrace-sweep fitted to the image's board in process: the clean run's
// length read from its --report, the wait-states axis left out of a board
// whose flash takes none (with the summary's one note), and the resets over
// "the run" spanning the clean run's length as learned, whatever it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tools/sweep/sweep_board.h"
#include "tools/sweep/sweep_judge.h"
#include "tools/sweep/sweep_report.h"

using namespace sweep;

namespace {

// Sub-campaigns from "name=a faults=nack-reg transactions=5", each a line.
std::vector<Axes> campaign_of(const std::vector<std::string> &lines)
{
    std::vector<Axes> out;
    for (const std::string &line : lines) {
        Axes a;
        std::stringstream in(line);
        for (std::string word; in >> word;) {
            std::size_t eq = word.find('=');
            EXPECT_EQ(set_axis(a, word.substr(0, eq), word.substr(eq + 1)), std::nullopt) << word;
        }
        a.where = "test";
        EXPECT_EQ(complete(a, true), std::nullopt) << line;
        out.push_back(a);
    }
    return out;
}

const BoardFacts kEmulated{"emulated", true, 102555.291};
const BoardFacts kMicrobit{"microbit", false, 133949.24};

struct FitCase {
    const char *what;
    BoardFacts board;
    std::vector<std::string> campaign;
    std::vector<std::vector<unsigned>> wait_states; // each sub-campaign's, fitted
    std::size_t runs;
    const char *note;
};

const FitCase kFits[] = {
    {"a board with wait states keeps the axis", kEmulated, {"name=f faults=nack-reg transactions=5 wait-states=0,2"},
     {{0, 2}}, 2, ""},
    {"a board without them leaves it out, its runs at 0", kMicrobit,
     {"name=f faults=nack-reg transactions=5 wait-states=0,2"}, {{0}}, 1,
     "board microbit has no flash wait states: the wait-states axis (0, 2 in f) is left out, its image runs at 0 "
     "wait states"},
    {"one note names each sub-campaign it changed, none it did not", kMicrobit,
     {"name=f faults=nack-reg transactions=5 wait-states=0,2", "name=g faults=absent wait-states=6",
      "name=h faults=absent", "name=n on=native faults=absent"},
     {{0}, {0}, {0}, {0}}, 4,
     "board microbit has no flash wait states: the wait-states axis (0, 2 in f; 6 in g) is left out, their image "
     "runs at 0 wait states"},
    {"no wait states asked: no note", kMicrobit, {"name=h faults=absent wait-states=0"}, {{0}}, 1, ""},
};

} // namespace

TEST(SweepBoard, TheWaitStatesAxisIsLeftOutWhereTheBoardHasNone)
{
    for (const FitCase &c : kFits) {
        SCOPED_TRACE(c.what);
        std::vector<Axes> campaign = campaign_of(c.campaign);
        std::string note = "stale";
        ASSERT_EQ(fit_to_board(campaign, c.board, note), std::nullopt);
        EXPECT_EQ(note, c.note);
        for (std::size_t i = 0; i < campaign.size(); ++i)
            EXPECT_EQ(campaign[i].wait_states, c.wait_states[i]) << c.campaign[i];
        std::vector<sweep::Run> runs = expand(campaign);
        EXPECT_EQ(runs.size(), c.runs);
        EXPECT_EQ(count_runs(campaign), c.runs);
        for (const sweep::Run &r : runs)
            EXPECT_TRUE(c.board.wait_states || r.wait_states == 0) << r.name;
    }
}

// The note is one line of the summary, a property of the JUnit file and a
// field of the JSON, and only where there is one.
TEST(SweepBoard, TheNoteIsOneLineOfEachReport)
{
    Report r;
    r.target = "port.elf";
    r.campaign_runs = 1;
    r.shards = {{1, 1}};
    r.records = {{0, "f", "nack-reg", "image ws0 nack-reg@5", "sim", {}, 1, ""}};
    for (const std::string note : {"", "board microbit has no flash wait states: <left out>"}) {
        SCOPED_TRACE(note);
        r.note = note;
        std::ostringstream summary;
        write_summary(summary, r);
        std::string text = summary.str(), junit = junit_text(r), json = json_text(r);
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = text.find("\nnote: ", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, note.empty() ? 0u : 1u) << text;
        if (note.empty()) {
            EXPECT_EQ(junit.find("\"note\""), std::string::npos);
            EXPECT_EQ(json.find("\"note\""), std::string::npos);
            continue;
        }
        EXPECT_NE(text.find("\nnote: " + note + "\n"), std::string::npos) << text;
        EXPECT_NE(junit.find("<property name=\"note\" value=\"board microbit has no flash wait states: "
                             "&lt;left out&gt;\"/>"),
                  std::string::npos)
            << junit;
        EXPECT_NE(json.find("\"note\": \"" + note + "\""), std::string::npos) << json;
    }
}

namespace {

struct SpanCase {
    double run_us;
    const char *item;
    std::uint64_t count;
    const char *first, *last;
};

// FROM:end:STEP ends at the clean run's end, whatever its length: the
// emulated board's image, the port's, and lengths no board has, so that a
// length written into the sweep shows.
const SpanCase kSpans[] = {
    {102555.291, "0:end:10", 10256, "0", "102550"},
    {133949.24, "0:end:10", 13395, "0", "133940"},
    {50000, "0:end:10000", 6, "0", "50000"},
    {50000, "45000:end:2500", 3, "45000", "50000"},
    {7777.7, "7000:end:0.5", 1556, "7000", "7777.5"},
};

} // namespace

TEST(SweepBoard, ARangeToTheEndSpansTheCleanRun)
{
    for (const SpanCase &c : kSpans) {
        SCOPED_TRACE(std::string(c.item) + " over " + std::to_string(c.run_us));
        std::vector<Axes> campaign = campaign_of({std::string("resets=") + c.item});
        std::string note;
        ASSERT_EQ(fit_to_board(campaign, {"b", true, c.run_us}, note), std::nullopt);
        std::vector<sweep::Run> runs = expand(campaign);
        ASSERT_EQ(runs.size(), c.count);
        EXPECT_EQ(runs.front().reset, c.first);
        EXPECT_EQ(runs.back().reset, c.last);
    }
}

// random:N:SEED falls anywhere in the clean run, to 0.1 ms rounded down:
// never past its end, past 102.5 ms on a longer run, and on the emulated
// board's image the draws a run of 102.5 ms gives (these five from the
// sweep before it learned the board).
TEST(SweepBoard, RandomResetsFallInTheCleanRun)
{
    for (double run_us : {20000.0, 102555.291, 133949.24}) {
        SCOPED_TRACE(run_us);
        std::vector<Axes> campaign = campaign_of({"resets=random:400:3"});
        std::string note;
        ASSERT_EQ(fit_to_board(campaign, {"b", true, run_us}, note), std::nullopt);
        double most = 0;
        for (const sweep::Run &r : expand(campaign))
            most = std::max(most, std::stod(r.reset));
        EXPECT_LT(most, run_us);
        EXPECT_GT(most, run_us - 1000) << "400 draws leave no ms at the end untouched";
    }
    std::vector<Axes> campaign = campaign_of({"resets=random:5:11"});
    std::string note;
    ASSERT_EQ(fit_to_board(campaign, kEmulated, note), std::nullopt);
    std::vector<std::string> at;
    for (const sweep::Run &r : expand(campaign))
        at.push_back(r.reset);
    EXPECT_EQ(at, (std::vector<std::string>{"46381.3", "44454.5", "58418.9", "91648", "19758.8"}));
}

TEST(SweepBoard, SpansTheRunsLengthMakesBadAreRefused)
{
    // A start past the run's end, named with the length learned.
    std::vector<Axes> campaign = campaign_of({"resets=140000:end:10"});
    std::string note;
    auto e = fit_to_board(campaign, kMicrobit, note);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, "test: resets 140000:end:10: FROM after the clean run's end, 133949.24 us on the image's board");
    // Past the runs a campaign may hold, once the length is known.
    campaign = campaign_of({"resets=0:end:0.001"});
    e = fit_to_board(campaign, {"long", true, 2'000'000}, note);
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->find("more than 1000000000 resets"), std::string::npos) << *e;
    // Read before the board is known: the form only.
    Axes a;
    EXPECT_EQ(set_axis(a, "resets", "0:end:10"), std::nullopt);
    for (const char *bad : {"end:0:10", "0:end:0", "0:end", "0:ends:10", "-1:end:10"})
        EXPECT_NE(set_axis(a, "resets", bad), std::nullopt) << bad;
}

// The clean run's length from its --report: whole ns as µs; a report
// without it, or with no time there, gives none.
TEST(SweepBoard, TheLengthIsReadFromTheRunsReport)
{
    const std::pair<const char *, double> cases[] = {
        {R"({"duration_ns": 133949240, "board": {"name": "microbit", "wait_states": false}})", 133949.24},
        {R"({"duration_ns": 102462500, "board": null})", 102462.5},
        {R"({"duration_ns": -4})", -1},
        {R"({"duration_ns": "102462500"})", -1},
        {R"({"board": null})", -1},
    };
    for (const auto &[report, us] : cases) {
        Outcome o;
        read_run_report(report, o);
        EXPECT_DOUBLE_EQ(o.duration_us, us) << report;
    }
}

// humitrace-sweep's reference runs in process: which a campaign plans, the
// decoder's check of a clean run (a trace broken the way a firmware would
// break it is caught, the shipped trace passes), the image and native
// clean runs compared, and the master's time-out read from a run's --report.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/sweep/sweep_refs.h"

using namespace sweep;

namespace {

std::string shipped_trace()
{
    std::ifstream in(std::string(HUMITRACE_TEST_DATA) + "/default.trace", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string with_lines(std::vector<std::string> lines)
{
    std::string t;
    for (const std::string &l : lines)
        t += l + "\n\r";
    return t;
}

Outcome ended_with(const std::string &out)
{
    Outcome o;
    o.out = out;
    return o;
}

struct CleanCase {
    const char *what;
    std::function<void(std::vector<std::string> &lines, Outcome &o)> spoil;
    const char *problem; // "" when the run is good; else a part of the message
};

TEST(SweepCleanRun, TheDecodersCheckCatchesABrokenCleanRun)
{
    const std::vector<std::string> shipped = lines_of(shipped_trace());
    ASSERT_EQ(shipped.size(), 69u);
    const std::vector<CleanCase> cases = {
        {"the shipped trace", [](auto &, auto &) {}, ""},
        {"lines 11 and 12 swapped", [](auto &l, auto &) { std::swap(l[10], l[11]); },
         "line 11: missing (expected \"l_reg_0_36 value:\")"},
        {"lines 47 and 48 swapped", [](auto &l, auto &) { std::swap(l[46], l[47]); }, "line 47: "},
        {"a derived value that is not its registers'", [](auto &l, auto &) { l[52] = "tset value: 7"; },
         "line 53: \"tset value: \" shows 7, the register bytes give"},
        {"a label changed", [](auto &l, auto &) { l[1] = "l_config_O value:27"; }, "line 2: "},
        {"the last line gone", [](auto &l, auto &) { l.pop_back(); }, "line 69: the run ends after line 68"},
        {"a line more", [](auto &l, auto &) { l.push_back("fTemp value: 1.000000"); }, "70 lines, not 69"},
        {"two runs", [&shipped](auto &l, auto &) { l.insert(l.end(), shipped.begin(), shipped.end()); },
         "2 runs in its trace, not one"},
        // The byte of a failed read counts as 255, and H0 follows from it.
        {"a failed read", [](auto &l, auto &) { l[5] = "l_reg_1 value:-1"; },
         "line 9: \"H0 value:\" shows 29, the register bytes give 127"},
        {"exit status 1", [](auto &, Outcome &o) { o.status = 1; }, "exit status 1"},
        {"killed at its bound", [](auto &, Outcome &o) { o.ended = false; }, "no end within its bound"},
        {"no trace", [](auto &l, auto &) { l.clear(); }, "no run in its trace"},
    };
    for (const CleanCase &c : cases) {
        std::vector<std::string> lines = shipped;
        Outcome o;
        c.spoil(lines, o);
        o.out = with_lines(lines);
        auto why = clean_run_problem(o);
        if (!*c.problem) {
            EXPECT_FALSE(why) << c.what << ": " << *why;
            continue;
        }
        ASSERT_TRUE(why) << c.what;
        EXPECT_NE(why->find(c.problem), std::string::npos) << c.what << ": " << *why;
    }
}

sweep::Run image_run(const char *fault, unsigned ws = 0, const char *reset = "")
{
    sweep::Run r;
    r.image = true;
    r.wait_states = ws;
    r.reset = reset;
    r.kind = *reset ? "reset" : "clean";
    if (*fault) {
        EXPECT_EQ(sweep::set_fault(r, fault), std::nullopt) << fault;
    }
    return r;
}

TEST(SweepReferences, CleanRunsFirstAndEveryPairTheNativePropertyJudges)
{
    const std::vector<sweep::Run> runs = {image_run("nack-reg@5"), image_run("stretch@5:3000", 2),
                                   image_run("", 0, "5000"), image_run("nack-reg@6")};
    References refs = plan_references(runs, "sim", "x.elf", true);
    // The clean runs at 0 and 2 wait states and the native one, then the
    // native stimuli of the three runs without a reset (a stretch's time-out
    // is the run's to show, so it gets its native run too).
    ASSERT_EQ(refs.clean, 3u);
    ASSERT_EQ(refs.commands.size(), 6u);
    EXPECT_EQ(shell_line(refs.commands[0]), "sim --image x.elf --timing");
    EXPECT_EQ(shell_line(refs.commands[1]), "sim --timing");
    EXPECT_EQ(shell_line(refs.commands[2]), "sim --image x.elf --wait-states 2 --timing");
    EXPECT_EQ(refs.native_of[2], kNone);
    EXPECT_EQ(shell_line(refs.commands[refs.native_of[1]]), "sim --fault stretch@5:3000 --timing");
    EXPECT_EQ(refs.pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 1}}));

    References alone = plan_references(runs, "sim", "x.elf", false);
    EXPECT_EQ(alone.commands.size(), 2u);
    EXPECT_TRUE(alone.pairs.empty());
    for (std::size_t n : alone.native_of)
        EXPECT_EQ(n, kNone);
}

TEST(SweepReferences, AnImageOfOtherFirmwareStopsTheCampaign)
{
    const std::vector<sweep::Run> runs = {image_run("nack-reg@5")};
    References refs = plan_references(runs, "build/host/humitrace-sim", "my.elf", true);
    std::string trace = shipped_trace(), other = trace;
    other.replace(other.find("l_config_0 value:133"), 20, "l_config_0 value:134");
    std::vector<Outcome> outcomes(refs.commands.size(), ended_with(trace));
    EXPECT_FALSE(stale_native(refs, outcomes, "build/host/humitrace-sim", "my.elf"));
    outcomes[1] = ended_with(other); // the native clean run
    auto why = stale_native(refs, outcomes, "build/host/humitrace-sim", "my.elf");
    ASSERT_TRUE(why);
    for (const char *part : {"the image my.elf is of other firmware than the host build's build/host/humitrace-sim",
                             "or the host build is stale",
                             "differ at line 4: `l_config_0 value:133` on the image, `l_config_0 value:134` natively",
                             "rebuild the host preset", "--no-native"})
        EXPECT_NE(why->find(part), std::string::npos) << part << " in: " << *why;
    // Both consistent, so the decoder passes each: only the pair tells.
    EXPECT_FALSE(broken_clean_run(refs, outcomes));
}

// A --report of 24 transactions, each with its first byte read at START +
// 300 us; `failed`: the transaction whose first read failed; the lines as
// they end.
std::string report(int failed, const char *scl = "high", const char *sda = "high")
{
    std::string txns;
    for (long n = 1; n <= 24; ++n)
        txns += std::string(n > 1 ? "," : "") + "{\"start_ns\": " + std::to_string(1000000 * n) +
                ", \"stop_ns\": " + std::to_string(1000000 * n + 400000) +
                ", \"first_read_ns\": " + std::to_string(1000000 * n + 300000) +
                ", \"first_read_failed\": " + (n == failed ? "true" : "false") + "}";
    return std::string("{\"outcome\": \"complete\", \"monitor\": {\"by_party\": {\"master\": {\"violations\": 0}}, "
                       "\"kept\": []}, \"lines\": {\"scl\": \"") +
           scl + "\", \"sda\": \"" + sda + "\"}, \"transactions\": [" + txns + "]}";
}

TEST(SweepTimeOut, TheMastersLimitComesFromTheRun)
{
    // A master that gives up after 250 us: a 300 us stretch at 24 times
    // out, and the sensor keeps SDA at its bit to the end.
    sweep::Run run = image_run("stretch@24:300");
    const std::string trace = shipped_trace();
    Outcome got = parse_outcome(0, true, trace, "", report(24, "high", "low"), "");
    EXPECT_TRUE(timed_out(run, got));
    EXPECT_EQ(reach_transactions(run, got), (std::set<int>{24}));
    Outcome clean = ended_with(trace);
    EXPECT_TRUE(judge(run, got, clean, nullptr).pass()) << judge(run, got, clean, nullptr).message;
    // The same stretch with no time-out shown: SDA low at the end is the
    // master's bus left stuck.
    Outcome kept = parse_outcome(0, true, trace, "", report(0, "high", "low"), "");
    EXPECT_FALSE(timed_out(run, kept));
    EXPECT_EQ(judge(run, kept, clean, nullptr).property, "bus");
    // A time-out in either run exempts the pair from the byte for byte
    // comparison; a failed read elsewhere is no time-out of this stretch.
    const std::string differs = trace.substr(0, trace.size() - 10) + "999999\n\r";
    Outcome native = parse_outcome(0, true, differs, "", report(0), "");
    EXPECT_EQ(judge(run, kept, clean, &native).property, "native");
    native = parse_outcome(0, true, differs, "", report(24), "");
    EXPECT_EQ(judge(run, kept, clean, &native).property, "bus");
    Outcome other = kept;
    other.read_failed[22] = true;
    EXPECT_FALSE(timed_out(run, other));
}

TEST(SweepOutcome, AFailingRunsLogIsBounded)
{
    std::string err = "timing: duration 1 us\n";
    for (int i = 0; i < 2000; ++i)
        err += "monitor: master broke \"SCL low\" at " + std::to_string(i) + ".000 us: 4.200 us < 4.700 us\n";
    err += "humitrace-sim: the last message\n";
    Outcome o = parse_outcome(1, true, "", err, "", "");
    EXPECT_LE(o.log.size(), kLogBytes + 40);
    EXPECT_EQ(o.log.find("timing:"), std::string::npos);
    EXPECT_EQ(o.log.rfind("monitor: master broke \"SCL low\" at 0.000 us", 0), 0u);
    EXPECT_NE(o.log.find("... (cut at 8192 bytes)"), std::string::npos);
    EXPECT_EQ(o.err, "humitrace-sim: the last message");
}

} // namespace

namespace {

// A stretch ends where the waveform shows SCL let go: 6's START, called
// 100 us after the first byte read plus the stretch, still met it.
TEST(SweepTimeOut, TheStretchEndsWhereTheWaveformShowsSclLetGo)
{
    std::string log = report(5);
    const std::string vcd = "$timescale 100 ns $end\n$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n#0\n1!\n1\"\n"
                            "#10000\n0!\n#10100\n1!\n" // a phase of 10 us
                            "#53050\n0!\n#68100\n1!\n"; // 5305 to 6810 us: the stretch
    Outcome got = parse_outcome(0, true, shipped_trace(), "", log, vcd);
    EXPECT_DOUBLE_EQ(got.scl_released_us, 6810);
    // 5's byte read at 5300 us, 1400 us of stretch: 6's START at 6000 us
    // falls inside by either measure, 7's at 7000 us by neither.
    EXPECT_EQ(reach_transactions(image_run("stretch@5:1400"), got), (std::set<int>{5, 6}));
    // Stretched to 1450 us from 5305 us, it lets go after 7's START too.
    const std::string later = "$timescale 100 ns $end\n$var wire 1 ! scl $end\n#0\n1!\n#53050\n0!\n#70100\n1!\n";
    got = parse_outcome(0, true, shipped_trace(), "", log, later);
    EXPECT_EQ(reach_transactions(image_run("stretch@5:1400"), got), (std::set<int>{5, 6, 7}));
}

} // namespace

// humitrace-sweep in process: the campaign grammar (a table of axes and
// the runs they make), its refusals, the random register images' bounds,
// and each verdict property caught on a planted outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tools/sweep/sweep_campaign.h"
#include "tools/sweep/sweep_judge.h"
#include "tools/sweep/sweep_report.h"

using namespace sweep;

namespace {

// "faults=nack-reg transactions=5" into a completed sub-campaign.
std::optional<std::string> axes_of(const std::string &text, Axes &a, bool image = true)
{
    a = {};
    a.where = "test";
    std::stringstream in(text);
    std::string word;
    while (in >> word) {
        std::size_t eq = word.find('=');
        if (auto e = set_axis(a, word.substr(0, eq), word.substr(eq + 1)))
            return word.substr(0, eq) + " " + *e;
    }
    return complete(a, image);
}

struct GrammarCase {
    const char *axes;
    std::size_t runs;
};

// The counts from the run's shape: 24 transactions, 47 SCL pulses each
// and 65 in the block read (1,146 in all), and each option's list.
const GrammarCase kGrammar[] = {
    {"faults=nack-reg", 24},
    {"faults=nack-reg transactions=5", 1},
    {"faults=nack-reg transactions=1-3,7,24", 5},
    {"faults=absent", 1},
    {"faults=absent,bus-error", 25},
    {"faults=stretch", 48},                       // 300 and 3000 us
    {"faults=stretch stretch-us=300,1500,3000,4200 transactions=20", 4},
    {"faults=sda-low", 72},                       // for ever, 30 and 90 us
    {"faults=sda-low sda-low-us=forever transactions=9", 1},
    {"faults=arbitration", 24},
    {"faults=arbitration arbitration-bits=all", 24 * 17},
    {"faults=arbitration arbitration-bits=plain,r3 transactions=2", 2},
    {"faults=sda-glitch", 23 * 47 + 65},
    {"faults=sda-glitch glitch-pulses=every:10 transactions=20", 7}, // 1, 11, ..., 61
    {"faults=sda-glitch glitch-pulses=47,65 transactions=19-20", 3},  // 65 is beyond 19's pulses
    {"faults=all", 1 + 24 * (3 + 1 + 1 + 2 + 3 + 1) + 23 * 47 + 65},
    {"faults=nack-addr wait-states=0,2,6", 72},
    {"resets=0:100:10", 11},
    {"resets=0:100:30", 4},                      // 0, 30, 60, 90
    {"resets=5.5:6:0.25", 3},
    {"resets=random:7:1,100", 8},
    {"resets=0:20:10 wait-states=0,1", 6},
    {"registers=random:5:1", 5},
    {"registers=random:5:1 on=native,image", 10},
    {"registers=default,random:2:9 faults=nack-read transactions=4", 3},
    {"on=native,image wait-states=0,2 faults=nack-addr transactions=1-3", 3 + 6},
    {"on=native", 1},
    // A value named twice is one value of its axis.
    {"faults=absent,absent", 1},
    {"faults=nack-reg,all transactions=1", 1 + 11 + 47},
    {"faults=stretch stretch-us=300,300,3000 transactions=2,2", 2},
    {"faults=arbitration arbitration-bits=all,r3 transactions=1", 17},
    {"faults=nack-addr wait-states=0,0-2", 72},
    // Resets as late as a run reaches, 10 s after its start.
    {"resets=0:10000000:2500000", 5},
};

TEST(SweepGrammar, AxesMakeTheirProduct)
{
    for (const GrammarCase &c : kGrammar) {
        Axes a;
        ASSERT_EQ(axes_of(c.axes, a), std::nullopt) << c.axes;
        std::vector<sweep::Run> all = expand({a});
        EXPECT_EQ(all.size(), c.runs) << c.axes;
        EXPECT_EQ(count_runs({a}), c.runs) << c.axes;
        // A shard's runs are the whole's runs of its stride, made alike.
        for (std::uint64_t n : {2u, 3u, 7u})
            for (std::uint64_t k = 1; k <= n; ++k) {
                std::vector<sweep::Run> part = expand({a}, k, n);
                std::vector<std::string> want, got;
                for (const sweep::Run &r : all)
                    if (r.index % n == k - 1)
                        want.push_back(std::to_string(r.index) + " " + r.name + " | " +
                                       shell_line(command(r, "sim", "x.elf")));
                for (const sweep::Run &r : part)
                    got.push_back(std::to_string(r.index) + " " + r.name + " | " +
                                  shell_line(command(r, "sim", "x.elf")));
                EXPECT_EQ(got, want) << c.axes << " shard " << k << "/" << n;
            }
    }
}

// A random:N:SEED axis is the first N of its seed's sequence, whatever N:
// the resets within the clean run (102.46 ms on the emulated board, drawn
// within 102.5), each image the same for its index.
TEST(SweepGrammar, RandomAxesAreTheirSeedsSequence)
{
    Axes three, five;
    ASSERT_EQ(axes_of("resets=random:3:11", three), std::nullopt);
    ASSERT_EQ(axes_of("resets=random:5:11", five), std::nullopt);
    three.run_us = five.run_us = 102462.5;
    std::vector<sweep::Run> a = expand({three}), b = expand({five});
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 5u);
    std::set<std::string> times;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i < a.size()) {
            EXPECT_EQ(a[i].reset, b[i].reset);
        }
        double us = std::stod(b[i].reset);
        EXPECT_GE(us, 0);
        EXPECT_LT(us, 102500);
        times.insert(b[i].reset);
    }
    EXPECT_EQ(times.size(), 5u);
    ASSERT_EQ(axes_of("registers=random:2:4 on=native", three), std::nullopt);
    a = expand({three});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].registers.sets, random_registers(4, 1).sets);
    EXPECT_EQ(a[1].name, "native random 1 of seed 4 clean");
    ASSERT_EQ(axes_of("resets=5.5:6:0.25", three), std::nullopt);
    std::vector<std::string> at;
    for (const sweep::Run &r : expand({three}))
        at.push_back(r.reset);
    EXPECT_EQ(at, (std::vector<std::string>{"5.5", "5.75", "6"}));
}

TEST(SweepGrammar, UnionOfSubCampaignsNumbersEveryRunOnce)
{
    Axes a, b;
    ASSERT_EQ(axes_of("faults=nack-reg transactions=1-2 wait-states=0,2", a), std::nullopt);
    ASSERT_EQ(axes_of("resets=0:30:10", b), std::nullopt);
    std::vector<sweep::Run> runs = expand({a, b});
    ASSERT_EQ(runs.size(), 8u);
    std::map<std::string, int> names;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].index, i);
        ++names[runs[i].name];
    }
    EXPECT_EQ(names.size(), runs.size()) << "names are unique";
    EXPECT_EQ(runs[0].name, "image ws0 nack-reg@1");
    EXPECT_EQ(runs[3].name, "image ws2 nack-reg@2");
    EXPECT_EQ(shell_line(command(runs[3], "sim", "a b.elf")),
              "sim --image 'a b.elf' --wait-states 2 --fault nack-reg@2 --timing");
    EXPECT_EQ(shell_line(command(runs[5], "sim", "x.elf")), "sim --image x.elf --reset-at 10 --timing");
}

struct Refusal {
    const char *axes;
    bool image;
    const char *message;
};

const Refusal kRefusals[] = {
    {"faults=nack", true, "faults nack: expected all or fault kinds"},
    {"transactions=25 faults=bus-error", true, "transactions 25: expected all or transactions 1 to 24"},
    {"stretch-us=0", true, "stretch-us 0: expected stretches of 1 to 100000 us"},
    {"glitch-pulses=every:0", true, "glitch-pulses every:0: expected every:N with N from 1"},
    {"glitch-pulses=66", true, "glitch-pulses 66: expected all, every:N or pulses 1 to 65"},
    {"arbitration-bits=r9", true, "arbitration-bits r9: expected all, plain, a bit 1 to 8"},
    {"resets=10:0:1", true, "resets 10:0:1: expected FROM:TO:STEP"},
    {"resets=random:0:1", true, "resets random:0:1: expected random:N:SEED"},
    {"wait-states=16", true, "wait-states 16: expected wait states 0 to 15"},
    // A range is refused whole when either end is outside.
    {"wait-states=0-16", true, "wait-states 0-16: expected wait states 0 to 15"},
    {"transactions=20-25 faults=bus-error", true, "transactions 20-25: expected all or transactions 1 to 24"},
    {"transactions=0-3 faults=bus-error", true, "transactions 0-3: expected all or transactions 1 to 24"},
    {"stretch-us=99999-100001", true, "stretch-us 99999-100001: expected stretches of 1 to 100000 us"},
    {"registers=/no/such/folder", true, "registers /no/such/folder: expected default, random:N:SEED or a folder"},
    {"on=board", true, "on board: expected native or image"},
    {"colour=red", true, "colour an unknown key"},
    {"on=image", false, "test: runs on the image, and no --image was given"},
    {"resets=0:10:10", false, "test: resets need the image"},
    {"resets=0:10:10 on=native", true, "test: resets need the image"},
    {"wait-states=2 on=native", true, "test: wait states need the image"},
    {"resets=0:10:10 faults=nack-reg", true, "test: resets and faults in one sub-campaign"},
    // Times no run reaches, steps below the ns, spans past a campaign.
    {"resets=inf", true, "resets inf: a reset time outside what a run reaches (0 to 10000000 us"},
    {"resets=nan", true, "resets nan: a reset time outside what a run reaches"},
    {"resets=1e300", true, "resets 1e300: a reset time outside what a run reaches"},
    {"resets=10000000.001", true, "resets 10000000.001: a reset time outside what a run reaches"},
    {"resets=inf:inf:1", true, "resets inf:inf:1: expected FROM:TO:STEP"},
    {"resets=0:1e300:1", true, "resets 0:1e300:1: resets outside what a run reaches"},
    {"resets=0:1:0.0009", true, "resets 0:1:0.0009: expected FROM:TO:STEP in us (0 <= FROM <= TO, STEP from 0.001)"},
    {"resets=0:10000000:0.001", true, "resets 0:10000000:0.001: more than 1000000000 resets"},
    {"resets=random:4000000000:1", true, "resets random:4000000000:1: more than 1000000000 resets"},
    {"registers=random:1000000001:1", true, "registers random:1000000001:1: more than 1000000000 images"},
};

TEST(SweepGrammar, BadAxesAreRefusedByName)
{
    for (const Refusal &r : kRefusals) {
        Axes a;
        std::optional<std::string> e = axes_of(r.axes, a, r.image);
        ASSERT_TRUE(e.has_value()) << r.axes;
        EXPECT_EQ(e->rfind(r.message, 0), 0u) << r.axes << ": " << *e;
    }
}

std::string scratch(const std::string &name, const std::string &text)
{
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(SweepCampaignFile, RunTablesAreSubCampaigns)
{
    std::string f = scratch("two.toml", "# two sub-campaigns\n[[run]]\nname = \"stretches\"\nfaults = \"stretch\"\n"
                                        "stretch-us = [300, 1500]\ntransactions = \"5-6\"\nwait-states = [0, 2]\n\n"
                                        "[[run]]\nresets = \"0:50:10\"\n");
    std::vector<Axes> c;
    ASSERT_EQ(read_campaign(f, c), std::nullopt);
    ASSERT_EQ(c.size(), 2u);
    for (Axes &a : c)
        ASSERT_EQ(complete(a, true), std::nullopt);
    EXPECT_EQ(expand(c).size(), 2u * 2 * 2 + 6);
    EXPECT_EQ(c[0].name, "stretches");
    EXPECT_EQ(c[1].name, f + ":9") << "named by where it begins";
}

TEST(SweepCampaignFile, ErrorsNameFileAndLine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"[[run]]\nfaults = \"nack-reg\"\nstretch-us = 0\n", ":3: stretch-us: 0: expected stretches"},
        {"[[run]]\nfaults = [\"nack-reg\", 5]\n", ":2: faults: 5: expected all or fault kinds"},
        {"[[run]]\nwait = 2\n", ":2: wait: an unknown key"},
        {"[[run]]\nfaults = true\n", ":2: faults: expected a string, a number or an array of them"},
        {"jobs = 4\n", ":1: jobs: a campaign file holds only [[run]] tables"},
        {"[[run]]\nfaults = \"nack-reg\n", ":2: "},
        {"# nothing\n", ": no [[run]] table"},
        // An array's items are strings or numbers, not arrays.
        {"[[run]]\nfaults = [[\"absent\"]]\n", ":2: faults: expected a string, a number or an array of them"},
        {"[[run]]\nfaults = [\"absent\", [\"nack-reg\"]]\n", ":2: faults: expected a string, a number or an array"},
        {"[[run]]\n\nfaults = \"absent\"\nstretch-us = [[300], [3000]]\n", ":4: stretch-us: expected a string"},
        // Keys nested past 64 parts, before the parser nests a table each.
        {"[[run]]\nname = \"a.b\" # c.d\n" + std::string(3, '\n') + "x" + std::string(64, '.') + " = 1\n",
         ":6: a key of more than 64 dotted parts"},
        {"[" + std::string(65, '.') + "]\n", ":1: a key of more than 64 dotted parts"},
        {"[[run]]\nx.y = 1\n", ":2: x: expected a string, a number or an array of them"},
    };
    for (const auto &[text, message] : cases) {
        std::string f = scratch("bad.toml", text);
        std::vector<Axes> c;
        std::optional<std::string> e = read_campaign(f, c);
        ASSERT_TRUE(e.has_value()) << text;
        EXPECT_EQ(e->rfind(f + message, 0), 0u) << *e;
        EXPECT_TRUE(c.empty());
    }
}

// The bounds are checked on the registers the --set options write,
// decoded here as the README's table of lines reads them.
TEST(SweepRegisters, RandomImagesStayWhatASensorCanHold)
{
    std::set<std::string> distinct;
    for (std::uint64_t seed : {1ull, 2ull, 99ull}) {
        for (unsigned n = 0; n < 300; ++n) {
            Registers r = random_registers(seed, n);
            std::map<unsigned, unsigned> reg;
            for (const std::string &s : r.sets) {
                unsigned a = 0, v = 0;
                ASSERT_EQ(std::sscanf(s.c_str(), "0x%x=0x%x", &a, &v), 2) << s;
                reg[a] = v;
            }
            auto word = [&](unsigned lo) { return static_cast<std::int16_t>(reg[lo] | reg[lo + 1] << 8); };
            EXPECT_LE(reg[0x31], 200u);
            EXPECT_LT(reg[0x30] / 2, reg[0x31] / 2) << "H0 < H1";
            unsigned t0 = (reg[0x35] & 3) << 8 | reg[0x32], t1 = (reg[0x35] >> 2 & 3) << 8 | reg[0x33];
            EXPECT_LT(t0, t1) << "Temp0 < Temp1";
            EXPECT_EQ(reg[0x35] >> 4, 0u);
            EXPECT_NE(word(0x36), word(0x3A)) << "H2 != H3";
            EXPECT_NE(word(0x3C), word(0x3E)) << "T2 != T3";
            EXPECT_TRUE(reg.count(0x28) && reg.count(0x29) && reg.count(0x2A) && reg.count(0x2B));
            distinct.insert(r.label);
            EXPECT_EQ(random_registers(seed, n).sets, r.sets) << "the same seed, the same image";
        }
    }
    EXPECT_EQ(distinct.size(), 900u);
    EXPECT_NE(random_registers(1, 0).sets, random_registers(2, 0).sets);
}

// A 69-line trace whose line N reads "line N".
std::string trace(std::map<int, std::string> changed = {}, int lines = 69)
{
    std::string t;
    for (int i = 1; i <= lines; ++i)
        t += (changed.count(i) ? changed[i] : i == 1 ? "start of i2c " : "line " + std::to_string(i)) + "\n\r";
    return t;
}

Outcome outcome(const std::string &out)
{
    Outcome o;
    o.out = out;
    o.master_violations = 0;
    o.levels_known = true;
    return o;
}

// The bus log's account of a master that gave up on transaction n's
// first byte read.
void timed_out_at(Outcome &o, int n)
{
    o.start_us.assign(24, 0);
    o.read_us.assign(24, 100);
    o.read_failed.assign(24, false);
    o.read_failed[static_cast<std::size_t>(n - 1)] = true;
}

sweep::Run run_of(const char *fault, bool image = true, const char *reset = "")
{
    sweep::Run r;
    r.image = image;
    r.reset = reset;
    r.kind = *reset ? "reset" : "clean";
    if (*fault) {
        EXPECT_EQ(sweep::set_fault(r, fault), std::nullopt) << fault;
    }
    return r;
}

struct Planted {
    const char *what;
    sweep::Run run;
    std::function<void(Outcome &, Outcome &native)> plant;
    const char *property; // "" passes
};

TEST(SweepVerdict, EachPropertyCaughtOnAPlantedOutcome)
{
    const Outcome clean = outcome(trace());
    const std::vector<Planted> cases = {
        {"as clean", run_of(""), [](Outcome &, Outcome &) {}, ""},
        {"killed at its bound", run_of(""), [](Outcome &o, Outcome &) { o.ended = false; }, "bound"},
        {"exit status 1", run_of(""), [](Outcome &o, Outcome &) { o.status = 1; }, "bound"},
        {"68 lines", run_of(""), [](Outcome &o, Outcome &) { o.out = trace({}, 68); }, "lines"},
        {"the last line cut", run_of(""), [](Outcome &o, Outcome &) { o.out.pop_back(); }, "lines"},
        {"line 2 changed by a fault at 5", run_of("nack-reg@5"),
         [](Outcome &o, Outcome &n) { n.out = o.out = trace({{2, "x"}}); }, "reach"},
        {"line 6 changed by a fault at 5", run_of("nack-reg@5"),
         [](Outcome &o, Outcome &n) { n.out = o.out = trace({{6, "x"}, {53, "y"}}); }, ""},
        {"line 65 changed by a fault at 12", run_of("nack-reg@12"),
         [](Outcome &o, Outcome &n) { n.out = o.out = trace({{65, "x"}}); }, "reach"},
        {"a planted mismatch with the native run", run_of(""),
         [](Outcome &, Outcome &n) { n.out = trace({{40, "x"}}); }, "native"},
        {"a stretch the master timed out differs from native in its reach", run_of("stretch@5:3000"),
         [](Outcome &o, Outcome &) {
             o.out = trace({{6, "x"}});
             timed_out_at(o, 5);
         },
         ""},
        {"a stretch timed out natively only", run_of("stretch@5:3000"),
         [](Outcome &o, Outcome &n) {
             o.out = trace({{6, "x"}});
             timed_out_at(n, 5);
         },
         ""},
        {"a long stretch the master did not time out differs from native", run_of("stretch@5:3000"),
         [](Outcome &o, Outcome &) { o.out = trace({{6, "x"}}); }, "native"},
        {"a short stretch differs from native", run_of("stretch@5:300"),
         [](Outcome &o, Outcome &) { o.out = trace({{6, "x"}}); }, "native"},
        {"a master violation", run_of(""), [](Outcome &o, Outcome &) { o.master_violations = 3; }, "master"},
        {"no monitor report", run_of(""), [](Outcome &o, Outcome &) { o.master_violations = -1; }, "master"},
        {"SDA low at the end", run_of(""), [](Outcome &o, Outcome &) { o.sda = false; }, "bus"},
        {"SDA low, held for ever", run_of("sda-low@5"),
         [](Outcome &o, Outcome &n) {
             o.sda = false;
             n.out = o.out = trace({{6, "x"}});
         },
         ""},
        {"SDA low after 30 us of clocking", run_of("sda-low@5:30"),
         [](Outcome &o, Outcome &n) { n.sda = o.sda = false; }, "bus"},
        // 100 us asks for ten pulses: 24's START, the run's last, clocks
        // nine and one inside a STOP, and no START comes after to free it.
        {"SDA held from 24 longer than its bus clear", run_of("sda-low@24:100"),
         [](Outcome &o, Outcome &n) { n.sda = o.sda = false; }, ""},
        {"SDA held from 24 for what its bus clear frees", run_of("sda-low@24:90"),
         [](Outcome &o, Outcome &n) { n.sda = o.sda = false; }, "bus"},
        {"SDA held from 20 for what four STARTs free", run_of("sda-low@20:300"),
         [](Outcome &o, Outcome &n) { n.sda = o.sda = false; }, "bus"},
        // Line 48 shows 22's read: 200 us takes 21's and 22's clears, 190
        // us is freed by 22's.
        {"SDA held from 21 for two transactions", run_of("sda-low@21:200"),
         [](Outcome &o, Outcome &n) { n.out = o.out = trace({{48, "x"}}); }, ""},
        {"SDA held from 21 for one transaction", run_of("sda-low@21:190"),
         [](Outcome &o, Outcome &n) { n.out = o.out = trace({{48, "x"}}); }, "reach"},
        {"a reset mid-run", run_of("", true, "5000"),
         [](Outcome &o, Outcome &) { o.out = trace().substr(0, 120) + trace(); }, ""},
        {"a reset whose next run differs", run_of("", true, "5000"),
         [](Outcome &o, Outcome &) { o.out = trace().substr(0, 120) + trace({{30, "x"}}); }, "reset"},
        {"a reset whose cut run is no clean prefix", run_of("", true, "5000"),
         [](Outcome &o, Outcome &) { o.out = "start of i2c \n\rline 9\n\r" + trace(); }, "reset"},
        {"a reset's own violations", run_of("", true, "5000"),
         [](Outcome &o, Outcome &) {
             o.master_violations = 2;
             o.master_broke_us = {4998.9, 5000.0};
         },
         ""},
        {"a violation long after the reset", run_of("", true, "5000"),
         [](Outcome &o, Outcome &) {
             o.master_violations = 2;
             o.master_broke_us = {5000.0, 7000.0};
         },
         "master"},
    };
    for (const Planted &c : cases) {
        Outcome got = outcome(trace()), native = outcome(trace());
        c.plant(got, native);
        Verdict v = judge(c.run, got, clean, &native);
        EXPECT_EQ(v.property, c.property) << c.what << ": " << v.message;
    }
}

TEST(SweepVerdict, TheFirstBrokenPropertyNamesTheFailure)
{
    Outcome got = outcome(trace({}, 60));
    got.master_violations = 5;
    got.sda = false;
    Verdict v = judge(run_of(""), got, outcome(trace()), nullptr);
    EXPECT_EQ(v.property, "lines");
    EXPECT_EQ(v.message, "60 lines, not 69");
}

// A stretch the master timed out reaches the STARTs inside it: the
// first byte read of 5 at 7000 us, stretched 3000 us, so 6's START at
// 9000 us is inside, 7's at 10100 us is not.
TEST(SweepVerdict, AStretchReachesTheStartsInsideIt)
{
    Outcome got = outcome(trace());
    for (int n = 0; n < 24; ++n) {
        got.start_us.push_back(n < 5 ? 1000.0 + 1100.0 * n : 9000.0 + 1100.0 * (n - 5));
        got.read_us.push_back(got.start_us.back() + 200);
    }
    got.read_us[4] = 7000;
    got.read_failed.assign(24, false);
    got.read_failed[4] = true; // timed out
    EXPECT_EQ(reach_transactions(run_of("stretch@5:3000"), got), (std::set<int>{5, 6}));
    EXPECT_EQ(reach_transactions(run_of("stretch@5:300"), got), (std::set<int>{5}));
    EXPECT_EQ(reach_transactions(run_of("scl-low@22"), got), (std::set<int>{22, 23, 24}));
    // SDA held for ever reaches the rest of the run; a target that N's bus
    // clear frees only its own transaction, one that needs the next two
    // STARTs' clears N and N+1.
    EXPECT_EQ(reach_transactions(run_of("sda-low@21"), got), (std::set<int>{21, 22, 23, 24}));
    EXPECT_EQ(reach_transactions(run_of("sda-low@21:90"), got), (std::set<int>{21}));
    EXPECT_EQ(reach_transactions(run_of("sda-low@21:200"), got), (std::set<int>{21, 22}));
    EXPECT_EQ(reach_transactions(run_of("sda-glitch@5.20"), got), (std::set<int>{5}));
    EXPECT_EQ(reach_transactions(run_of("absent"), got).size(), 24u);
    // Lines 51 and 54 derive from 21 and 22; 47 and 48 show them.
    EXPECT_EQ(reach_lines({21}), (std::set<int>{47, 51, 54, 56, 57, 58, 67}));
    EXPECT_EQ(reach_lines({1}), (std::set<int>{2}));
}

} // namespace

namespace {

// Two records of a campaign of four, one of them failing.
Report report_of(unsigned k, std::size_t reference_runs, double wall_s, std::vector<double> wall_ms)
{
    Report r;
    r.identity = {"none", "sim", {{"test", "0"}}, "sweep", "--bound 60"};
    r.campaign_runs = 4;
    r.shards = {{k, 2}};
    r.target = "native";
    r.reference_runs = reference_runs;
    r.wall_s = wall_s;
    r.jobs = 3;
    for (std::size_t i = 0; i < wall_ms.size(); ++i) {
        Record rec{k - 1 + 2 * i, "axis", "nack-reg", "native nack-reg@" + std::to_string(k + 2 * i), "sim", {},
                   wall_ms[i], {}};
        if (i == 1)
            rec.verdict = {"reach", "line 8 differs"};
        r.records.push_back(rec);
    }
    return r;
}

std::vector<std::string> all_of(const std::string &text, const std::regex &re)
{
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

} // namespace

// JUnit's times are seconds: each testcase its run's wall time, the suite
// (and the suites) the campaign's.
TEST(SweepReport, JUnitTimesAreSeconds)
{
    std::string xml = junit_text(report_of(1, 2, 2.25, {1500, 7.5}));
    EXPECT_EQ(all_of(xml, std::regex("<testcase [^>]*time=\"([^\"]*)\"")),
              (std::vector<std::string>{"1.500", "0.007"}));
    EXPECT_EQ(all_of(xml, std::regex("<testsuites? [^>]*time=\"([^\"]*)\"")),
              (std::vector<std::string>{"2.250", "2.250"}));
    EXPECT_EQ(all_of(xml, std::regex("<testsuite [^>]*failures=\"([^\"]*)\"")), (std::vector<std::string>{"1"}));
}

// Each shard runs the references its own runs need: the merge counts them
// all, from every shard, and the summary says so.
TEST(SweepReport, MergedReferenceRunsAreEveryShardsOwn)
{
    Report whole;
    ASSERT_EQ(merge_reports({"a.json", "b.json"}, {report_of(2, 4, 1.0, {10, 20}), report_of(1, 3, 4.0, {30, 40})},
                            whole),
              std::nullopt);
    EXPECT_EQ(whole.reference_runs, 7u);
    ASSERT_EQ(whole.records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(whole.records[i].index, i);
    std::ostringstream summary;
    write_summary(summary, whole);
    EXPECT_NE(summary.str().find(", 7 reference runs\n"), std::string::npos) << summary.str();
    // Read back from its JSON, the count is the same.
    std::string f = scratch("merged.json", json_text(whole));
    Report back;
    ASSERT_EQ(read_report(f, back), std::nullopt);
    EXPECT_EQ(back.reference_runs, 7u);
}

// Every field the JSON report writes reads back as it was, each given a
// value no other field has, so that one field written from another (the
// CPU time from the wall time, a shard's K from its N) shows.
TEST(SweepReport, EveryJsonFieldReadsBackAsWritten)
{
    Report r;
    r.identity = {"sha256 ab", "file sha256 cd", {{"first", "ef"}, {"second", "01"}}, "sweep 2", "--bound 45"};
    r.campaign_runs = 11;
    r.shards = {{2, 5}};
    r.target = "img.elf";
    r.reference_runs = 6;
    r.wall_s = 2.5;
    r.cpu_s = 7.25;
    r.jobs = 3;
    r.note = "board b has no flash wait states";
    r.records = {{1, "axis-a", "nack-reg", "run one", "humitrace-sim --fault nack-reg@1", {}, 12.5, ""},
                 {6, "axis-b", "stretch", "run six", "humitrace-sim --fault stretch@2:300",
                  {"reach", "line 8 differs"}, 0.75, "monitor: violations master 1\n"}};
    std::string f = scratch("fields.json", json_text(r));
    Report back;
    ASSERT_EQ(read_report(f, back), std::nullopt);
    EXPECT_EQ(back.identity, r.identity);
    EXPECT_EQ(back.campaign_runs, 11u);
    EXPECT_EQ(back.shards, r.shards);
    EXPECT_EQ(back.target, "img.elf");
    EXPECT_EQ(back.reference_runs, 6u);
    EXPECT_EQ(back.wall_s, 2.5);
    EXPECT_EQ(back.cpu_s, 7.25);
    EXPECT_EQ(back.jobs, 3u);
    EXPECT_EQ(back.note, r.note);
    ASSERT_EQ(back.records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Record &a = r.records[i], &b = back.records[i];
        EXPECT_EQ(b.index, a.index);
        EXPECT_EQ(b.axis, a.axis);
        EXPECT_EQ(b.kind, a.kind);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.reproducer, a.reproducer);
        EXPECT_EQ(b.verdict.property, a.verdict.property);
        EXPECT_EQ(b.verdict.message, a.verdict.message);
        EXPECT_EQ(b.wall_ms, a.wall_ms);
        EXPECT_EQ(b.log, a.log);
    }
}

// Runs of any length in bounded memory: the waveform and the bus log
// written as the run goes (the same bytes as from a run kept whole), each
// stopped at its cap; the monitor's counts with only its first violations
// kept; a store over code in RAM that ran refused; and the peak memory of
// images that flood the outputs, which stays where it was as the run goes
// on (--run-limit).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emu/core/machine.h"
#include "emu/image/elf_image.h"
#include "platform/calls/call_log.h"
#include "sim/faults/faults.h"
#include "sim/formats/register_file.h"
#include "sim/formats/vcd.h"
#include "sim/models/board.h"
#include "sim/probes/monitor.h"
#include "testing/run.h"
#include "tools/common/child_process.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_outputs.h"
#include "tools/sim/sim_run.h"

using testing_support::read_file;
using testing_support::run_sim;

namespace {

using testing_support::arm_file;

const std::string kImage = arm_file("humitrace.elf");

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

std::uint64_t file_size(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// ---- the waveform as the run goes ---------------------------------------------

// The dump's changes by their definition: each wire's changes at its own
// ticks, a tick after the one before at least; TX's level changes only;
// then all in tick order, a bus change before a TX change of its tick.
std::string reference_changes(const std::vector<sim::Edge> &bus, const std::vector<sim::Uart::Char> &tx,
                              sim::Ns end)
{
    struct Change {
        sim::Ns tick;
        bool tx;
        char id;
        bool level;
    };
    auto tick_of = [](sim::Ns t) { return (t + sim::kVcdTickNs / 2) / sim::kVcdTickNs; };
    std::vector<Change> changes;
    sim::Ns last = 0;
    for (const sim::Edge &e : bus) {
        last = std::max(tick_of(e.time), last + 1);
        changes.push_back({last, false, e.line == sim::Line::scl ? '!' : '"', e.level});
    }
    bool level = true;
    last = 0;
    for (const sim::Uart::Char &c : tx)
        for (int bit = 0; bit < 10; ++bit) {
            bool l = bit == 0 ? false : bit == 9 ? true : (c.byte >> (bit - 1)) & 1;
            if (l == level)
                continue;
            level = l;
            last = std::max(tick_of(c.start + bit * sim::Uart::kBitNs), last + 1);
            changes.push_back({last, true, '#', l});
        }
    std::stable_sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) {
        return a.tick != b.tick ? a.tick < b.tick : !a.tx && b.tx;
    });
    std::string text;
    sim::Ns at = 0;
    for (const Change &c : changes) {
        if (c.tick != at) { // appended: `"#" + std::to_string(...)` draws GCC 12's false -Wrestrict at -O3
            text += '#';
            text += std::to_string(at = c.tick);
            text += '\n';
        }
        text += std::string(1, c.level ? '1' : '0') + c.id + "\n";
    }
    sim::Ns stop = tx.empty() ? 0 : tx.back().start + sim::Uart::kCharNs;
    return text + "#" + std::to_string(std::max({tick_of(end), tick_of(stop) + 1, at + 1})) + "\n";
}

const std::string kDumpvars = "$dumpvars\n1!\n1\"\n1#\n$end\n";

std::string changes_of(const std::string &vcd)
{
    auto at = vcd.find(kDumpvars);
    return at == std::string::npos ? "no header: " + vcd : vcd.substr(at + kDumpvars.size());
}

struct Collect final : sim::ByteSink {
    std::string text;
    void write(std::string_view bytes) override { text += bytes; }
};

// The writer fed as humitrace-sim feeds it: each edge as it comes, each
// character once its start bit has begun (at an edge or when a later one
// is queued), the rest at the end.
std::string streamed(const std::vector<sim::Edge> &bus, const std::vector<sim::Uart::Char> &tx,
                     const std::vector<sim::Ns> &queued, sim::Ns end, sim::Span *first = nullptr)
{
    Collect out;
    sim::VcdWriter vcd(out);
    std::size_t given = 0, e = 0, q = 0;
    auto give_started = [&](sim::Ns now) {
        for (; given < tx.size() && tx[given].start <= now; ++given)
            vcd.tx(tx[given]);
    };
    while (e < bus.size() || q < queued.size()) {
        if (e < bus.size() && (q == queued.size() || bus[e].time <= queued[q])) {
            give_started(bus[e].time);
            vcd.bus(bus[e++]);
        } else {
            give_started(queued[q]);
            vcd.advance(queued[q++]);
        }
        // What it says it holds is never less than what it has written.
        EXPECT_GE(vcd.size(), out.text.size());
    }
    for (; given < tx.size(); ++given)
        vcd.tx(tx[given]);
    vcd.finish(end);
    EXPECT_EQ(vcd.size(), out.text.size());
    if (first)
        *first = vcd.first_transaction();
    return out.text;
}

// Edges faster than the ticks (a burst runs ahead of the clock) and
// characters that start inside the burst's span of ticks: a TX change
// that comes later in time goes before the bus changes still ahead.
TEST(WaveformWriter, ACharacterThatStartsAfterABurstGoesBeforeTheTicksTheBurstRanAhead)
{
    std::vector<sim::Edge> burst;
    bool scl = true;
    for (int i = 0; i < 6; ++i)
        burst.push_back({1000, sim::Line::scl, scl = !scl, sim::Role::master});
    std::vector<sim::Uart::Char> tx = {{0x55, 1100}};
    std::string got = changes_of(streamed(burst, tx, {1100}, 200000));
    EXPECT_EQ(got, "#10\n0!\n#11\n1!\n0#\n#12\n0!\n#13\n1!\n#14\n0!\n#15\n1!\n"
                   "#99\n1#\n#186\n0#\n#274\n1#\n#361\n0#\n#449\n1#\n#536\n0#\n#624\n1#\n#711\n0#\n#799\n1#\n"
                   "#2000\n");
}

// Random edges (bursts, gaps, ties on a tick) and characters queued ahead
// of their start: the dump written as it goes is the dump by definition,
// and so is write_vcd's of a run kept whole.
TEST(WaveformWriter, WrittenAsItGoesIsTheDumpByItsDefinition)
{
    std::mt19937_64 rng(7);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        int mode = static_cast<int>(rng() % 4);
        std::vector<sim::Edge> bus;
        sim::Ns t = rng() % 1000;
        bool scl = true, sda = true;
        int edges = mode == 0 ? 200 + static_cast<int>(rng() % 400) : static_cast<int>(rng() % 80);
        for (int i = 0; i < edges; ++i) {
            t += mode == 0 ? rng() % 60 : mode == 1 ? rng() % 300 : mode == 2 ? (rng() % 4 ? rng() % 30 : rng() % 20000)
                                                                               : rng() % 5000;
            sim::Line line = rng() % 2 ? sim::Line::scl : sim::Line::sda;
            bool level = line == sim::Line::scl ? (scl = !scl) : (sda = !sda);
            bus.push_back({t, line, level, sim::Role::master});
        }
        std::vector<sim::Uart::Char> tx;
        std::vector<sim::Ns> queued;
        sim::Ns u = rng() % 3000, free = 0;
        for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) {
            u += mode == 0 ? rng() % 20000 : rng() % 200000;
            sim::Ns start = std::max(u, free);
            tx.push_back({static_cast<std::uint8_t>(rng()), start});
            free = start + sim::Uart::kCharNs;
            queued.push_back(start - std::min<sim::Ns>(start, rng() % 800000));
        }
        std::sort(queued.begin(), queued.end());
        sim::Ns end = std::max(t, u) + rng() % 100000;
        std::string want = reference_changes(bus, tx, end);
        ASSERT_EQ(changes_of(streamed(bus, tx, queued, end)), want);
        std::ostringstream whole;
        sim::write_vcd(whole, bus, tx, end);
        ASSERT_EQ(changes_of(whole.str()), want);
    }
}

// ---- humitrace-sim's files as the run goes ---------------------------------------

// humitrace-sim's steps, as sim_main takes them, with the outputs' caps
// given: its exit status, the trace, and its one message.
testing_support::CliResult run_capped(std::vector<std::string> args, sim_cli::OutputCaps caps)
{
    args.insert(args.begin(), "humitrace-sim");
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    sim_cli::SimOptions options;
    std::istringstream in;
    std::ostringstream out, err;
    if (int status = sim_cli::parse_sim_options(static_cast<int>(argv.size()), argv.data(), in, out, err, options,
                                                testing_support::emulator());
        status >= 0)
        return {status, out.str(), err.str()};
    sim_cli::SimOutputs outputs(caps);
    std::string error;
    if (!outputs.open(options, error))
        return {2, "", error};
    sim_cli::SimRun run(options, &outputs);
    if (auto failure = run.run())
        return {2, "", *failure};
    if (!outputs.write(run, out, error))
        return {2, out.str(), error};
    auto why = run.stopped();
    return {why ? 1 : 0, out.str(), why.value_or("")};
}

// The files of a run streamed by humitrace-sim, against those of the same
// run kept whole on the board (a SimRun with no outputs keeps its edges
// and calls): the same bytes, natively and on the image, across a fault,
// resets that drop characters waiting in the FIFO, and an image whose
// edges run ahead of the ticks.
TEST(Streamed, TheFilesAreThoseOfTheRunKeptWhole)
{
    const std::string dir = ::testing::TempDir();
    const std::vector<std::vector<std::string>> stimuli = {
        {},
        {"--fault", "stretch@5:1500", "--fault", "nack-read@9"},
        {"--image", kImage, "--wait-states", "1", "--fault", "arbitration@3"},
        {"--image", kImage, "--reset-at", "7000", "--reset-at", "30123.5"},
        {"--image", arm_file("flood-puts.elf"), "--set", "0x00=1", "--reset-at", "3000", "--reset-at", "7777"},
        {"--image", arm_file("flood-lines.elf"), "--set", "0x00=1", "--timing"},
    };
    for (const auto &stimulus : stimuli) {
        std::string name = stimulus.empty() ? "native" : stimulus.back();
        SCOPED_TRACE(name);
        std::vector<std::string> args = stimulus;
        args.insert(args.end(), {"--vcd", dir + "streamed.vcd", "--bus-log", dir + "streamed.log"});
        auto streamed_run = run_capped(args, {});
        ASSERT_LE(streamed_run.status, 1) << streamed_run.err;

        args.insert(args.begin(), "humitrace-sim");
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        sim_cli::SimOptions options;
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(sim_cli::parse_sim_options(static_cast<int>(argv.size()), argv.data(), in, out, err, options,
                                             testing_support::emulator()),
                  -1);
        sim_cli::SimRun kept(options);
        ASSERT_FALSE(kept.run());
        const sim::Board &board = kept.board();
        ASSERT_FALSE(board.bus.edges().empty());
        std::ostringstream vcd;
        sim::write_vcd(vcd, board.bus.edges(), board.uart.sent(), board.clock.now());
        std::string log;
        for (const sim::CallRecord &c : kept.calls())
            log += sim::log_line(c);
        EXPECT_TRUE(read_file(dir + "streamed.vcd") == vcd.str());
        EXPECT_EQ(read_file(dir + "streamed.log"), log);
        EXPECT_EQ(streamed_run.out, board.uart.text());

        // The viewer files open on the first START and STOP of the wires.
        sim::Span first;
        bool scl = true;
        for (const sim::Edge &e : board.bus.edges()) {
            if (e.line == sim::Line::scl) {
                scl = e.level;
            } else if (scl && !e.level && !first.start) {
                first.start = e.time;
            } else if (scl && e.level && first.start) {
                first.stop = e.time;
                first.found = true;
                break;
            }
        }
        std::ostringstream pvs;
        sim::write_pvs(pvs, first, board.clock.now());
        EXPECT_EQ(read_file(dir + "streamed.pvs"), pvs.str());
    }
}

// A file at its cap stops the run there: exit status 1 and the cap named,
// every file removed, the trace up to the stop kept. One byte more and the
// whole run fits.
TEST(Streamed, AFileAtItsCapStopsTheRunAndLeavesNoFile)
{
    const std::string dir = ::testing::TempDir();
    const std::string vcd = dir + "capped.vcd", log = dir + "capped.log";
    const std::vector<std::string> outputs = {"--vcd", vcd, "--bus-log", log};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool on_vcd; // which cap is lowered
    };
    const Case cases[] = {
        {"native, waveform", {}, true},
        {"native, bus log", {}, false},
        {"image, waveform", {"--image", kImage}, true},
        {"image, bus log", {"--image", kImage}, false},
        {"image at reset, waveform", {"--image", kImage, "--reset-at", "60000"}, true},
        // Characters only, no edge for most of the run.
        {"image, waveform of the serial line", {"--image", arm_file("flood-puts.elf"), "--set", "0x00=2"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), outputs.begin(), outputs.end());
        auto whole = run_capped(args, {});
        ASSERT_EQ(whole.status, 0) << whole.err;
        std::uint64_t full = file_size(c.on_vcd ? vcd : log);
        ASSERT_GT(full, 1000u);

        sim_cli::OutputCaps fits;
        (c.on_vcd ? fits.vcd : fits.bus_log) = full;
        auto exact = run_capped(args, fits);
        EXPECT_EQ(exact.status, 0) << exact.err;
        EXPECT_EQ(file_size(c.on_vcd ? vcd : log), full);
        (c.on_vcd ? fits.vcd : fits.bus_log) = full - 1;
        auto over = run_capped(args, fits);
        EXPECT_EQ(over.status, 1) << over.err;
        EXPECT_FALSE(exists(c.on_vcd ? vcd : log));

        sim_cli::OutputCaps caps;
        (c.on_vcd ? caps.vcd : caps.bus_log) = full / 3;
        auto capped = run_capped(args, caps);
        EXPECT_EQ(capped.status, 1);
        std::string says = (c.on_vcd ? "--vcd " + vcd + ": the waveform" : "--bus-log " + log + ": the log") +
                           " reached its cap of " + std::to_string(full / 3) + " bytes; the run is stopped at ";
        EXPECT_EQ(capped.err.substr(0, says.size()), says);
        EXPECT_TRUE(std::regex_match(capped.err.substr(std::min(says.size(), capped.err.size())),
                                     std::regex("[1-9][0-9]*\\.[0-9]{3} us")))
            << capped.err;
        // Stopped about a third of the way, where the output reached it,
        // and with it the firmware: its trace ends there too.
        EXPECT_LT(capped.out.size(), whole.out.size() * 2 / 3);
        EXPECT_EQ(whole.out.compare(0, capped.out.size(), capped.out), 0);
        for (const std::string &f : {vcd, log, dir + "capped.gtkw", dir + "capped.pvs"})
            EXPECT_FALSE(exists(f)) << f;
    }
}

// A cap is given in MB only when it is a whole number of them: 64 KiB is
// not "0 MB".
TEST(Streamed, ACapThatIsNoWholeMegabyteIsGivenInBytes)
{
    const std::string dir = ::testing::TempDir();
    const std::string vcd = dir + "kib.vcd", log = dir + "kib.log";
    struct Case {
        bool on_vcd;
        std::uint64_t cap;
        std::string says;
    };
    const Case cases[] = {
        {true, 64 << 10, "--vcd " + vcd + ": the waveform reached its cap of 65536 bytes; the run is stopped at "},
        {false, 8 << 10, "--bus-log " + log + ": the log reached its cap of 8192 bytes; the run is stopped at "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        sim_cli::OutputCaps caps;
        (c.on_vcd ? caps.vcd : caps.bus_log) = c.cap;
        auto r = run_capped({"--vcd", vcd, "--bus-log", log}, caps);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, c.says.size()), c.says);
    }
}

// A write that fails in the middle of a long run still fails the run as a
// failed write does at the end: exit status 2, no trace, no file.
TEST(Streamed, AWriteThatFailsAsTheRunGoesLeavesNothing)
{
    const std::string log = ::testing::TempDir() + "full.log";
    auto r = run_sim({"--image", arm_file("flood-lines.elf"), "--set", "0x00=2", "--vcd", "/dev/full", "--bus-log", log});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "humitrace-sim: --vcd /dev/full: cannot write (No space left on device)\n");
    EXPECT_FALSE(exists(log));
}

// A halt asked for by what the run feeds stops the core at once: at the
// return of the call, or the device access, that fed it. The images loop
// for ever without reading a device.
TEST(Halt, StopsTheCoreAtTheCallOrTheEdgeThatAskedForIt)
{
    struct Count final : sim::EdgeSink, sim::CallSink {
        sim::Halt halt;
        int at = 0, edges = 0, calls = 0;
        void edge(const sim::Edge &) override { halt.requested |= ++edges == at; }
        void call(const sim::CallRecord &) override { halt.requested |= ++calls == at; }
    };
    for (bool on_calls : {true, false}) {
        SCOPED_TRACE(on_calls ? "calls" : "edges");
        std::string error;
        auto elf = emu::load_elf(arm_file(on_calls ? "flood-puts.elf" : "flood-lines.elf"), error);
        ASSERT_TRUE(elf) << error;
        sim::Board board;
        board.sensor.image = sim::default_image();
        Count count;
        count.at = on_calls ? 150 : 1000; // past start-up's own
        emu::Options o;
        o.limit = 20'000'000;
        o.halt = &count.halt;
        if (on_calls)
            o.call_sink = &count;
        else
            board.bus.stream(&count);
        emu::Machine machine(board, *elf, o);
        emu::Result r = machine.run();
        EXPECT_EQ(r.outcome, emu::Outcome::halted) << r.message;
        EXPECT_EQ(on_calls ? count.calls : count.edges, count.at);
    }

    // An edge that time makes while the core reads a device: the sensor
    // lets go of a stretched SCL while the master polls it.
    struct Release final : sim::EdgeSink {
        sim::Halt halt;
        int after = 0;
        void edge(const sim::Edge &e) override
        {
            after += halt.requested;
            halt.requested |= e.by == sim::Role::sensor && e.line == sim::Line::scl && e.level;
        }
    } release;
    std::string error;
    auto elf = emu::load_elf(kImage, error);
    ASSERT_TRUE(elf) << error;
    sim::Board board;
    board.sensor.image = sim::default_image();
    sim::FaultInjector stretch(board, {*sim::parse_fault("stretch@1:500", error)});
    board.bus.stream(&release);
    emu::Options o;
    o.halt = &release.halt;
    emu::Machine machine(board, *elf, o);
    EXPECT_EQ(machine.run().outcome, emu::Outcome::halted);
    EXPECT_TRUE(release.halt.requested);
    EXPECT_EQ(release.after, 0);
}

// ---- the monitor's counts ---------------------------------------------------------

// A party that makes every phase far too short, and one that makes a few:
// all of them counted, by party and by rule; each party's first twenty
// kept in their order; the report lists the master's twenty and counts the
// rest.
TEST(MonitorCounts, EveryViolationIsCountedAndTheFirstTwentyOfEachPartyKept)
{
    sim::Board board;
    board.sensor.image.present = false;
    sim::Monitor monitor(board.bus);
    int master = board.bus.attach(nullptr, sim::Role::master);
    int fault = board.bus.attach(nullptr, sim::Role::fault);
    auto pulse = [&](int who, sim::Ns low, sim::Ns high) {
        board.bus.drive(who, sim::Line::scl, true);
        board.clock.advance(low);
        board.bus.drive(who, sim::Line::scl, false);
        board.clock.advance(high);
    };
    board.clock.advance(10000);
    for (int i = 0; i < 5; ++i)
        pulse(fault, 1000, 10000); // SCL low too short: the fault party's
    for (int i = 0; i < 300; ++i)
        pulse(master, 100, 200); // SCL low and high too short: the master's
    board.clock.advance(10000);  // but its last high phase
    for (int i = 0; i < 30; ++i)
        pulse(fault, 1000, 10000);

    EXPECT_EQ(monitor.violations(sim::Role::master), 599);
    EXPECT_EQ(monitor.violations(sim::Role::master, sim::Rule::scl_low), 300u);
    EXPECT_EQ(monitor.violations(sim::Role::master, sim::Rule::scl_high), 299u);
    EXPECT_EQ(monitor.violations(sim::Role::fault, sim::Rule::scl_low), 35u);
    EXPECT_EQ(monitor.violations(sim::Role::fault), 35);
    EXPECT_EQ(monitor.violation_count(), 634u);
    const auto &kept = monitor.violations();
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const auto &v) { return v.by == sim::Role::master; }), 20);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.at < b.at; }));
    // The fault party's first five, then fifteen of its later ones.
    EXPECT_EQ(kept.front().by, sim::Role::fault);
    EXPECT_EQ(kept[5].by, sim::Role::master);
    EXPECT_EQ(kept.back().by, sim::Role::fault);

    std::ostringstream report;
    monitor.write_report(report);
    std::string r = report.str();
    EXPECT_NE(r.find("monitor: violations master 599, sensor 0, fault 35, other 0\n"), std::string::npos) << r;
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = r.find("monitor: master broke", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 20u);
    EXPECT_EQ(r.substr(r.size() - 26), "monitor: ... and 579 more\n") << r;
}

// ---- code in RAM ------------------------------------------------------------------

// A store over code in RAM that ran since reset stops the run, named;
// stores beside it, over code before it runs (start-up's copy, a patch),
// and start-up's copy again after a reset, go on.
TEST(RamCode, AStoreOverCodeThatRanIsAFaultAndACopyBeforeItRunsIsNot)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_ends, err;
        int starts; // times the output's first line comes
    };
    const std::string rewrite = arm_file("flood-rewrite.elf");
    const Case cases[] = {
        {{"--image", rewrite},
         1,
         "case rewrite\npatched: 2\nbeside: ok\n",
         "humitrace-sim: " + rewrite + ": code in RAM at 0x20000002 was overwritten at PC 0x",
         1},
        // The I2C master runs from RAM, copied there by start-up after
        // each reset.
        {{"--image", kImage, "--reset-at", "30000", "--reset-at", "139000"}, 0, "fTemp value: 58.082001\n\r", "", 3},
        // Code in .data, copied there with the data.
        {{"--image", arm_file("strict-fetch.elf")}, 0, "ram: 6\nnot stopped\n", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = run_sim(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_GE(r.out.size(), c.out_ends.size());
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.out_ends.size())), c.out_ends) << r.out;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        std::string first = r.out.substr(0, r.out.find('\n'));
        int starts = 0;
        for (std::size_t at = 0; !first.empty() && (at = r.out.find(first, at)) != std::string::npos; at += first.size())
            ++starts;
        EXPECT_EQ(starts, c.starts);
    }
}

// --timing counts the starts from reset: the first and one a reset.
TEST(RamCode, TimingCountsEachStartFromReset)
{
    const struct {
        std::vector<std::string> resets;
        const char *starts;
    } cases[] = {
        {{}, ", 1 start from reset\n"},
        {{"--reset-at", "30000"}, ", 2 starts from reset\n"},
        {{"--reset-at", "30000", "--reset-at", "139000"}, ", 3 starts from reset\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--image", kImage, "--timing"};
        args.insert(args.end(), c.resets.begin(), c.resets.end());
        SCOPED_TRACE(c.starts);
        auto r = run_sim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string image = r.err.substr(r.err.find("timing: image "));
        EXPECT_EQ(image.substr(0, image.find('\n') + 1).ends_with(c.starts), true) << image.substr(0, 200);
    }
}

// ---- the run limit ----------------------------------------------------------------

TEST(RunLimit, IsVirtualSecondsAboveZeroUpToTenWithAnImage)
{
    const std::string spin = arm_file("strict-spin.elf");
    struct Bad {
        std::vector<std::string> args;
        std::string says;
    };
    const Bad bad[] = {
        {{"--image", spin, "--run-limit", "abc"}, "--run-limit abc: expected virtual seconds above 0, up to 10"},
        {{"--image", spin, "--run-limit", "0"}, "--run-limit 0: expected virtual seconds above 0, up to 10"},
        {{"--image", spin, "--run-limit", "-0.5"}, "--run-limit -0.5: expected"},
        {{"--image", spin, "--run-limit", "10.001"}, "--run-limit 10.001: expected"},
        {{"--image", spin, "--run-limit", "nan"}, "--run-limit nan: expected"},
        {{"--image", spin, "--run-limit", "1e-12"}, "--run-limit 1e-12: expected"},
        {{"--image", spin, "--run-limit", "2s"}, "--run-limit 2s: expected"},
        {{"--run-limit", "1"}, "--run-limit needs --image"},
        {{"--image", spin, "--run-limit", "0.001", "--reset-at", "1500"}, "--reset-at 1500: no run reaches it"},
    };
    for (const Bad &b : bad) {
        auto r = run_sim(b.args);
        EXPECT_EQ(r.status, 2) << b.says;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    }
    struct Good {
        std::string limit, says;
    };
    for (const Good &g : {Good{"0.05", "within 50 ms of"}, Good{"1", "within 1 s of"}}) {
        auto r = run_sim({"--image", spin, "--run-limit", g.limit});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "case spin\n");
        EXPECT_NE(r.err.find(": no idle loop " + g.says + " virtual time; stopped at PC "), std::string::npos)
            << r.err;
    }
}

// ---- memory as the run goes on -----------------------------------------------------

struct Peak {
    int status = -1;
    std::string err;
    long kb = 0;                 // peak resident set
    std::uint64_t vcd = 0, log = 0; // bytes written
};

// humitrace-sim in a child process, its peak resident set from wait4.
Peak run_measured(std::vector<std::string> args, const std::string &name)
{
    const std::string dir = ::testing::TempDir(), err = dir + name + ".err";
    const std::string vcd = dir + name + ".vcd", log = dir + name + ".log";
    args.insert(args.begin(), HUMITRACE_SIM);
    args.insert(args.end(), {"--vcd", vcd, "--bus-log", log, "--timing"});
    child_process::Command c;
    c.argv = std::move(args);
    c.out = child_process::Stream::null();
    c.err = child_process::Stream::file(err);
    Peak p;
    pid_t pid = 0;
    if (child_process::spawn(c, pid) != 0)
        return p;
    int status = 0;
    rusage usage{};
    child_process::wait_bounded(pid, 60'000, status, nullptr, &usage);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    p.kb = usage.ru_maxrss;
    p.err = read_file(err);
    p.vcd = file_size(vcd);
    p.log = file_size(log);
    for (const std::string &f : {err, vcd, log, dir + name + ".gtkw", dir + name + ".pvs"})
        std::remove(f.c_str());
    return p;
}

// Images that drive the lines as fast as the core goes (their waveform's
// times running ahead of the ticks) or call UART_UartPutString in a loop,
// with every output and the monitor on: five times as long a run writes
// five times as much and takes no more memory than a few MB for it.
TEST(Memory, StaysFlatAsAFloodingImageRunsOn)
{
    struct Case {
        const char *image;
        bool floods_vcd; // else the bus log
    };
    for (const Case &c : {Case{"flood-lines.elf", true}, Case{"flood-puts.elf", false}}) {
        SCOPED_TRACE(c.image);
        Peak p[2];
        const char *limits[] = {"0.1", "0.5"};
        for (int i = 0; i < 2; ++i) {
            p[i] = run_measured({"--image", arm_file(c.image), "--run-limit", limits[i]}, "flood");
            EXPECT_EQ(p[i].status, 1) << p[i].err;
            EXPECT_NE(p[i].err.find(std::string(": no idle loop within ") + (i ? "500" : "100") + " ms"),
                      std::string::npos)
                << p[i].err;
        }
        std::uint64_t a = c.floods_vcd ? p[0].vcd : p[0].log, b = c.floods_vcd ? p[1].vcd : p[1].log;
        EXPECT_GT(a, 2u << 20);
        EXPECT_GT(b, 4 * a);
        EXPECT_LE(p[1].kb, p[0].kb + 8 * 1024) << "peak " << p[0].kb << " KB at 0.1 s, " << p[1].kb << " KB at 0.5 s";
        // The monitor's report holds the master's first twenty violations.
        if (c.floods_vcd) {
            std::size_t lines = 0;
            for (std::size_t at = 0; (at = p[1].err.find("monitor: master broke", at)) != std::string::npos; ++at)
                ++lines;
            EXPECT_EQ(lines, 20u);
            EXPECT_NE(p[1].err.find("\nmonitor: ... and "), std::string::npos);
        }
    }
}

// A child's standard output goes where its command says: the parent's own
// (inherited), nowhere (null), or a file of its own.
TEST(ChildProcess, StandardOutputGoesWhereTheCommandSays)
{
    const std::string ours = ::testing::TempDir() + "child-ours.txt", own = ::testing::TempDir() + "child-own.txt";
    auto contents = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    struct Case {
        const char *what;
        child_process::Stream out;
        const char *to_ours, *to_own;
    } cases[] = {
        {"inherited", child_process::Stream::inherited(), "out\n", ""},
        {"null", child_process::Stream::null(), "", ""},
        {"a file", child_process::Stream::file(own), "", "out\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(own.c_str());
        int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::fflush(stdout);
        // Our standard output is the file `ours` while the child runs.
        int saved = ::dup(1);
        ::dup2(fd, 1);
        ::close(fd);
        child_process::Command command;
        command.argv = {"/bin/sh", "-c", "echo out"};
        command.in = child_process::Stream::null();
        command.out = c.out;
        pid_t pid = 0;
        int started = child_process::spawn(command, pid), status = -1;
        bool ended = started == 0 && child_process::wait_bounded(pid, 10'000, status);
        ::dup2(saved, 1);
        ::close(saved);
        ASSERT_EQ(started, 0);
        EXPECT_TRUE(ended);
        EXPECT_EQ(child_process::exit_code(status), 0);
        EXPECT_EQ(contents(ours), c.to_ours);
        EXPECT_EQ(contents(own), c.to_own);
    }
    std::remove(ours.c_str());
    std::remove(own.c_str());
}

} // namespace

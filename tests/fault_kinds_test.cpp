// The fault kinds' table against what the fault table of the README says
// each kind is: its SPEC read and written back, the transactions it
// reaches, whether it holds a line to the end; and the places that list
// the kinds (the unknown-kind message, --help) list each row.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sim/faults/fault_kinds.h"
#include "sim/faults/faults.h"
#include "testing/run.h"

using namespace testing_support;

namespace {

struct KindCase {
    const char *spec;
    sim::FaultKind kind;
    int first, last; // the transactions it reaches by its own rule
    bool held;       // a line stays low to the end
};

const KindCase kCases[] = {
    {"absent", sim::FaultKind::absent, 1, 24, false},
    {"nack-addr@1", sim::FaultKind::nack_addr, 1, 1, false},
    {"nack-reg@24", sim::FaultKind::nack_reg, 24, 24, false},
    {"nack-read@20", sim::FaultKind::nack_read, 20, 20, false},
    {"arbitration@4", sim::FaultKind::arbitration, 4, 4, false},
    {"arbitration@4.r3", sim::FaultKind::arbitration, 4, 4, false},
    {"bus-error@9", sim::FaultKind::bus_error, 9, 9, false},
    // Beyond the master's limit a stretch reaches further: the run shows
    // how far, not the kind.
    {"stretch@5:3000", sim::FaultKind::stretch, 5, 5, false},
    // A held SDA: each START that finds it held clocks SCL ten times (its
    // bus clear's nine pulses, one more inside a STOP) and the target lets
    // go at the fall after its last pulse, a pulse for each 10 us begun. Up
    // to 90 us N's own START frees it; up to 190 us N's fails and N+1's
    // frees it; 200 us takes N+1 too, 1,000 us (100 pulses) N to N+9. A
    // hold that the run's STARTs do not free is there at the end.
    {"sda-low@7", sim::FaultKind::sda_low, 7, 24, true},
    {"sda-low@7:30", sim::FaultKind::sda_low, 7, 7, false},
    {"sda-low@7:90", sim::FaultKind::sda_low, 7, 7, false},
    {"sda-low@7:100", sim::FaultKind::sda_low, 7, 7, false},
    {"sda-low@7:190", sim::FaultKind::sda_low, 7, 7, false},
    {"sda-low@7:200", sim::FaultKind::sda_low, 7, 8, false},
    {"sda-low@7:1000", sim::FaultKind::sda_low, 7, 16, false},
    {"sda-low@14:1000", sim::FaultKind::sda_low, 14, 23, false},
    {"sda-low@15:1000", sim::FaultKind::sda_low, 15, 24, true},
    {"sda-low@22:200", sim::FaultKind::sda_low, 22, 23, false},
    {"sda-low@23:200", sim::FaultKind::sda_low, 23, 24, true},
    {"sda-low@24:90", sim::FaultKind::sda_low, 24, 24, false},
    {"sda-low@24:100", sim::FaultKind::sda_low, 24, 24, true},
    {"scl-low@22", sim::FaultKind::scl_low, 22, 24, true},
    {"sda-glitch@20.65", sim::FaultKind::sda_glitch, 20, 20, false},
};

TEST(FaultKinds, EachSpecIsItsRowsKindAndReach)
{
    for (const KindCase &c : kCases) {
        std::string error;
        auto f = sim::parse_fault(c.spec, error);
        ASSERT_TRUE(f) << c.spec << ": " << error;
        EXPECT_EQ(f->kind, c.kind) << c.spec;
        EXPECT_EQ(sim::to_string(*f), c.spec);
        const sim::FaultKindInfo &row = sim::fault_kind(c.kind);
        EXPECT_EQ(row.kind, c.kind) << c.spec;
        EXPECT_EQ(std::string(c.spec).substr(0, std::string(c.spec).find('@')), row.name);
        EXPECT_EQ(sim::find_fault_kind(row.name), &row) << c.spec;
        auto [first, last] = sim::reach_span(*f);
        EXPECT_EQ(first, c.first) << c.spec;
        EXPECT_EQ(last, c.last) << c.spec;
        EXPECT_EQ(sim::holds_to_end(*f), c.held) << c.spec;
    }
    EXPECT_EQ(sim::find_fault_kind("nack"), nullptr);
    EXPECT_EQ(sim::find_fault_kind(""), nullptr);
}

// A row without a case above would have its reach unchecked.
TEST(FaultKinds, EveryRowHasItsReachStated)
{
    std::set<sim::FaultKind> stated;
    for (const KindCase &c : kCases)
        stated.insert(c.kind);
    for (const sim::FaultKindInfo &row : sim::fault_kinds())
        EXPECT_TRUE(stated.count(row.kind)) << row.name << " has no case";
}

// Each number a SPEC takes, at both ends of its range and one past each:
// the transaction 1 to 24, the contended bit 1 to 8, the glitched pulse 1
// to 65 (the block read's last, its STOP's), the duration 1 us to 10 s
// (the longest a run lasts).
TEST(FaultKinds, EachNumberIsTakenAtBothEndsOfItsRangeAndRefusedPast)
{
    struct Case {
        const char *spec;
        const char *refused;             // empty: taken; else a part of the message
        const char *canonical = nullptr; // written back, where it differs
    } cases[] = {
        {"nack-reg@1", ""},
        {"nack-reg@24", ""},
        {"nack-reg@0", "transaction \"0\" is not a number from 1 to 24"},
        {"nack-reg@25", "transaction \"25\" is not a number from 1 to 24"},
        {"arbitration@3.1", "", "arbitration@3"},
        {"arbitration@3.8", ""},
        {"arbitration@3.r1", ""},
        {"arbitration@3.r8", ""},
        {"arbitration@3.0", "bit \"0\" is not B or rB with B from 1 to 8"},
        {"arbitration@3.9", "bit \"9\" is not B or rB with B from 1 to 8"},
        {"arbitration@3.r0", "bit \"r0\""},
        {"arbitration@3.r9", "bit \"r9\""},
        {"sda-glitch@20.1", ""},
        {"sda-glitch@20.65", ""},
        {"sda-glitch@20.0", "pulse \"0\" is not a number from 1 to 65"},
        {"sda-glitch@20.66", "pulse \"66\" is not a number from 1 to 65"},
        {"stretch@5:1", ""},
        {"stretch@5:10000000", ""},
        {"stretch@5:0", "\"0\""},
        {"stretch@5:10000001", "\"10000001\""},
        {"sda-low@5:1", ""},
        {"sda-low@5:10000000", ""},
        {"sda-low@5:0", "\"0\""},
        {"sda-low@5:10000001", "\"10000001\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        std::string error;
        auto f = sim::parse_fault(c.spec, error);
        if (!*c.refused) {
            ASSERT_TRUE(f) << error;
            EXPECT_EQ(sim::to_string(*f), c.canonical ? c.canonical : c.spec);
        } else {
            EXPECT_FALSE(f);
            EXPECT_NE(error.find(c.refused), std::string::npos) << error;
        }
    }
}

TEST(FaultKinds, TheUnknownKindMessageAndHelpListEveryRow)
{
    CliResult bad = run_sim({"--fault", "nack@3"});
    EXPECT_EQ(bad.status, 2);
    CliResult help = run_sim({"--help"});
    EXPECT_EQ(help.status, 0);
    // "... unknown fault "nack" (absent, nack-addr@N, ...)\n": each row's syntax, in order.
    std::size_t open = bad.err.find("\" ("), close = bad.err.rfind(')');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << bad.err;
    std::vector<std::string> listed;
    for (std::size_t from = open + 3;;) {
        std::size_t comma = bad.err.find(", ", from);
        listed.push_back(bad.err.substr(from, std::min(comma, close) - from));
        if (comma == std::string::npos || comma > close)
            break;
        from = comma + 2;
    }
    std::vector<std::string> syntaxes;
    for (const sim::FaultKindInfo &row : sim::fault_kinds())
        syntaxes.push_back(row.syntax);
    EXPECT_EQ(listed, syntaxes) << bad.err;
    for (const sim::FaultKindInfo &row : sim::fault_kinds()) {
        const std::string syntax = row.syntax;
        std::size_t at = help.out.find("\n  " + syntax + " ");
        ASSERT_NE(at, std::string::npos) << row.name << " not in --help";
        EXPECT_NE(help.out.find(row.help, at), std::string::npos) << row.name;
        // A duration kind's SPEC names its duration; only those take one.
        bool duration = row.param == sim::FaultParam::duration || row.param == sim::FaultParam::duration_or_forever;
        EXPECT_EQ(syntax.find(":US") != std::string::npos, duration) << row.name;
        EXPECT_EQ(row.axis.key != nullptr, duration) << row.name;
    }
}

} // namespace

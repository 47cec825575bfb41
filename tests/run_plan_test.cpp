// The run plan (sim/plan/run_plan.h) against the firmware: a native run's call
// log and its wires give the transactions, their reads and pulses and
// which read each line prints; the README's table "The 69 lines" and the
// default trace give what the firmware is documented to do. The plan is
// only ever the thing checked, never the expectation.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/humitrace.h"
#include "platform/host/host_backend.h"
#include "sim/models/board.h"
#include "sim/plan/run_plan.h"
#include "testing/run.h"

using namespace testing_support;

namespace {

// The register address bytes of the run's transactions, in order, and the
// bytes each reads: every read clocks two, the block read from 0xA8 four.
const unsigned kDocumentedRegisterBytes[] = {0x10, 0x1B, 0x20, 0x85, 0x30, 0x31, 0x36, 0x37,
                                             0x3A, 0x3B, 0x32, 0x33, 0x35, 0x3C, 0x3D, 0x3E,
                                             0x3F, 0x28, 0x80, 0xA8, 0x28, 0x29, 0x2A, 0x2B};

struct SeenTransaction {
    std::uint32_t address = 0;          // SendStart's
    std::vector<std::uint32_t> written; // the register address byte
    std::vector<std::uint32_t> read;    // the bytes the reads returned
};

struct SeenLine {
    std::string text; // without its line end
    int after = 0;    // the transactions begun before it was sent
};

struct SeenRun {
    std::vector<SeenTransaction> transactions;
    std::vector<SeenLine> lines;
    std::vector<int> pulses; // SCL rises per transaction, from the wires
};

// Every register a distinct byte, so that a line's value names the register
// it came from; 0x28 to 0x2B are read three times each, which the order of
// the calls tells apart.
sim::RegisterImage distinct_image()
{
    sim::RegisterImage img;
    for (int r = 0; r < 128; ++r)
        img.value[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>((r * 37 + 11) & 0xFF);
    return img;
}

SeenRun observe(const sim::RegisterImage &image)
{
    sim::Board board;
    board.sensor.image = image;
    board.bus.record(true);
    host::Session session(board, true);
    session.run(humitrace_run);
    SeenRun seen;
    for (const sim::CallRecord &c : session.calls()) {
        if (c.call == sim::Call::send_start)
            seen.transactions.push_back({c.arg0, {}, {}});
        else if (c.call == sim::Call::write_byte && !seen.transactions.empty())
            seen.transactions.back().written.push_back(c.arg0);
        else if (c.call == sim::Call::read_byte && !seen.transactions.empty())
            seen.transactions.back().read.push_back(c.result);
        else if (c.call == sim::Call::uart_put_string) {
            std::string text = c.text;
            if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\r") == 0)
                text.resize(text.size() - 2);
            seen.lines.push_back({text, static_cast<int>(seen.transactions.size())});
        }
    }
    // A transaction begins at a START on an idle bus and ends at its STOP.
    bool scl = true, sda = true, idle = true;
    for (const sim::Edge &e : board.bus.edges()) {
        if (e.line == sim::Line::scl) {
            if (e.level && !seen.pulses.empty())
                ++seen.pulses.back();
            scl = e.level;
            continue;
        }
        if (scl && sda && !e.level && idle) {
            seen.pulses.push_back(0);
            idle = false;
        } else if (scl && !sda && e.level) {
            idle = true;
        }
        sda = e.level;
    }
    return seen;
}

// A README table row: the line, what it prints, what it shows, and the
// transactions it depends on.
struct DocumentedLine {
    std::string printed, shows;
    std::set<int> transactions;
};

std::string trim(const std::string &s)
{
    std::size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "7, 8", "5–10, 21, 22" (an en dash for a range), or nothing.
std::set<int> transactions_of(std::string cell)
{
    const std::string dash = "\xE2\x80\x93";
    for (std::size_t at; (at = cell.find(dash)) != std::string::npos;)
        cell.replace(at, dash.size(), "-");
    std::set<int> out;
    std::stringstream in(cell);
    for (std::string item; std::getline(in, item, ',');) {
        item = trim(item);
        if (item.empty())
            continue;
        int a = std::stoi(item), b = a;
        if (std::size_t d = item.find('-'); d != std::string::npos)
            b = std::stoi(item.substr(d + 1));
        for (int n = a; n <= b; ++n)
            out.insert(n);
    }
    return out;
}

std::map<int, DocumentedLine> readme_lines()
{
    std::ifstream in(HUMITRACE_README);
    std::map<int, DocumentedLine> rows;
    bool inside = false;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("## ", 0) == 0)
            inside = l == "## The 69 lines";
        if (!inside || l.rfind("| ", 0) != 0 || l.size() < 3 || l[2] < '0' || l[2] > '9')
            continue;
        std::vector<std::string> cells;
        std::stringstream row(l.substr(1));
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(trim(cell));
        if (cells.size() < 4)
            continue;
        std::string printed = cells[1];
        if (printed.size() >= 2 && printed.front() == '`' && printed.back() == '`')
            printed = printed.substr(1, printed.size() - 2);
        rows[std::stoi(cells[0])] = {printed, cells[2], transactions_of(cells[3])};
    }
    return rows;
}

// The register a line's "shows" cell names as read by it: "register 0x10",
// "0x1B", "0x30 as a signed 16-bit value", "0x85, that is 0x05", "0x28,
// first byte of ...". A byte shown "again" ("0x36 again"), fixed text or a
// derived value ("0x35 & 0x0F") is no read: -1.
int documented_register(std::string shows)
{
    if (shows.rfind("register ", 0) == 0)
        shows = shows.substr(9);
    if (shows.size() < 4 || shows.rfind("0x", 0) != 0)
        return -1;
    std::string rest = shows.substr(4);
    if (!rest.empty() && rest[0] != ',' && rest.rfind(" as ", 0) != 0)
        return -1;
    std::size_t that = shows.find("that is 0x");
    return std::stoi(shows.substr(that == std::string::npos ? 2 : that + 10, 2), nullptr, 16);
}

std::string hex(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

} // namespace

TEST(RunPlan, TransactionsAreTheOnesTheRunMakes)
{
    SeenRun seen = observe(distinct_image());
    ASSERT_EQ(std::size(kDocumentedRegisterBytes), static_cast<std::size_t>(sim::kTransactions));
    ASSERT_EQ(seen.transactions.size(), static_cast<std::size_t>(sim::kTransactions));
    ASSERT_EQ(seen.pulses.size(), static_cast<std::size_t>(sim::kTransactions));
    int most = 0;
    for (int n = 1; n <= sim::kTransactions; ++n) {
        SCOPED_TRACE("transaction " + std::to_string(n));
        const sim::PlanTransaction &p = sim::plan_transaction(n);
        const SeenTransaction &t = seen.transactions[static_cast<std::size_t>(n - 1)];
        unsigned documented = kDocumentedRegisterBytes[n - 1];
        EXPECT_EQ(hex(p.register_byte), hex(documented));
        EXPECT_EQ(hex(t.address), "0x5F");
        ASSERT_EQ(t.written.size(), 1u);
        EXPECT_EQ(hex(p.register_byte), hex(t.written[0]));
        EXPECT_EQ(p.bytes, documented == 0xA8 ? 4 : 2);
        EXPECT_EQ(static_cast<std::size_t>(p.bytes), t.read.size());
        // Each byte read is the byte of the register the plan names.
        for (int b = 0; b < p.bytes && b < static_cast<int>(t.read.size()); ++b)
            EXPECT_EQ(t.read[static_cast<std::size_t>(b)],
                      distinct_image().value[static_cast<std::size_t>(sim::register_read(n, b))])
                << "byte " << b;
        EXPECT_EQ(sim::pulses_of(n), seen.pulses[static_cast<std::size_t>(n - 1)]);
        most = std::max(most, seen.pulses[static_cast<std::size_t>(n - 1)]);
    }
    EXPECT_EQ(sim::kMaxPulses, most);
}

TEST(RunPlan, EachLineShowsTheReadTheCallLogPrintsItAfter)
{
    const sim::RegisterImage img = distinct_image();
    SeenRun seen = observe(img);
    ASSERT_EQ(seen.lines.size(), static_cast<std::size_t>(sim::kRunLines));
    for (int line = 1; line <= sim::kRunLines; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        const sim::PlanLine &p = sim::plan_line(line);
        const SeenLine &s = seen.lines[static_cast<std::size_t>(line - 1)];
        std::string label = p.label;
        if (p.kind == sim::LineKind::fixed) {
            EXPECT_EQ(s.text, label);
            EXPECT_EQ(p.transaction, 0);
            continue;
        }
        ASSERT_EQ(s.text.substr(0, label.size()), label);
        if (!p.transaction)
            continue;
        // The read it shows is the last one before it, and its value that
        // read's byte.
        EXPECT_EQ(s.after, p.transaction);
        const SeenTransaction &t = seen.transactions[static_cast<std::size_t>(p.transaction - 1)];
        ASSERT_LT(static_cast<std::size_t>(p.byte), t.read.size());
        EXPECT_EQ(s.text.substr(label.size()), std::to_string(t.read[static_cast<std::size_t>(p.byte)]));
        EXPECT_EQ(s.text.substr(label.size()),
                  std::to_string(img.value[static_cast<std::size_t>(sim::shown_register(p))]));
    }
}

TEST(RunPlan, LinesAreTheReadmeTableAndTheDefaultTrace)
{
    std::map<int, DocumentedLine> doc = readme_lines();
    ASSERT_EQ(doc.size(), static_cast<std::size_t>(sim::kRunLines)) << HUMITRACE_README;
    std::vector<std::string> trace = split_lines(data_file("default.trace"));
    ASSERT_EQ(trace.size(), static_cast<std::size_t>(sim::kRunLines));
    std::set<int> documented_registers;
    for (int line = 1; line <= sim::kRunLines; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        const sim::PlanLine &p = sim::plan_line(line);
        const DocumentedLine &d = doc[line];
        EXPECT_EQ(d.printed, trace[static_cast<std::size_t>(line - 1)]);
        std::string label = p.label;
        EXPECT_EQ(d.printed.substr(0, label.size()), label);
        EXPECT_EQ(p.kind == sim::LineKind::fixed, d.printed == label);
        int reg = documented_register(d.shows);
        EXPECT_EQ(sim::shown_register(p), reg) << d.shows;
        if (reg >= 0)
            documented_registers.insert(reg);
        std::set<int> reach;
        for (int n = 1; n <= sim::kTransactions; ++n)
            if (sim::reach_of(p) >> (n - 1) & 1)
                reach.insert(n);
        EXPECT_EQ(reach, d.transactions) << d.shows;
    }
    for (int reg = 0; reg < 128; ++reg)
        EXPECT_EQ(sim::shown_by_run(reg), documented_registers.count(reg) == 1) << hex(static_cast<unsigned>(reg));
}

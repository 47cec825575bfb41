// The firmware's run as the tools expect it: the transactions it makes, in
// order (the register address byte each sends, the bytes it reads, the SCL
// pulses that takes), and the 69 lines it prints (each line's label and
// value form, the read it shows, the transactions it derives from). The
// fault injector, humitrace-sim's options, the decoder and the sweep all
// read this one table; the firmware does not include it, being what the
// table is checked against (tests/run_plan_test.cpp). It lives with the
// models so that the injector needs nothing from tools/.
#ifndef HUMITRACE_SIM_PLAN_RUN_PLAN_H
#define HUMITRACE_SIM_PLAN_RUN_PLAN_H

#include <array>
#include <cstdint>

namespace sim {

// A run makes this many transactions; faults name them 1 to 24.
constexpr int kTransactions = 24;

// One register read: START, the write address, the register address byte,
// a repeated START, the read address, `bytes` bytes, STOP. Without bit 7
// every byte comes from the register named, with it from consecutive ones.
struct PlanTransaction {
    std::uint8_t register_byte;
    int bytes; // the last one not acknowledged
};

constexpr std::array<PlanTransaction, kTransactions> kPlanTransactions = {{
    {0x10, 2}, {0x1B, 2}, {0x20, 2}, {0x85, 2}, {0x30, 2}, {0x31, 2}, {0x36, 2}, {0x37, 2},
    {0x3A, 2}, {0x3B, 2}, {0x32, 2}, {0x33, 2}, {0x35, 2}, {0x3C, 2}, {0x3D, 2}, {0x3E, 2},
    {0x3F, 2}, {0x28, 2}, {0x80, 2}, {0xA8, 4}, {0x28, 2}, {0x29, 2}, {0x2A, 2}, {0x2B, 2},
}};

// Transaction `n`, 1 to kTransactions.
constexpr const PlanTransaction &plan_transaction(int n) { return kPlanTransactions[static_cast<std::size_t>(n - 1)]; }

// The register byte `byte` (from 0) of transaction `n` comes from.
constexpr int register_read(int n, int byte)
{
    unsigned r = plan_transaction(n).register_byte;
    return static_cast<int>((r & 0x7Fu) + (r & 0x80u ? static_cast<unsigned>(byte) : 0u));
}

// The SCL pulses of transaction `n`: the three bytes sent, each with its
// acknowledge, the repeated START's pulse, the bytes read with theirs, and
// the STOP's pulse.
constexpr int pulses_of(int n) { return 9 + 9 + 1 + 9 + plan_transaction(n).bytes * 9 + 1; }

// The most SCL pulses a transaction of the run makes.
constexpr int kMaxPulses = [] {
    int most = 0;
    for (int n = 1; n <= kTransactions; ++n)
        most = pulses_of(n) > most ? pulses_of(n) : most;
    return most;
}();

constexpr int kRunLines = 69;

// What the value of a line may look like.
enum class LineKind {
    fixed,  // no value: the banner and the separator
    byte,   // a register byte, 0 to 255
    read16, // a read as an int16 register value: a byte, or -1 for a failed read
    number, // any "%d"
    real,   // "%f": six decimals, or inf, -inf, nan
};

// Where a line's value goes in the decoder's record.
enum class LineGroup { none, calibration, raw, chain, result }; // result the last

// A set of transactions, bit n-1 for transaction n.
using Transactions = std::uint32_t;

struct PlanLine {
    const char *label; // the text before the value, blanks included
    LineKind kind;
    LineGroup group;
    const char *name;  // the value's name in its group
    int transaction;   // the read whose byte the line shows, or 0
    int byte;          // which of its bytes, from 0
    Transactions from; // what else the value derives from
};

// The 69 lines in order; element 0 is line 1.
extern const std::array<PlanLine, kRunLines> kPlanLines;

// Line `line`, 1 to kRunLines.
inline const PlanLine &plan_line(int line) { return kPlanLines[static_cast<std::size_t>(line - 1)]; }

// The register whose byte the line shows, or -1.
constexpr int shown_register(const PlanLine &l) { return l.transaction ? register_read(l.transaction, l.byte) : -1; }

// Whether some line shows a byte of register `reg` (0 to 127): the
// registers a run's trace shows, each once however often it is read.
bool shown_by_run(int reg);

// The transactions whose bytes the line shows or derives from.
constexpr Transactions reach_of(const PlanLine &l)
{
    return l.from | (l.transaction ? Transactions{1} << (l.transaction - 1) : 0);
}

} // namespace sim

#endif

// The fault kinds, one row each: what a kind is called, what its SPEC
// takes after the transaction, what --help says of it, which transactions
// it reaches, and for a kind with a duration the sweep's axis of them. The
// parser, its messages, humitrace-sim's --help, humitrace-sweep's axes and
// its judge all read this table, so that a new kind is a row here and its
// behaviour in the injector.
#ifndef HUMITRACE_SIM_FAULTS_FAULT_KINDS_H
#define HUMITRACE_SIM_FAULTS_FAULT_KINDS_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sim {

enum class FaultKind : std::uint8_t {
    absent,      // no sensor on the bus
    nack_addr,   // the sensor does not acknowledge its write address
    nack_reg,    // ... the register address byte
    nack_read,   // ... its read address after the repeated START
    arbitration, // a second master contends for the bus (see `bit`)
    bus_error,   // a misplaced START in the middle of the address byte
    stretch,     // the sensor holds SCL low before its first data byte
    sda_low,     // from the transaction on, SDA is held low
    scl_low,     // from the transaction on, SCL is held low for ever
    sda_glitch,  // SDA pulled low for 1 us in the middle of one SCL pulse
};

// What a SPEC takes after the kind's name.
enum class FaultParam : std::uint8_t {
    none,                // nothing, not even a transaction
    transaction,         // @N
    duration,            // @N:US
    duration_or_forever, // @N (for ever) or @N:US
    pulse,               // @N.B, B an SCL pulse of the transaction
    bit,                 // @N, @N.B or @N.rB, B a bit of the address or register byte
};

// The transactions a fault reaches, from the one it names.
enum class FaultReach : std::uint8_t {
    every,        // all of them: the sensor is not there
    its_own,      // the one it names
    onward,       // that one and every later one: a line held for ever
    // onward without a duration; with one, its own and each later one
    // whose START's bus clear does not yet free the line
    until_cleared,
    its_own_and_overlapped, // its own, and those whose START a stretch the master gave up on overlaps
};

// A duration kind's axis in humitrace-sweep: its key, what --help and the
// README say it takes, its default, and what a bad value is told it should
// be. Every value from 1 to kMaxAxisUs; `forever` too for a kind that can
// hold for ever.
struct FaultAxis {
    const char *key = nullptr; // null: the kind has no duration axis
    const char *values = nullptr;
    const char *fallback = nullptr;
    const char *expected = nullptr;
};
constexpr long kMaxAxisUs = 100000;

struct FaultKindInfo {
    FaultKind kind;
    const char *name;
    FaultParam param;
    const char *syntax; // as the unknown-kind message gives it
    const char *help;   // one line for --help
    FaultReach reach;
    FaultAxis axis;
};

// Every kind, in FaultKind's order.
std::span<const FaultKindInfo> fault_kinds();
const FaultKindInfo &fault_kind(FaultKind kind);
// The kind of that name, or null.
const FaultKindInfo *find_fault_kind(std::string_view name);
// The kinds' syntaxes, comma-separated: "absent, nack-addr@N, ...".
std::string fault_syntaxes();
// The kinds' names, comma-separated: "absent, nack-addr, ...".
std::string fault_names();
// One line a kind: "  SYNTAX  HELP", for --help.
std::string fault_help();

struct Fault;
// A held SDA's transaction from N that the bus clear frees: 1 for N's own
// START, 2 for the next one's ..., 0 for ever. Each START that finds SDA
// held clocks SCL ten times, nine pulses and one inside a STOP, and the
// target lets go at the fall after its last pulse: the k-th START frees a
// target that needs up to 10k - 1 pulses.
int freed_by_start(const Fault &fault);
// Whether the fault holds a line low to the end of the run: for ever, or
// longer than the run's STARTs clock it.
bool holds_to_end(const Fault &fault);
// The first and last transaction its reach takes in by the table alone (a
// stretch's overlap is the run's to show).
struct TransactionSpan {
    int first, last;
};
TransactionSpan reach_span(const Fault &fault);

} // namespace sim

#endif

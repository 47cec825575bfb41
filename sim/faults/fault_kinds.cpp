#include "sim/faults/fault_kinds.h"

#include <algorithm>

#include "sim/faults/faults.h"

namespace sim {

namespace {

using P = FaultParam;
using R = FaultReach;

constexpr FaultKindInfo kKinds[] = {
    {FaultKind::absent, "absent", P::none, "absent", "no sensor on the bus", R::every, {}},
    {FaultKind::nack_addr, "nack-addr", P::transaction, "nack-addr@N",
     "the sensor does not acknowledge its write address", R::its_own, {}},
    {FaultKind::nack_reg, "nack-reg", P::transaction, "nack-reg@N",
     "the sensor does not acknowledge the register address", R::its_own, {}},
    {FaultKind::nack_read, "nack-read", P::transaction, "nack-read@N",
     "the sensor does not acknowledge its read address", R::its_own, {}},
    {FaultKind::arbitration, "arbitration", P::bit, "arbitration@N[.B|.rB]",
     "a second master contends, at bit B of the address byte or rB of the register byte", R::its_own, {}},
    {FaultKind::bus_error, "bus-error", P::transaction, "bus-error@N", "a START inside the address byte",
     R::its_own, {}},
    {FaultKind::stretch, "stretch", P::duration, "stretch@N:US",
     "the sensor holds SCL low for US us before its first data byte", R::its_own_and_overlapped,
     {"stretch-us", "the stretches, µs", "300,3000", "stretches of 1 to 100000 us"}},
    {FaultKind::sda_low, "sda-low", P::duration_or_forever, "sda-low@N[:US]",
     "from N on a target holds SDA low, for ever or until clocked for US us", R::until_cleared,
     {"sda-low-us", "`forever` and clockings, µs", "forever,30,90", "forever or 1 to 100000 us of clocking"}},
    {FaultKind::scl_low, "scl-low", P::transaction, "scl-low@N", "from N on SCL is held low for ever", R::onward,
     {}},
    {FaultKind::sda_glitch, "sda-glitch", P::pulse, "sda-glitch@N.B",
     "SDA pulled low for 1 us in the high phase of SCL pulse B of N", R::its_own, {}},
};

constexpr bool in_kind_order()
{
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        if (static_cast<std::size_t>(kKinds[i].kind) != i)
            return false;
    return true;
}
static_assert(in_kind_order(), "a row for each FaultKind, in its order");
static_assert(static_cast<std::size_t>(FaultKind::sda_glitch) + 1 == std::size(kKinds), "a row for each FaultKind");

std::string joined(const char *FaultKindInfo::*field)
{
    std::string out;
    for (const FaultKindInfo &k : kKinds) {
        if (!out.empty())
            out += ", ";
        out += k.*field;
    }
    return out;
}

} // namespace

std::span<const FaultKindInfo> fault_kinds() { return kKinds; }

const FaultKindInfo &fault_kind(FaultKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

const FaultKindInfo *find_fault_kind(std::string_view name)
{
    for (const FaultKindInfo &k : kKinds)
        if (name == k.name)
            return &k;
    return nullptr;
}

std::string fault_syntaxes() { return joined(&FaultKindInfo::syntax); }

std::string fault_names() { return joined(&FaultKindInfo::name); }

std::string fault_help()
{
    std::size_t width = 0;
    for (const FaultKindInfo &k : kKinds)
        width = std::max(width, std::string_view(k.syntax).size());
    std::string out;
    for (const FaultKindInfo &k : kKinds) {
        std::string syntax = k.syntax;
        out += "\n  " + syntax + std::string(width - syntax.size() + 2, ' ') + k.help;
    }
    return out;
}

int freed_by_start(const Fault &fault)
{
    // The clocks of one START's bus clear: nine pulses, then one in a STOP.
    constexpr int kClocksPerClear = 10;
    int pulses = sda_low_pulses(fault);
    return pulses ? pulses / kClocksPerClear + 1 : 0;
}

bool holds_to_end(const Fault &fault)
{
    FaultReach r = fault_kind(fault.kind).reach;
    if (r == FaultReach::onward)
        return true;
    if (r != FaultReach::until_cleared)
        return false;
    int k = freed_by_start(fault);
    return k == 0 || fault.transaction + k - 1 > kTransactions;
}

TransactionSpan reach_span(const Fault &fault)
{
    FaultReach r = fault_kind(fault.kind).reach;
    if (r == FaultReach::every)
        return {1, kTransactions};
    if (r == FaultReach::onward || (r == FaultReach::until_cleared && freed_by_start(fault) == 0))
        return {fault.transaction, kTransactions};
    if (r == FaultReach::until_cleared) {
        // The STARTs before the one that frees it find the bus busy; that
        // one's transaction goes on as clean.
        int k = freed_by_start(fault);
        return {fault.transaction, std::min(kTransactions, fault.transaction + std::max(0, k - 2))};
    }
    return {fault.transaction, fault.transaction};
}

} // namespace sim

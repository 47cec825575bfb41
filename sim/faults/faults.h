// Bus faults, injected on the wires. A FaultInjector is one more party on
// the bus: it counts the run's transactions as they appear there and, in
// the ones named, behaves as a misbehaving sensor, a second master or a
// stuck line would. The I2C master above sees nothing but the wires.
#ifndef HUMITRACE_SIM_FAULTS_FAULTS_H
#define HUMITRACE_SIM_FAULTS_FAULTS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/transactions.h"
#include "sim/faults/fault_kinds.h"
#include "sim/models/board.h"
#include "sim/models/rival.h"
#include "sim/plan/run_plan.h"

namespace sim {

struct Fault {
    FaultKind kind = FaultKind::absent;
    int transaction = 0; // 1..kTransactions; 0 for absent
    // stretch: how long SCL is held. sda_low: how much clocking (at 10 us
    // a pulse) the stuck target needs before it lets go; 0: for ever.
    Ns ns = 0;
    // sda_glitch: the SCL pulse of the transaction, counted from 1 after
    // its START, acknowledge pulses and a repeated START's pulse included.
    int pulse = 0;
    // arbitration: the bit, 1 (the MSB) to 8, of the address byte, or with
    // `in_register` of the register byte, at which the rival's byte first
    // differs from ours. A rival that sends a 0 there against our 1 wins;
    // one that sends a 1 against our 0 loses and leaves.
    int bit = 1;
    bool in_register = false;
    // arbitration: the rival's clock (tests vary it).
    RivalClock rival{};

    bool operator==(const Fault &o) const
    {
        return kind == o.kind && transaction == o.transaction && ns == o.ns && pulse == o.pulse && bit == o.bit &&
               in_register == o.in_register;
    }
};

// sda_low: the pulses the stuck target needs, one for each 10 us of
// clocking begun; 0: it never lets go.
constexpr Ns kSdaLowPulseNs = 10000;
inline int sda_low_pulses(const Fault &fault)
{
    return static_cast<int>((fault.ns + kSdaLowPulseNs - 1) / kSdaLowPulseNs);
}

// A SPEC as fault_kinds() gives the kinds' syntaxes: "absent",
// "nack-addr@N", "stretch@N:US", "sda-glitch@N.B", ...
// On failure returns nothing and sets `error` (one line, no prefix).
std::optional<Fault> parse_fault(const std::string &spec, std::string &error);

// Back to the form parse_fault reads.
std::string to_string(const Fault &fault);

class FaultInjector : public Party, public Timer {
public:
    // Attach before the run starts; the injector must outlive it.
    FaultInjector(Board &board, const std::vector<Fault> &faults);

    void on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override;
    void on_wake(Ns now) override;

    // Transactions begun so far, as counted on the wires.
    int transactions() const { return count_.number(); }
    // The run's count: the one numbering of its transactions, which the
    // monitor and the gdb stub show (transactions.h).
    const TransactionCount &count() const { return count_; }
    // The second master of the arbitration faults (null without one).
    const RivalMaster *rival() const { return rival_.get(); }

private:
    enum class Action : std::uint8_t { glitch, stretch_end, sda_glitch_on, sda_glitch_off };
    struct Pending {
        Ns at;
        Action action;
    };
    struct Hold {
        Line line;
        int from;
        int pulses_to_release; // 0: never
        int handle;
        bool engaged = false;
        bool released = false;
        int pulses = 0;
    };

    void new_transaction();
    void schedule(Ns at, Action action);
    void drive(int handle, Line line, bool low) { b_.bus.drive(handle, line, low); }
    // Whether the edge under way was made by one of this injector's handles.
    bool own_edge() const;
    void engage(Hold &hold);
    void contend(const Fault &fault, Ns now);

    Board &b_;
    std::vector<Fault> faults_;
    std::vector<Hold> holds_;
    std::vector<Pending> pending_;
    int me_;
    int glitch_handle_;

    // The run's transactions, counted by every edge but this injector's own.
    TransactionCount count_;
    int rises_ = 0; // SCL edges since the last START or repeated START
    int pulses_ = 0; // SCL rises since the transaction's START
    int falls_ = 0;

    // The second master of the arbitration faults, when there are any.
    std::unique_ptr<RivalMaster> rival_;

    // What the transaction under way has in store.
    bool glitch_armed_ = false;
    bool glitch_on_ = false;
    Ns stretch_ = 0;
    int glitch_pulse_ = 0; // sda-glitch: the pulse, 0 for none
    bool sda_glitch_on_ = false;
};

} // namespace sim

#endif

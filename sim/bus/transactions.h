// The run's transactions as counted on the wires: the numbering a user
// writes in `--fault KIND@N` and that the judge, the monitor and the gdb
// stub's `monitor bus` all show. A counted START begins a transaction when
// none is under way, or when the one under way has been given up by the
// rule of frame.h (a master that gave up leaves no STOP behind); inside
// one it is a repeated START. A counted STOP ends it. SCL's edges feed the
// given-up rule whoever makes them. Which STARTs and STOPs count is the
// caller's to say: the fault injector's own lines (a stuck target taking
// hold, a misplaced START) begin and end nothing, while a second master's
// do, as any master's would.
//
// There is one count a run: the fault injector keeps it when there is one
// (it alone knows which edges are its own); without faults every edge
// counts, and a watcher keeps its own TransactionWatch.
#ifndef HUMITRACE_SIM_BUS_TRANSACTIONS_H
#define HUMITRACE_SIM_BUS_TRANSACTIONS_H

#include <cstdint>

#include "sim/bus/bus.h"
#include "sim/bus/frame.h"

namespace sim {

class TransactionCount {
public:
    // What an edge did to the count.
    enum class Step : std::uint8_t { none, begun, repeated, ended };

    // Every edge of the bus, `scl`/`sda` the new levels and `was_*` the old
    // (exactly one differs). `counts`: whether a START or STOP made by this
    // edge counts.
    Step edge(Ns now, bool scl, bool sda, bool was_scl, bool was_sda, bool counts)
    {
        if (scl && was_scl && sda != was_sda) {
            if (!counts)
                return Step::none;
            if (!sda) {
                Step step = Step::repeated;
                if (!frame_.open() || frame_.abandoned(now)) {
                    ++number_;
                    starts_ = 0;
                    step = Step::begun;
                }
                ++starts_;
                frame_.start(now);
                return step;
            }
            frame_.stop(now);
            return Step::ended;
        }
        if (scl && !was_scl)
            frame_.scl_rose(now);
        else if (!scl && was_scl)
            frame_.scl_fell(now);
        return Step::none;
    }

    // Transactions begun so far: N of the one under way or last over.
    int number() const { return number_; }
    // Begun and not yet ended by a STOP (one given up stays so until the
    // next START shows it given up).
    bool under_way() const { return frame_.open(); }
    // The STARTs of the transaction under way, its repeated STARTs included.
    int starts() const { return starts_; }

private:
    FrameRule frame_;
    int number_ = 0;
    int starts_ = 0;
};

// A count for a watcher of a run without faults: one more party on the
// bus that drives nothing and counts every START and STOP.
class TransactionWatch final : public Party {
public:
    explicit TransactionWatch(Bus &bus) { bus.attach(this, Role::other); }
    void on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override
    {
        count_.edge(bus.clock().now(), scl, sda, was_scl, was_sda, true);
    }
    const TransactionCount &count() const { return count_; }

private:
    TransactionCount count_;
};

} // namespace sim

#endif

// A wait on SysTick's counter, counted at once: a loop that reads the
// counter and does nothing with it but compute in registers, until what
// it read lets it go on. It is matched by what a lap does, not by the
// instructions a compiler chose: from the load that read the counter, a
// lap is interpreted instruction by instruction with the value read,
// and it is one of such a loop when it comes back to that load having
// stored nothing, called nothing, moved no stack and read no other
// device (loads from memory it may make: with no store, what they load
// stays as it is). The laps still to come are then interpreted with the values
// the counter will hold when each reads it, and those that come back
// the same way are counted, not executed. The lap's interpreter is in
// laps.h; this holds the choice of the loads worth looking at and the
// counting.
#ifndef HUMITRACE_EMU_CPU_COUNTER_WAIT_H
#define HUMITRACE_EMU_CPU_COUNTER_WAIT_H

#include <array>
#include <cstdint>

#include "emu/cpu/laps.h"

namespace emu {

class DownCounter;

// The laps of one loop, from read to read; a run holds one.
class CounterWait {
public:
    // Laps counted at once at a read: each took `cycles`, `instructions`
    // and `waited` (flash wait states of those cycles).
    struct Skip {
        std::uint64_t laps = 0, cycles = 0, instructions = 0, waited = 0;
    };

    // Anything between two reads but the lap (another device access, a
    // reset): the next read starts anew.
    void broken() { streak_ = 0; }

    // Whether a read by the load at `pc` is worth looking at: looking
    // costs what a few laps on the engine do, so a load whose reads have
    // not spared many laps each (a time stamp, a deadline worked out, a
    // wait of a few laps) is looked at no more. Not looking only counts
    // less.
    bool worth(std::uint32_t pc)
    {
        Seen &s = seen_[(pc >> 1) % seen_.size()];
        if (s.pc != pc)
            s = {pc, 0, 0};
        return s.reads++ < kTries || s.laps >= kPays * s.reads;
    }

    // The load at `pc` read `value` at cycle `now`, the run at
    // `instructions` and `waited`; `in`: the registers as it read.
    // Whether its lap comes back to it, and what each lap takes is known:
    // measured between reads of laps of the same path, from the third
    // read in a row (the second where fetching the load costs no wait
    // states, `fetch_free`), or given by assume() for the first.
    bool observe(const Memory &memory, const DownCounter &counter, std::uint32_t pc, const LapRegs &in, std::uint32_t value,
                 std::uint64_t now, std::uint64_t instructions, std::uint64_t waited, bool fetch_free);
    // Whether what each lap takes was measured.
    bool measured() const { return measured_; }
    // What each lap takes where no fetch or load waits: its cost from its
    // instructions alone.
    void assume(std::uint64_t cycles, std::uint64_t instructions) { each_ = {0, cycles, instructions, 0}; }
    // The path of the lap under way, as observe() found it.
    const Lap &lap_under_way() const { return laps_[last_]; }
    // The laps after the one under way that would come back the same way,
    // ending before cycle `bound`, counted: what the next read then sees
    // is what it would have seen. Counted only where the registers the
    // lap after them finds hold what executing them would have left, or
    // what that lap overwrites before it looks.
    Skip count(const Memory &memory, const DownCounter &counter, std::uint64_t bound);

private:
    static constexpr std::uint64_t kTries = 32, kPays = 8;
    struct Seen {
        std::uint32_t pc = 0;
        std::uint64_t reads = 0, laps = 0; // laps counted at its reads
    };
    std::array<Seen, 256> seen_{};
    // The reads in a row at one load, each lap the same path; the last
    // one's load, its cycle and the run's counts then, its lap, and what
    // the lap before it took.
    unsigned streak_ = 0;
    std::uint32_t pc_ = 0;
    std::uint64_t cycle_ = 0, instructions_ = 0, waited_ = 0;
    bool measured_ = false;
    Lap laps_[2];
    int last_ = 0; // of laps_, the last read's: the other is room for the next
    Skip each_;
};

} // namespace emu

#endif

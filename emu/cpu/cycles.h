// Virtual time from the core's cycles: what each instruction costs on a
// Cortex-M0 at 48 MHz, a taken branch's refill, the flash wait states of
// each 32-bit fetch and data load, and the skipping of poll loops that
// change nothing but the time. It reads the code and registers through
// the engine and touches no device.
#ifndef HUMITRACE_EMU_CPU_CYCLES_H
#define HUMITRACE_EMU_CPU_CYCLES_H

#include <cstdint>
#include <utility>
#include <vector>

#include "emu/cpu/thumb.h"
#include "emu/image/elf_image.h"
#include "platform/boards/emulated/regs.h"
#include "sim/bus/clock.h"

namespace emu {

class Engine;

constexpr std::uint64_t kCpuHz = board::kCpuHz;

// At a clock of `hz` (the board's; the emulated board's by default).
inline sim::Ns ns_of(std::uint64_t cycles, std::uint64_t hz = kCpuHz)
{
    return cycles * 1'000'000'000ull / hz;
}

// The first cycle at or after `ns`.
inline std::uint64_t cycles_at(sim::Ns ns, std::uint64_t hz = kCpuHz)
{
    return (ns * hz + 999'999'999ull) / 1'000'000'000ull;
}

// Marks on an instruction address, set by the rooms that watch for it.
enum Mark : std::uint8_t {
    kCall = 1,    // a component operation's entry
    kTrap = 2,    // a trap loop of the image
    kSbrk = 4,    // _sbrk's entry
    kTimed = 8,   // the timed function's entry (benchmarks)
};

// What the code hook knows about an instruction address: its decoding,
// and its marks.
struct Entry {
    bool decoded = false;
    Insn insn{};
    std::uint8_t marks = 0;
};

// Flash's instructions as decoded: flash never changes under a run, so
// the decoding may outlive it (an engine kept for the next run of the
// image keeps it). The marks are each run's: `marked` holds where they
// were set, to clear them for the next.
struct FlashCode {
    std::vector<Entry> entries = std::vector<Entry>(kFlashSpan / 2);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> marked, marked_before;
};

class Cycles {
public:
    // `flash`: the decoding of flash kept from a run of the same image
    // (its marks cleared here), or a fresh one.
    Cycles(const Engine &engine, unsigned wait_states, FlashCode &flash, std::uint64_t hz = kCpuHz);

    // The core's clock, and virtual time at a cycle of it.
    std::uint64_t hz() const { return hz_; }
    sim::Ns ns(std::uint64_t cycle) const { return ns_of(cycle, hz_); }

    // Virtual cycles since power-on; while an instruction executes, the
    // cycle it started at.
    std::uint64_t now() const { return cycle_; }
    // Cycles and instructions executed (sleep and jumps to a reset not
    // counted).
    std::uint64_t executed() const { return executed_; }
    std::uint64_t instructions() const { return instructions_; }
    // Poll-loop iterations counted without being executed.
    std::uint64_t skipped() const { return skipped_; }
    // Of executed(), the cycles that were flash wait states.
    std::uint64_t waited() const { return waited_; }
    unsigned wait_states() const { return wait_states_; }

    // The instruction at `address`, decoded once, in flash and in RAM. In
    // RAM what it decoded is the code run since reset: a store over it is
    // the image's fault (stored()), and a reset forgets it all.
    Entry lookup(std::uint32_t address)
    {
        if (address < kFlashSpan) {
            if (code_[address / 2].decoded)
                return code_[address / 2];
        } else if (address - kRamBase < kRamSize && ram_code_[(address - kRamBase) / 2].decoded) {
            return ram_code_[(address - kRamBase) / 2];
        }
        return decode_at(address);
    }
    // The same, without taking RAM's decoding as code run: a look ahead
    // at instructions that may not run.
    Entry peek(std::uint32_t address)
    {
        if (address < kFlashSpan || (address - kRamBase < kRamSize && ram_code_[(address - kRamBase) / 2].decoded))
            return lookup(address);
        Entry e = read_at(address);
        if (address - kRamBase < kRamSize)
            e.marks = ram_marks_[(address - kRamBase) / 2];
        return e;
    }
    // The core stores `size` bytes at `address`: whether that overwrites
    // code in RAM that ran since reset. What it decoded there is then
    // forgotten all the same.
    bool stored(std::uint32_t address, unsigned size)
    {
        if (!ram_code_seen_ || address - kRamBase >= kRamSize)
            return false;
        std::uint32_t first = (address - kRamBase) / 2, last = (address - kRamBase + size - 1) / 2;
        bool overwritten = false;
        // A 32-bit instruction that begins in the halfword before is one
        // the store changes too.
        if (first && ram_code_[first - 1].decoded && ram_code_[first - 1].insn.size == 4) {
            overwritten = true;
            ram_code_[first - 1].decoded = false;
        }
        for (std::uint32_t i = first; i <= last && i < kRamSize / 2; ++i) {
            overwritten |= ram_code_[i].decoded;
            ram_code_[i].decoded = false;
        }
        return overwritten;
    }
    // A reset: what ran from RAM before it may be copied there again.
    void forget_ram_code();
    void mark(std::uint32_t address, std::uint8_t marks);

    // The instruction before `address` is complete: charge it, a
    // conditional branch according to where it went. After a write to
    // the PC the core fetches anew, whatever word it had.
    void retire(std::uint32_t address)
    {
        std::uint64_t c = pending_;
        bool jumped = address != fallthrough_;
        if (pending_cond_ && jumped)
            c += kTakenExtra;
        if (jumped || pending_branch_)
            fetched_ = kNoWord;
        add(c);
        waited_ += pending_waits_;
        pending_ = pending_waits_ = 0;
        pending_cond_ = pending_branch_ = false;
    }
    // `insn` at `address` starts executing.
    void begin(std::uint32_t address, const Insn &insn)
    {
        ++instructions_;
        pending_waits_ = fetch(address, insn.size);
        pending_ = insn.cycles + pending_waits_;
        pending_cond_ = insn.op == Op::cond_branch;
        pending_branch_ = insn.op == Op::branch;
        fallthrough_ = address + insn.size;
    }
    // The instruction under way loads from flash.
    void flash_load()
    {
        add(wait_states_);
        waited_ += wait_states_;
    }
    // The instruction under way is the last before the core sleeps.
    void settle();
    // Time passes with the core stopped (a jump to a reset).
    void jump_to(std::uint64_t cycle);
    void forget_pending();

    // The instruction under way at `pc` read `value` from a register that
    // reads the same until cycle `ready`. When it is a poll loop of three
    // instructions (LDR the state, TST it with a mask that holds a bit of
    // `value`, BNE back; the state in a register that is neither the
    // load's base nor the mask) that changes nothing but the time, the iterations
    // that would still read the same are counted at once, ending before
    // cycle `bound`: their cycles and instructions, not their execution.
    // The read that sees the change then happens at the cycle it would
    // have, and so does every instruction boundary from there on.
    void skip_poll(std::uint32_t pc, std::uint32_t value, std::uint64_t ready, std::uint64_t bound);

    // `laps` laps of a loop, each of `cycles` (`waited` of them flash wait
    // states) and `instructions`, counted at once.
    void count_laps(std::uint64_t laps, std::uint64_t cycles, std::uint64_t instructions, std::uint64_t waited)
    {
        add(laps * cycles);
        waited_ += laps * waited;
        instructions_ += laps * instructions;
        skipped_ += laps;
    }

private:
    std::uint64_t hz_;
    static constexpr std::uint32_t kNoWord = 0xFFFFFFFF;

    // The wait states of fetching the instruction of `size` bytes at
    // `address`: one fetch for each of its words other than the one the
    // core holds from the last fetch. RAM answers without wait states.
    std::uint32_t fetch(std::uint32_t address, std::uint32_t size)
    {
        std::uint32_t first = address >> 2, last = (address + size - 1) >> 2;
        std::uint32_t words = (first != fetched_ ? 1u : 0u) + (last != first ? 1u : 0u);
        fetched_ = last;
        return address < kFlashSpan ? words * wait_states_ : 0;
    }

    Entry decode_at(std::uint32_t address);
    Entry read_at(std::uint32_t address) const;
    void add(std::uint64_t c)
    {
        cycle_ += c;
        executed_ += c;
    }

    const Engine &engine_;
    unsigned wait_states_;
    FlashCode &flash_;
    std::vector<Entry> &code_ = flash_.entries;
    std::vector<std::uint8_t> ram_marks_ = std::vector<std::uint8_t>(kRamSize / 2); // code run from RAM
    std::vector<Entry> ram_code_ = std::vector<Entry>(kRamSize / 2);
    bool ram_code_seen_ = false; // stores need no look until code runs from RAM
    std::uint64_t cycle_ = 0, executed_ = 0, instructions_ = 0, skipped_ = 0, waited_ = 0;
    std::uint32_t pending_ = 0; // cost of the instruction under way
    std::uint32_t pending_waits_ = 0; // ... of which flash wait states
    bool pending_cond_ = false;   // ... a conditional branch, not yet known taken
    bool pending_branch_ = false; // ... an instruction that always writes the PC
    std::uint32_t fallthrough_ = 0;
    std::uint32_t fetched_ = kNoWord; // the word address (address / 4) fetched last
};

} // namespace emu

#endif

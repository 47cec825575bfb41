// A lap of a loop that waits on a counter, interpreted: from the load
// that read the counter, instruction by instruction (as the decoder took
// them apart) with the value read, until it comes back to that load or
// does what a wait does not (a store, a call, a move of SP, a read of a
// device). What makes a wait of such laps and counts them is in
// counter_wait.h.
#ifndef HUMITRACE_EMU_CPU_LAPS_H
#define HUMITRACE_EMU_CPU_LAPS_H

#include <array>
#include <cstdint>

#include "emu/cpu/thumb.h"
#include "emu/image/memory.h"

namespace emu {

// Where a lap's registers come from when it first uses them: reading all
// of them from the engine at every read of the counter costs more than a
// short wait's laps.
class LapSource {
public:
    virtual ~LapSource() = default;
    virtual std::uint32_t reg(unsigned r) const = 0;
    virtual std::uint32_t apsr() const = 0;
};

// The registers a lap reads and writes: r0 to r12, SP and LR, and the
// flags N Z C V (in bits 31 to 28, as APSR holds them). Those not in
// `known` (bit n: rn, bit 15: the flags) are the source's, unchanged.
struct LapRegs {
    static constexpr std::uint32_t kFlags = 1u << 15;
    std::array<std::uint32_t, 15> r{};
    std::uint32_t apsr = 0;
    std::uint32_t known = ~0u;
    const LapSource *source = nullptr;
    std::uint32_t reg(unsigned n) const { return known >> n & 1 ? r[n] : source->reg(n); }
    std::uint32_t flags() const { return known & kFlags ? apsr : source->apsr() & 0xF0000000u; }
};

// One step of a lap: an instruction's address, and for a conditional
// branch which way it went.
struct LapStep {
    std::uint32_t at = 0;
    std::int8_t branch = 0; // 1 taken, -1 not taken, 0 no conditional branch
    bool operator==(const LapStep &) const = default;
};

constexpr unsigned kMaxLapSteps = 24;

struct Lap {
    bool back = false; // it came back to the load
    unsigned steps = 0;
    std::array<LapStep, kMaxLapSteps> path{};
    std::array<Insn, kMaxLapSteps> code{}; // each step's instruction, decoded
    // Registers (bit n: rn) and flags (bits 31 to 28) whose first use in
    // the lap writes them: what the lap holds before does not matter to
    // them.
    std::uint32_t fresh = 0;
    LapRegs out; // the registers where the lap ended
    bool same_path(const Lap &other) const;
};

// The lap from the load at `pc`, which reads `value` from the counter at
// `counter`, with the registers `in` as they were when it read.
Lap lap(const Memory &memory, std::uint32_t pc, std::uint32_t counter, const LapRegs &in, std::uint32_t value);
// The same, into `l`.
void lap_into(Lap &l, const Memory &memory, std::uint32_t pc, std::uint32_t counter, const LapRegs &in,
              std::uint32_t value);
// The lap `known` again from `regs`, the counter read as `value`: whether
// it takes the same way back; `regs` then holds where it ends. The code
// is the lap's as it was read: a lap stores nothing.
bool again(const Memory &memory, const Lap &known, std::uint32_t counter, LapRegs &regs, std::uint32_t value);

} // namespace emu

#endif

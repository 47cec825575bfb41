// ARMv6-M's Thumb instruction set, as the Cortex-M0 executes it: which
// encodings exist, and what each costs in cycles with zero wait states.
// The engine underneath also runs ARMv7-M encodings; this decoder is what
// turns them back into undefined instructions.
#ifndef HUMITRACE_EMU_THUMB_H
#define HUMITRACE_EMU_THUMB_H

#include <cstdint>

namespace emu {

// The multiplier the Cortex-M0 is built with: 1 cycle (fast), or 32 for
// the small one.
constexpr std::uint8_t kMulCycles = 1;

enum class Op : std::uint8_t {
    plain,       // its cost is fixed and it falls through
    cond_branch, // `cycles` when not taken, kTakenExtra more when taken
    branch,      // always writes the PC; `cycles` include the refill
    wfi,         // sleeps until an interrupt or a reset
    svc,
    bkpt,
    udf,       // a permanently undefined encoding (UDF)
    undefined, // outside ARMv6-M
};

// A taken conditional branch costs 3 cycles instead of 1.
constexpr std::uint8_t kTakenExtra = 2;

struct Insn {
    Op op;
    std::uint8_t size;   // 2 or 4 bytes
    std::uint8_t cycles; // base cost at zero wait states
};

// `first` is the halfword at the address, `second` the one after it (only
// looked at when `first` starts a 32-bit encoding).
Insn decode(std::uint16_t first, std::uint16_t second);

// Whether `first` begins a 32-bit encoding.
constexpr bool is_wide(std::uint16_t first)
{
    return (first >> 11) >= 0x1D;
}

} // namespace emu

#endif

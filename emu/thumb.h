// ARMv6-M's Thumb instruction set, as the Cortex-M0 executes it: which
// encodings exist, which of them the architecture leaves UNPREDICTABLE,
// and what each costs in cycles with zero wait states. The engine
// underneath also runs ARMv7-M encodings and makes something of the
// UNPREDICTABLE ones; this decoder is what turns them back into faults.
#ifndef HUMITRACE_EMU_THUMB_H
#define HUMITRACE_EMU_THUMB_H

#include <cstdint>
#include <string>

namespace emu {

// The multiplier the Cortex-M0 is built with: 1 cycle (fast), or 32 for
// the small one.
constexpr std::uint8_t kMulCycles = 1;

enum class Op : std::uint8_t {
    plain,       // its cost is fixed and it falls through
    cond_branch, // `cycles` when not taken, kTakenExtra more when taken
    branch,      // always writes the PC; `cycles` include the refill
    wfi,         // sleeps until an interrupt or a reset
    wfe,         // sleeps like WFI, unless the event register is set
    sev,         // sets the event register
    yield,       // a hint, nothing to do on one core
    svc,
    bkpt,
    udf,           // a permanently undefined encoding (UDF)
    undefined,     // outside ARMv6-M
    unpredictable, // an ARMv6-M encoding in a form the architecture leaves UNPREDICTABLE
};

// The UNPREDICTABLE forms, each refused by name.
enum class Form : std::uint8_t {
    none,
    add_pc_pc,   // ADD (register) with Rdn and Rm both PC
    cmp_low,     // CMP (register), high-register encoding, with two low registers
    cmp_pc,      // ... with PC as an operand
    bx_pc,       // BX PC
    blx_pc,      // BLX PC
    bx_low_bits, // BX or BLX with bits [2:0] not zero
    mrs_rd,      // MRS into SP or PC
    msr_rn,      // MSR from SP or PC
    mrs_sysm,    // MRS of a special register ARMv6-M lacks
    msr_sysm,    // MSR to one
    // A bit the encoding shows as (0) or (1) set otherwise.
    mrs_fixed_bits,
    msr_fixed_bits,
    barrier_fixed_bits, // DSB, DMB, ISB
    cps_fixed_bits,     // CPS other than CPSIE i and CPSID i
    // A register list with no register.
    empty_push,
    empty_pop,
    empty_ldm,
    empty_stm,
};

// A taken conditional branch costs 3 cycles instead of 1.
constexpr std::uint8_t kTakenExtra = 2;

struct Insn {
    Op op;
    std::uint8_t size;   // 2 or 4 bytes
    std::uint8_t cycles; // base cost at zero wait states
    Form form = Form::none;
    bool writes_sp = false; // MOV or ADD to SP, MSR to MSP or PSP
    bool moves_sp = false;  // any of those, PUSH, POP, ADD or SUB SP, #imm
};

// `first` is the halfword at the address, `second` the one after it (only
// looked at when `first` starts a 32-bit encoding).
Insn decode(std::uint16_t first, std::uint16_t second);

// What an UNPREDICTABLE instruction is, for its fault message ("ADD
// (register) with PC as both operands").
std::string describe(Form form, std::uint16_t first, std::uint16_t second);

// The data accesses the 16-bit instruction `first` makes, one per word
// of a register list: what a run that sees only the accesses counts to
// tell which instruction of a block made one. 32-bit encodings make none.
unsigned data_accesses(std::uint16_t first);

// What PUSH, POP and ADD or SUB SP, #imm add to SP, known from their
// encodings; 0 for any other.
int sp_delta(std::uint16_t first);

// Whether `first` begins a 32-bit encoding.
constexpr bool is_wide(std::uint16_t first)
{
    return (first >> 11) >= 0x1D;
}

} // namespace emu

#endif

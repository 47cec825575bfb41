// ARMv6-M's Thumb instruction set, as the Cortex-M0 executes it: which
// encodings exist, which of them the architecture leaves UNPREDICTABLE,
// what each costs in cycles with zero wait states, and what it is: its
// operands, branch offset, literal, data accesses and move of SP. The
// engine underneath also runs ARMv7-M encodings and makes something of
// the UNPREDICTABLE ones; this decoder is what turns them back into
// faults. It is the one place instructions are taken apart: the cycle
// count, the blocks, the profile, the lap interpreter and the
// diagnostics all read what it decoded.
#ifndef HUMITRACE_EMU_CPU_THUMB_H
#define HUMITRACE_EMU_CPU_THUMB_H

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

// Which instruction an encoding is, by its layout alone: an UNPREDICTABLE
// form is still the instruction it spells (`op` says it faults). The
// 32-bit encodings but BL, and the 16-bit ones whose operands no user
// looks at (hints, CPS, BKPT, SVC, UDF, CBZ space), are `other`.
enum class Kind : std::uint8_t {
    other,
    lsl_imm, lsr_imm, asr_imm, // rd, rm, imm: the shift (LSR and ASR #0 are by 32)
    add_reg, sub_reg,          // ADDS, SUBS Rd, Rn, Rm
    add_imm, sub_imm,          // ADDS, SUBS Rd, Rn, #imm (imm3, or imm8 with rd == rn)
    mov_imm, cmp_imm,          // rd (cmp: rn), imm
    // Data processing on low registers (0100 00): rd and rn the Rdn field
    // (bits [2:0]), rm bits [5:3]; in encoding order.
    and_, eor, lsl_reg, lsr_reg, asr_reg, adc, sbc, ror, tst, rsb, cmp_reg, cmn, orr, mul, bic, mvn,
    add_hi, cmp_hi, mov_hi, bx, blx, // rd (with its high bit), rm: any of r0 to r15
    ldr_lit,                   // rd, imm: the literal at literal()
    str_reg, strh_reg, strb_reg, ldrsb_reg, ldr_reg, ldrh_reg, ldrb_reg, ldrsh_reg, // rd: Rt, rn, rm
    str_imm, ldr_imm, strb_imm, ldrb_imm, strh_imm, ldrh_imm, // rd: Rt, rn, imm: the offset in bytes
    str_sp, ldr_sp,            // rd: Rt, rn: SP, imm: the offset in bytes
    adr,                       // rd, imm: the address is literal()
    add_sp_imm,                // ADD Rd, SP, #imm: rd, rn: SP, imm
    adjust_sp,                 // ADD or SUB SP, #imm: imm the signed change
    sxth, sxtb, uxth, uxtb, rev, rev16, revsh, // rd, rm
    push, pop,                 // imm: the register list, LR bit 14, PC bit 15 (as uint16)
    stm, ldm,                  // rn, imm: the register list
    b_cond,                    // cond, imm: the offset from the address + 4
    b,                         // imm: the offset from the address + 4
    bl,                        // a call (no user needs its target)
};

// Kept small, what the cycle count reads at every instruction first and
// whole bytes: it holds one for each halfword of flash and RAM.
struct Insn {
    Op op = Op::plain;
    std::uint8_t size = 2;   // 2 or 4 bytes
    std::uint8_t cycles = 0; // base cost at zero wait states
    Form form = Form::none;
    bool writes_sp = false; // MOV or ADD to SP, MSR to MSP or PSP
    bool moves_sp = false;  // any of those, PUSH, POP, ADD or SUB SP, #imm
    Kind kind = Kind::other;
    std::uint8_t rd : 4 = 0, rn : 4 = 0; // register numbers, as `kind` says
    std::uint8_t rm : 4 = 0;
    std::uint8_t cond : 4 = 0;     // B<cond>'s condition
    std::uint8_t accesses : 4 = 0; // data accesses it makes, one per word of a register list
    bool stores : 1 = false;       // STR, STRB, STRH, PUSH, STM
    std::int16_t imm = 0;          // as `kind` says

    // Where B or B<cond> at `at` goes when it is taken.
    std::uint32_t target(std::uint32_t at) const { return at + 4 + static_cast<std::uint32_t>(imm); }
    // The address LDR (literal) at `at` loads from, or ADR's result.
    std::uint32_t literal(std::uint32_t at) const { return ((at + 4) & ~3u) + static_cast<std::uint32_t>(imm); }
    // A branch to a target the encoding holds, within a function's code:
    // B or B<cond> (BL is a call).
    bool jumps() const { return kind == Kind::b || kind == Kind::b_cond; }
    // What PUSH, POP and ADD or SUB SP, #imm add to SP; 0 for any other.
    int sp_delta() const
    {
        return kind == Kind::push ? -4 * accesses : kind == Kind::pop ? 4 * accesses : kind == Kind::adjust_sp ? imm : 0;
    }
};
static_assert(sizeof(Insn) == 12, "one for each halfword of code");

// `first` is the halfword at the address, `second` the one after it (only
// looked at when `first` starts a 32-bit encoding).
Insn decode(std::uint16_t first, std::uint16_t second);

// What an UNPREDICTABLE instruction is, for its fault message ("ADD
// (register) with PC as both operands").
std::string describe(Form form, std::uint16_t first, std::uint16_t second);

// Whether `first` begins a 32-bit encoding.
constexpr bool is_wide(std::uint16_t first)
{
    return (first >> 11) >= 0x1D;
}

} // namespace emu

#endif

#include "thumb.h"

#include <bit>

namespace emu {

namespace {

constexpr Insn plain(std::uint8_t cycles)
{
    return {Op::plain, 2, cycles};
}

constexpr Insn undefined(std::uint8_t size = 2)
{
    return {Op::undefined, size, 0};
}

constexpr Insn unpredictable(Form form, std::uint8_t size = 2)
{
    return {Op::unpredictable, size, 0, form};
}

// The special registers MRS and MSR may name on ARMv6-M.
bool valid_sysm(unsigned sysm)
{
    switch (sysm) {
    case 0: case 1: case 2: case 3: // APSR, IAPSR, EAPSR, XPSR
    case 5: case 6: case 7:         // IPSR, EPSR, IEPSR
    case 8: case 9:                 // MSP, PSP
    case 16:                        // PRIMASK
    case 20:                        // CONTROL
        return true;
    }
    return false;
}

std::string special_register(unsigned sysm)
{
    switch (sysm) {
    case 17: return "BASEPRI (an ARMv7-M register)";
    case 18: return "BASEPRI_MAX (an ARMv7-M register)";
    case 19: return "FAULTMASK (an ARMv7-M register)";
    }
    return "special register " + std::to_string(sysm) + " (none on ARMv6-M)";
}

std::string core_register(unsigned r)
{
    if (r == 13 || r == 15)
        return r == 13 ? "SP" : "PC";
    std::string name = "R"; // appended: `"R" + std::to_string(r)` draws GCC 12's false -Wrestrict at -O3
    name += std::to_string(r);
    return name;
}

// The 32-bit encodings: BL, and the branch and miscellaneous control group
// (MSR, MRS, DSB, DMB, ISB, UDF). A bit the encoding shows as (0) or (1)
// set otherwise makes the instruction UNPREDICTABLE.
Insn decode_wide(std::uint16_t a, std::uint16_t b)
{
    if ((a >> 11) == 0x1E && (b & 0x8000)) {
        if ((b & 0x5000) == 0x5000)
            return {Op::branch, 4, 4}; // BL
        if ((b & 0x5000) == 0x0000) {
            unsigned op2 = (a >> 4) & 0x7F;
            bool fixed = !(b & 0x2000); // bit 13 is (0) in all three
            unsigned sysm = b & 0xFF;
            if ((op2 & 0x7E) == 0x38) { // MSR
                unsigned rn = a & 0xF;
                if ((a & 0x10) || !fixed || (b & 0x0F00) != 0x0800)
                    return unpredictable(Form::msr_fixed_bits, 4);
                if (rn == 13 || rn == 15)
                    return unpredictable(Form::msr_rn, 4);
                if (!valid_sysm(sysm))
                    return unpredictable(Form::msr_sysm, 4);
                bool sp = sysm == 8 || sysm == 9;
                return {Op::plain, 4, 4, Form::none, sp, sp};
            }
            if (op2 == 0x3B) { // DSB, DMB, ISB
                unsigned op = (b >> 4) & 0xF;
                if (op != 4 && op != 5 && op != 6)
                    return undefined(4);
                if ((a & 0xF) != 0xF || !fixed || (b & 0x0F00) != 0x0F00)
                    return unpredictable(Form::barrier_fixed_bits, 4);
                return {Op::plain, 4, 4};
            }
            if ((op2 & 0x7E) == 0x3E) { // MRS
                unsigned rd = (b >> 8) & 0xF;
                if ((a & 0x1F) != 0x0F || !fixed)
                    return unpredictable(Form::mrs_fixed_bits, 4);
                if (rd == 13 || rd == 15)
                    return unpredictable(Form::mrs_rd, 4);
                if (!valid_sysm(sysm))
                    return unpredictable(Form::mrs_sysm, 4);
                return {Op::plain, 4, 3};
            }
        }
    }
    if ((a & 0xFFF0) == 0xF7F0 && (b & 0xF000) == 0xA000)
        return {Op::udf, 4, 0};
    return undefined(4);
}

// 0100 01xx: ADD, CMP and MOV with high registers, BX and BLX.
Insn decode_special(std::uint16_t a)
{
    unsigned op = (a >> 8) & 3;
    unsigned rm = (a >> 3) & 0xF;
    unsigned rd = ((a >> 4) & 8) | (a & 7);
    if (op == 3) { // BX, BLX
        if (a & 7)
            return unpredictable(Form::bx_low_bits);
        if (rm == 15)
            return unpredictable((a & 0x80) ? Form::blx_pc : Form::bx_pc);
        return {Op::branch, 2, 3};
    }
    if (op == 1) { // CMP
        if (rd < 8 && rm < 8)
            return unpredictable(Form::cmp_low);
        if (rd == 15 || rm == 15)
            return unpredictable(Form::cmp_pc);
        return plain(1);
    }
    // ADD and MOV: ADD's only restriction is PC as both operands. MOV has
    // none on ARMv6-M (two low registers included).
    if (op == 0 && rd == 15 && rm == 15)
        return unpredictable(Form::add_pc_pc);
    if (rd == 15)
        return {Op::branch, 2, 3}; // ADD or MOV to the PC
    Insn i = plain(1);
    i.writes_sp = i.moves_sp = rd == 13;
    return i;
}

Insn sp_moved(Insn i)
{
    i.moves_sp = true;
    return i;
}

// 1011 xxxx: miscellaneous 16-bit instructions.
Insn decode_misc(std::uint16_t a)
{
    unsigned group = (a >> 8) & 0xF;
    unsigned list = a & 0xFF;
    switch (group) {
    case 0x0: return sp_moved(plain(1)); // ADD/SUB SP, #imm
    case 0x2: return plain(1); // SXTH, SXTB, UXTH, UXTB
    case 0x4: case 0x5: {      // PUSH
        unsigned n = std::popcount(list) + ((a >> 8) & 1);
        return n ? sp_moved(plain(static_cast<std::uint8_t>(1 + n))) : unpredictable(Form::empty_push);
    }
    case 0x6: // CPSIE i, CPSID i: the only CPS forms of ARMv6-M
        if ((a & 0xFFE0) != 0xB660)
            return undefined();
        return (a & 0xF) == 2 ? plain(1) : unpredictable(Form::cps_fixed_bits);
    case 0xA: // REV, REV16, REVSH
        return ((a >> 6) & 3) == 2 ? undefined() : plain(1);
    case 0xC: case 0xD: { // POP
        bool pc = (a >> 8) & 1;
        unsigned n = std::popcount(list) + pc;
        if (!n)
            return unpredictable(Form::empty_pop);
        return sp_moved(pc ? Insn{Op::branch, 2, static_cast<std::uint8_t>(1 + n + 3)}
                           : plain(static_cast<std::uint8_t>(1 + n)));
    }
    case 0xE: return {Op::bkpt, 2, 0};
    case 0xF: {
        if (a & 0xF)
            return undefined(); // IT
        switch ((a >> 4) & 0xF) {
        case 1: return {Op::yield, 2, 1};
        case 2: return {Op::wfe, 2, 2};
        case 3: return {Op::wfi, 2, 2};
        case 4: return {Op::sev, 2, 1};
        }
        // NOP; the unallocated hints execute as NOP.
        return plain(1);
    }
    default: return undefined(); // CBZ, CBNZ and unallocated space
    }
}

} // namespace

Insn decode(std::uint16_t a, std::uint16_t b)
{
    if (is_wide(a))
        return decode_wide(a, b);
    switch (a >> 12) {
    case 0x0: case 0x1: case 0x2: case 0x3: // shifts, add, sub, mov, cmp (immediate)
        return plain(1);
    case 0x4:
        if ((a & 0xFC00) == 0x4000) // data processing
            return plain(((a >> 6) & 0xF) == 0xD ? kMulCycles : 1);
        if ((a & 0xFC00) == 0x4400)
            return decode_special(a);
        return plain(2); // LDR (literal)
    case 0x5: case 0x6: case 0x7: case 0x8: case 0x9: // loads and stores
        return plain(2);
    case 0xA: // ADR, ADD SP
        return plain(1);
    case 0xB: return decode_misc(a);
    case 0xC: { // STM, LDM
        unsigned n = std::popcount(static_cast<unsigned>(a & 0xFF));
        if (!n)
            return unpredictable((a & 0x0800) ? Form::empty_ldm : Form::empty_stm);
        return plain(static_cast<std::uint8_t>(1 + n));
    }
    case 0xD: {
        unsigned cond = (a >> 8) & 0xF;
        if (cond == 0xE)
            return {Op::udf, 2, 0};
        if (cond == 0xF)
            return {Op::svc, 2, 0};
        return {Op::cond_branch, 2, 1};
    }
    case 0xE: // B (the 0xE8.. space is 32-bit, caught above)
        return {Op::branch, 2, 3};
    }
    return undefined();
}

unsigned data_accesses(std::uint16_t a)
{
    if (is_wide(a))
        return 0;
    unsigned list = std::popcount(static_cast<unsigned>(a & 0xFF));
    switch (a >> 12) {
    case 0x4: return (a & 0xF800) == 0x4800 ? 1 : 0; // LDR (literal)
    case 0x5: case 0x6: case 0x7: case 0x8: case 0x9: return 1;
    case 0xB:
        if ((a & 0x0600) == 0x0400) // PUSH, POP: LR or PC as one more
            return list + ((a >> 8) & 1);
        return 0;
    case 0xC: return list; // STM, LDM
    }
    return 0;
}

int sp_delta(std::uint16_t a)
{
    if (is_wide(a))
        return 0;
    int words = std::popcount(static_cast<unsigned>(a & 0xFF)) + ((a >> 8) & 1);
    if ((a & 0xFE00) == 0xB400) // PUSH
        return -4 * words;
    if ((a & 0xFE00) == 0xBC00) // POP
        return 4 * words;
    if ((a & 0xFF00) == 0xB000) // ADD or SUB SP, #imm7 * 4
        return (a & 0x80 ? -4 : 4) * static_cast<int>(a & 0x7F);
    return 0;
}

std::string describe(Form form, std::uint16_t a, std::uint16_t b)
{
    switch (form) {
    case Form::none: break;
    case Form::add_pc_pc: return "ADD (register) with PC as both operands";
    case Form::cmp_low: return "CMP (register) in its high-register encoding with two low registers";
    case Form::cmp_pc: return "CMP (register) with PC as an operand";
    case Form::bx_pc: return "BX PC";
    case Form::blx_pc: return "BLX PC";
    case Form::bx_low_bits: return "BX or BLX with bits [2:0] not zero";
    case Form::mrs_rd: return "MRS into " + core_register((b >> 8) & 0xF);
    case Form::msr_rn: return "MSR from " + core_register(a & 0xF);
    case Form::mrs_sysm: return "MRS of " + special_register(b & 0xFF);
    case Form::msr_sysm: return "MSR to " + special_register(b & 0xFF);
    case Form::mrs_fixed_bits: return "MRS with a bit its encoding fixes at (0) or (1) set otherwise";
    case Form::msr_fixed_bits: return "MSR with a bit its encoding fixes at (0) or (1) set otherwise";
    case Form::barrier_fixed_bits: return "DSB, DMB or ISB with a bit its encoding fixes at (0) or (1) set otherwise";
    case Form::cps_fixed_bits: return "CPS with bits [3:0] other than 0010 (ARMv6-M has only CPSIE i and CPSID i)";
    case Form::empty_push: return "PUSH with no registers";
    case Form::empty_pop: return "POP with no registers";
    case Form::empty_ldm: return "LDM with no registers";
    case Form::empty_stm: return "STM with no registers";
    }
    return "";
}

} // namespace emu

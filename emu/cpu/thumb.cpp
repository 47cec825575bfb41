// The Thumb decoder: each encoding's cost, its UNPREDICTABLE forms by
// name, and its operands, taken apart once for every user (thumb.h).
#include "emu/cpu/thumb.h"

#include <bit>

namespace emu {

namespace {

// Its flow, cost and form; with MSR to MSP or PSP, its write of SP.
constexpr Insn insn(Op op, unsigned size, unsigned cycles, Form form = Form::none, bool writes_sp = false)
{
    Insn i;
    i.op = op;
    i.size = static_cast<std::uint8_t>(size);
    i.cycles = static_cast<std::uint8_t>(cycles);
    i.form = form;
    i.writes_sp = i.moves_sp = writes_sp;
    return i;
}

constexpr Insn plain(std::uint8_t cycles)
{
    return insn(Op::plain, 2, cycles);
}

constexpr Insn undefined(std::uint8_t size = 2)
{
    return insn(Op::undefined, size, 0);
}

constexpr Insn unpredictable(Form form, std::uint8_t size = 2)
{
    return insn(Op::unpredictable, size, 0, form);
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

// The 32-bit encodings: BL, and the branch and miscellaneous control group
// (MSR, MRS, DSB, DMB, ISB, UDF). A bit the encoding shows as (0) or (1)
// set otherwise makes the instruction UNPREDICTABLE.
Insn decode_wide(std::uint16_t a, std::uint16_t b)
{
    if ((a >> 11) == 0x1E && (b & 0x8000)) {
        if ((b & 0x5000) == 0x5000)
            return insn(Op::branch, 4, 4); // BL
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
                return insn(Op::plain, 4, 4, Form::none, sp);
            }
            if (op2 == 0x3B) { // DSB, DMB, ISB
                unsigned op = (b >> 4) & 0xF;
                if (op != 4 && op != 5 && op != 6)
                    return undefined(4);
                if ((a & 0xF) != 0xF || !fixed || (b & 0x0F00) != 0x0F00)
                    return unpredictable(Form::barrier_fixed_bits, 4);
                return insn(Op::plain, 4, 4);
            }
            if ((op2 & 0x7E) == 0x3E) { // MRS
                unsigned rd = (b >> 8) & 0xF;
                if ((a & 0x1F) != 0x0F || !fixed)
                    return unpredictable(Form::mrs_fixed_bits, 4);
                if (rd == 13 || rd == 15)
                    return unpredictable(Form::mrs_rd, 4);
                if (!valid_sysm(sysm))
                    return unpredictable(Form::mrs_sysm, 4);
                return insn(Op::plain, 4, 3);
            }
        }
    }
    if ((a & 0xFFF0) == 0xF7F0 && (b & 0xF000) == 0xA000)
        return insn(Op::udf, 4, 0);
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
        return insn(Op::branch, 2, 3);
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
        return insn(Op::branch, 2, 3); // ADD or MOV to the PC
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
        return sp_moved(pc ? insn(Op::branch, 2, 1 + n + 3)
                           : plain(static_cast<std::uint8_t>(1 + n)));
    }
    case 0xE: return insn(Op::bkpt, 2, 0);
    case 0xF: {
        if (a & 0xF)
            return undefined(); // IT
        switch ((a >> 4) & 0xF) {
        case 1: return insn(Op::yield, 2, 1);
        case 2: return insn(Op::wfe, 2, 2);
        case 3: return insn(Op::wfi, 2, 2);
        case 4: return insn(Op::sev, 2, 1);
        }
        // NOP; the unallocated hints execute as NOP.
        return plain(1);
    }
    default: return undefined(); // CBZ, CBNZ and unallocated space
    }
}

// The 16-bit encoding's operands, by its layout (ARMv6-M's table of
// 16-bit encodings, by bits [15:11]).
void operands(Insn &i, std::uint16_t a)
{
    auto kind = [](Kind first, unsigned n) { return static_cast<Kind>(static_cast<unsigned>(first) + n); };
    std::uint8_t lo = a & 7, mid = (a >> 3) & 7, top = (a >> 6) & 7, high = (a >> 8) & 7;
    std::int16_t imm5 = (a >> 6) & 31, imm8 = a & 0xFF;
    unsigned list = a & 0xFF, words = std::popcount(list);
    switch (a >> 11) {
    case 0x00: case 0x01: case 0x02: // LSL, LSR, ASR #imm
        i.kind = kind(Kind::lsl_imm, a >> 11);
        i.rd = lo, i.rm = mid;
        i.imm = imm5 || (a >> 11) == 0 ? imm5 : std::int16_t{32};
        return;
    case 0x03: // ADDS, SUBS with a register or a 3-bit immediate
        i.kind = a & 0x400 ? (a & 0x200 ? Kind::sub_imm : Kind::add_imm) : (a & 0x200 ? Kind::sub_reg : Kind::add_reg);
        i.rd = lo, i.rn = mid;
        if (a & 0x400)
            i.imm = top;
        else
            i.rm = top;
        return;
    case 0x04: case 0x05: case 0x06: case 0x07: { // MOVS, CMP, ADDS, SUBS #imm8
        static constexpr Kind kKinds[] = {Kind::mov_imm, Kind::cmp_imm, Kind::add_imm, Kind::sub_imm};
        i.kind = kKinds[(a >> 11) - 4];
        i.rd = i.rn = high;
        i.imm = imm8;
        return;
    }
    case 0x08:
        if ((a & 0xFC00) == 0x4000) { // data processing
            i.kind = kind(Kind::and_, (a >> 6) & 0xF);
            i.rd = i.rn = lo, i.rm = mid;
        } else if ((a & 0xFC00) == 0x4400) { // ADD, CMP, MOV with high registers, BX, BLX
            unsigned op = (a >> 8) & 3;
            i.rm = (a >> 3) & 0xF;
            if (op == 3) { // bit 7 tells BLX from BX
                i.kind = a & 0x80 ? Kind::blx : Kind::bx;
                return;
            }
            i.kind = kind(Kind::add_hi, op);
            i.rd = i.rn = ((a >> 4) & 8) | lo;
        }
        return;
    case 0x09: // LDR (literal)
        i.kind = Kind::ldr_lit;
        i.rd = high, i.imm = static_cast<std::int16_t>(imm8 * 4), i.accesses = 1;
        return;
    case 0x0A: case 0x0B: // loads and stores with a register offset
        i.kind = kind(Kind::str_reg, (a >> 9) & 7);
        i.rd = lo, i.rn = mid, i.rm = top;
        i.accesses = 1;
        i.stores = ((a >> 9) & 7) < 3;
        return;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11: { // with an immediate offset
        unsigned n = (a >> 11) - 0x0C;
        i.kind = kind(Kind::str_imm, n);
        i.rd = lo, i.rn = mid;
        i.imm = static_cast<std::int16_t>(imm5 * (n < 2 ? 4 : n < 4 ? 1 : 2));
        i.accesses = 1;
        i.stores = !(a & 0x0800);
        return;
    }
    case 0x12: case 0x13: // STR, LDR SP-relative
        i.kind = a & 0x0800 ? Kind::ldr_sp : Kind::str_sp;
        i.rd = high, i.rn = 13, i.imm = static_cast<std::int16_t>(imm8 * 4);
        i.accesses = 1;
        i.stores = !(a & 0x0800);
        return;
    case 0x14: // ADR
        i.kind = Kind::adr;
        i.rd = high, i.imm = imm8 * 4;
        return;
    case 0x15: // ADD Rd, SP, #imm8
        i.kind = Kind::add_sp_imm;
        i.rd = high, i.rn = 13, i.imm = static_cast<std::int16_t>(imm8 * 4);
        return;
    case 0x16: case 0x17: // miscellaneous
        switch ((a >> 8) & 0xF) {
        case 0x0: // ADD, SUB SP, #imm7
            i.kind = Kind::adjust_sp;
            i.rd = i.rn = 13;
            i.imm = static_cast<std::int16_t>((a & 0x80 ? -4 : 4) * static_cast<int>(a & 0x7F));
            return;
        case 0x2: // SXTH, SXTB, UXTH, UXTB
            i.kind = kind(Kind::sxth, (a >> 6) & 3);
            i.rd = lo, i.rm = mid;
            return;
        case 0xA: // REV, REV16, REVSH (op 2 unallocated)
            if (((a >> 6) & 3) != 2) {
                static constexpr Kind kKinds[] = {Kind::rev, Kind::rev16, Kind::other, Kind::revsh};
                i.kind = kKinds[(a >> 6) & 3];
                i.rd = lo, i.rm = mid;
            }
            return;
        case 0x4: case 0x5: case 0xC: case 0xD: { // PUSH, POP: LR or PC as one more
            bool pop = a & 0x0800;
            unsigned n = words + ((a >> 8) & 1);
            i.kind = pop ? Kind::pop : Kind::push;
            i.rn = 13;
            i.imm = static_cast<std::int16_t>(list | ((a >> 8) & 1) << (pop ? 15 : 14));
            i.accesses = n & 0xF;
            i.stores = !pop;
            return;
        }
        }
        return;
    case 0x18: case 0x19: // STM, LDM
        i.kind = a & 0x0800 ? Kind::ldm : Kind::stm;
        i.rn = high, i.imm = static_cast<std::int16_t>(list);
        i.accesses = words & 0xF;
        i.stores = !(a & 0x0800);
        return;
    case 0x1A: case 0x1B: // B<cond>; UDF and SVC in its space
        if (((a >> 8) & 0xF) < 0xE) {
            i.kind = Kind::b_cond;
            i.cond = (a >> 8) & 0xF;
            i.imm = static_cast<std::int16_t>(static_cast<std::int8_t>(a & 0xFF) * 2);
        }
        return;
    case 0x1C: // B
        i.kind = Kind::b;
        i.imm = static_cast<std::int16_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(a & 0x7FF) << 21) >> 20);
        return;
    }
}

Insn decode_narrow(std::uint16_t a)
{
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
            return insn(Op::udf, 2, 0);
        if (cond == 0xF)
            return insn(Op::svc, 2, 0);
        return insn(Op::cond_branch, 2, 1);
    }
    case 0xE: // B (the 0xE8.. space is 32-bit, caught before)
        return insn(Op::branch, 2, 3);
    }
    return undefined();
}

} // namespace

Insn decode(std::uint16_t a, std::uint16_t b)
{
    if (is_wide(a)) {
        Insn i = decode_wide(a, b);
        if (i.op == Op::branch)
            i.kind = Kind::bl;
        return i;
    }
    Insn i = decode_narrow(a);
    operands(i, a);
    return i;
}

} // namespace emu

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

Insn decode_wide(std::uint16_t a, std::uint16_t b)
{
    if ((a >> 11) == 0x1E && (b & 0x8000)) {
        if ((b & 0xD000) == 0xD000)
            return {Op::branch, 4, 4}; // BL
        if ((b & 0xD000) == 0x8000) {
            if ((a & 0xFFF0) == 0xF380 && (b & 0xFF00) == 0x8800 && valid_sysm(b & 0xFF))
                return {Op::plain, 4, 4}; // MSR
            if (a == 0xF3EF && (b & 0xF000) == 0x8000 && valid_sysm(b & 0xFF))
                return {Op::plain, 4, 3}; // MRS
            if (a == 0xF3BF && (b & 0xFF00) == 0x8F00) {
                unsigned op = (b >> 4) & 0xF;
                if (op == 4 || op == 5 || op == 6)
                    return {Op::plain, 4, 4}; // DSB, DMB, ISB
            }
        }
    }
    if ((a & 0xFFF0) == 0xF7F0 && (b & 0xF000) == 0xA000)
        return {Op::udf, 4, 0};
    return undefined(4);
}

// 1011 xxxx: miscellaneous 16-bit instructions.
Insn decode_misc(std::uint16_t a)
{
    unsigned group = (a >> 8) & 0xF;
    unsigned list = a & 0xFF;
    switch (group) {
    case 0x0: return plain(1); // ADD/SUB SP, #imm
    case 0x2: return plain(1); // SXTH, SXTB, UXTH, UXTB
    case 0x4: case 0x5: {      // PUSH
        unsigned n = std::popcount(list) + ((a >> 8) & 1);
        return n ? plain(static_cast<std::uint8_t>(1 + n)) : undefined();
    }
    case 0x6: // CPSIE i, CPSID i: the only CPS forms of ARMv6-M
        return (a == 0xB662 || a == 0xB672) ? plain(1) : undefined();
    case 0xA: // REV, REV16, REVSH
        return ((a >> 6) & 3) == 2 ? undefined() : plain(1);
    case 0xC: case 0xD: { // POP
        bool pc = (a >> 8) & 1;
        unsigned n = std::popcount(list) + pc;
        if (!n)
            return undefined();
        return pc ? Insn{Op::branch, 2, static_cast<std::uint8_t>(1 + n + 3)}
                  : plain(static_cast<std::uint8_t>(1 + n));
    }
    case 0xE: return {Op::bkpt, 2, 0};
    case 0xF: {
        if (a & 0xF)
            return undefined(); // IT
        unsigned hint = (a >> 4) & 0xF;
        if (hint == 3)
            return {Op::wfi, 2, 2};
        // NOP, YIELD, WFE, SEV; the unallocated hints execute as NOP.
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
        if ((a & 0xFC00) == 0x4400) { // special data and branch exchange
            unsigned op = (a >> 8) & 3;
            unsigned rm = (a >> 3) & 0xF;
            unsigned rd = ((a >> 4) & 8) | (a & 7);
            if (op == 3) { // BX, BLX
                if (a & 7)
                    return undefined();
                if ((a & 0x80) && rm == 15)
                    return undefined();
                return {Op::branch, 2, 3};
            }
            if (op == 1) // CMP (high registers)
                return plain(1);
            if (rd == 15)
                return {Op::branch, 2, 3}; // ADD or MOV to the PC
            return plain(1);
        }
        return plain(2); // LDR (literal)
    case 0x5: case 0x6: case 0x7: case 0x8: case 0x9: // loads and stores
        return plain(2);
    case 0xA: // ADR, ADD SP
        return plain(1);
    case 0xB: return decode_misc(a);
    case 0xC: { // STM, LDM
        unsigned n = std::popcount(static_cast<unsigned>(a & 0xFF));
        return n ? plain(static_cast<std::uint8_t>(1 + n)) : undefined();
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

} // namespace emu

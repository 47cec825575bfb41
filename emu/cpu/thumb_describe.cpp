// The names of the UNPREDICTABLE forms the decoder refuses, for their
// fault messages (thumb.h's describe()).
#include "emu/cpu/thumb.h"

namespace emu {

namespace {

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

} // namespace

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

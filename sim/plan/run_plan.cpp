// The 69 lines of a run: the README's table "The 69 lines" as data.
#include "sim/plan/run_plan.h"

namespace sim {

namespace {

using G = LineGroup;
using K = LineKind;

constexpr Transactions one(int n) { return Transactions{1} << (n - 1); }
constexpr Transactions span(int a, int b) { return a > b ? 0 : one(a) | span(a + 1, b); }

} // namespace

// Label, value form, group and name; the read shown (transaction, byte);
// the transactions a derived value comes from. Lines 1, 7 and 42 are fixed
// text (42 prints the block read's register address, a constant); a line
// that prints a byte "again" shows no read of its own.
const std::array<PlanLine, kRunLines> kPlanLines = {{
    {"start of i2c ", K::fixed, G::none, "", 0, 0, 0},
    {"l_config_0 value:", K::byte, G::none, "", 1, 0, 0},
    {"l_config_1 value:", K::byte, G::none, "", 2, 0, 0},
    {"l_config_0 value:", K::byte, G::none, "", 3, 0, 0},
    {"l_config_1 value:", K::byte, G::none, "", 4, 0, 0}, // read as 0x85: bit 7 is auto-increment
    {"l_reg_1 value:", K::read16, G::none, "", 5, 0, 0},
    {"starts here", K::fixed, G::none, "", 0, 0, 0},
    {"l_reg_0 value:", K::read16, G::none, "", 6, 0, 0},
    {"H0 value:", K::number, G::calibration, "H0", 0, 0, one(5)},
    {"H1 value:", K::number, G::calibration, "H1", 0, 0, one(6)},
    {"l_reg_0_36 value:", K::byte, G::none, "", 7, 0, 0},
    {"data_0 value:", K::byte, G::none, "", 0, 0, one(7)},
    {"l_reg_0_37 value:", K::byte, G::none, "", 8, 0, 0},
    {"l_data_37 value:", K::byte, G::none, "", 0, 0, one(8)},
    {"H2 value:", K::number, G::calibration, "H2", 0, 0, one(7) | one(8)},
    {"l_reg_0_3A value:", K::byte, G::none, "", 9, 0, 0},
    {"l_data_3A value:", K::byte, G::none, "", 0, 0, one(9)},
    {"l_reg_0_3B value:", K::byte, G::none, "", 10, 0, 0},
    {"l_data_3A value:", K::byte, G::none, "", 0, 0, one(10)},
    {"H3:", K::number, G::calibration, "H3", 0, 0, one(9) | one(10)},
    {"l_reg_0_32 value:", K::byte, G::none, "", 11, 0, 0},
    {"T0:", K::byte, G::calibration, "T0", 0, 0, one(11)},
    {"l_reg_0_33 value:", K::byte, G::none, "", 12, 0, 0},
    {"T1 value:", K::byte, G::calibration, "T1", 0, 0, one(12)},
    {"l_reg_0_35 value:", K::byte, G::none, "", 13, 0, 0},
    {" raw:", K::byte, G::none, "", 0, 0, one(13)},
    {" raw_value:", K::number, G::none, "", 0, 0, one(13)},
    {" Temp0 value:", K::number, G::calibration, "Temp0", 0, 0, one(11) | one(13)},
    {" Temp1 value:", K::number, G::calibration, "Temp1", 0, 0, one(12) | one(13)},
    {"l_reg_0_3C value:", K::byte, G::none, "", 14, 0, 0},
    {"3C value:", K::byte, G::none, "", 0, 0, one(14)},
    {"l_reg_0_3D value:", K::byte, G::none, "", 15, 0, 0},
    {"3D value:", K::byte, G::none, "", 0, 0, one(15)},
    {"T2 :", K::number, G::calibration, "T2", 0, 0, one(14) | one(15)},
    {"l_reg_0_3E value:", K::byte, G::none, "", 16, 0, 0},
    {"3E value:", K::byte, G::none, "", 0, 0, one(16)},
    {"l_reg_0_3F value:", K::byte, G::none, "", 17, 0, 0},
    {"3f value:", K::byte, G::none, "", 0, 0, one(17)},
    {"T3 value:", K::number, G::calibration, "T3", 0, 0, one(16) | one(17)},
    {"l_reg_0_28 value:", K::byte, G::none, "", 18, 0, 0},
    {"l_reg_0_80 value:", K::byte, G::none, "", 19, 0, 0}, // read as 0x80
    {"text[0]:", K::number, G::none, "", 0, 0, 0},
    {"text[0] value:", K::byte, G::none, "", 20, 0, 0},
    {"text[1] value:", K::byte, G::none, "", 20, 1, 0},
    {"text[2] value:", K::byte, G::none, "", 20, 2, 0},
    {"text[3] value:", K::byte, G::none, "", 20, 3, 0},
    {"h_l value:", K::byte, G::none, "", 21, 0, 0},
    {"h_h value:", K::byte, G::none, "", 22, 0, 0},
    {"t_l value:", K::byte, G::none, "", 23, 0, 0},
    {"t_h value:", K::byte, G::none, "", 24, 0, 0},
    {"hum value: ", K::number, G::raw, "hum", 0, 0, one(21) | one(22)},
    {"temp value: ", K::number, G::raw, "temp", 0, 0, one(23) | one(24)},
    {"tset value: ", K::number, G::chain, "test", 0, 0, one(5) | one(6)},
    {"test1 value: ", K::number, G::chain, "test1", 0, 0, one(7) | one(8) | one(21) | one(22)},
    {"test2 value: ", K::number, G::chain, "test2", 0, 0, span(7, 10)},
    {"test3 value: ", K::number, G::chain, "test3", 0, 0, span(5, 8) | one(21) | one(22)},
    {"test4 value: ", K::number, G::chain, "test4", 0, 0, span(5, 10) | one(21) | one(22)},
    {"test5 value: ", K::number, G::chain, "test5", 0, 0, span(5, 10) | one(21) | one(22)},
    {"t1: ", K::number, G::chain, "t1", 0, 0, span(11, 13)},
    {"t2 value: ", K::number, G::chain, "t2", 0, 0, span(11, 13)},
    {"t3 value: ", K::number, G::chain, "t3", 0, 0, one(14) | one(15) | one(23) | one(24)},
    {"t4 value: ", K::number, G::chain, "t4", 0, 0, span(11, 15) | one(23) | one(24)},
    {"t5 value: ", K::number, G::chain, "t5", 0, 0, span(14, 17)},
    {"t6 value: ", K::number, G::chain, "t6", 0, 0, span(11, 17) | one(23) | one(24)},
    {"t7 value: ", K::number, G::chain, "t7", 0, 0, one(11) | one(13)},
    {"t8 value: ", K::number, G::chain, "t8", 0, 0, span(11, 17) | one(23) | one(24)},
    {"humidity value: ", K::real, G::result, "humidity", 0, 0, span(5, 10) | one(21) | one(22)},
    {"cTemp value: ", K::real, G::result, "cTemp", 0, 0, span(11, 17) | one(23) | one(24)},
    {"fTemp value: ", K::real, G::result, "fTemp", 0, 0, span(11, 17) | one(23) | one(24)},
}};

bool shown_by_run(int reg)
{
    for (const PlanLine &l : kPlanLines)
        if (shown_register(l) == reg)
            return true;
    return false;
}

} // namespace sim

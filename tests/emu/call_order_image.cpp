// A test image of tests/emu/call_order.h: the row CALL_ORDER_ROW it is
// built with, on the board backend, from reset.
#include "tests/emu/call_order.h"

namespace {

constexpr int kRow = call_order::find(CALL_ORDER_ROW);
static_assert(kRow >= 0, "CALL_ORDER_ROW names no row of call_order.h");

} // namespace

int main(void)
{
    call_order::run(call_order::kRows[kRow]);
    return 0;
}

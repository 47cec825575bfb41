// Reset and the vector table: the processor starts here, with the stack
// pointer and the reset handler taken from the first two table entries.
// The start-up is the one every board shares (platform/common/startup.h).
namespace {

// Clock and pins need no set-up on this board: its clock is fixed and its
// UART and bus lines are not multiplexed.
inline void start_clock() {}

// 16 system vectors (the first is the stack pointer) and 32 interrupts.
constexpr unsigned kVectors = 48;
constexpr unsigned kI2cVector = 16 + 10;

} // namespace

#include "platform/common/startup.h"

// Reset and the vector table on the micro:bit: the processor starts here,
// with the stack pointer and the reset handler taken from the first two
// table entries. The start-up every board shares
// (platform/common/startup.h), except that the 16 MHz crystal is started
// before anything runs, and the I2C interrupt is the chip's two-wire
// block's.
#include "platform/boards/microbit/board_regs.h"

namespace {

// The core runs from the internal RC oscillator out of reset, which may be
// off by a percent or more: too far for the serial line and for the bus's
// minima. The crystal is started and waited for before anything is timed;
// the board's is 16 MHz.
void start_clock()
{
    using namespace microbit;
    reg(clock::kXtalFreq) = clock::kXtalFreq16MHz;
    reg(clock::kEventsHfclkStarted) = kEventClear;
    reg(clock::kTasksHfclkStart) = kTrigger;
    while (reg(clock::kEventsHfclkStarted) == 0) {
    }
}

// 16 system vectors (the first is the stack pointer) and the chip's 32
// interrupts.
constexpr unsigned kVectors = 48;
constexpr unsigned kI2cVector = 16 + microbit::kI2cIrq;

} // namespace

#include "platform/common/startup.h"

// Which board the image is for, for a tool that runs images of several
// boards: the symbol humitrace_board, a NUL-terminated name, in section
// .board, which the linker script keeps. Nothing in the image reads it.
extern "C" __attribute__((section(".board"), used)) constinit const char humitrace_board[] = "microbit";

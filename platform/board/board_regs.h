// Memory-mapped registers of the emulated board and of the processor's
// interrupt controller, as the board backend and start-up use them.
#ifndef HUMITRACE_BOARD_REGS_H
#define HUMITRACE_BOARD_REGS_H

#include <stdint.h>

namespace board {

inline volatile uint32_t &reg(uintptr_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

// UART0: a transmit holding register with a full flag; no FIFO depth is
// visible, so "queued" means "accepted by the holding register".
namespace uart {
constexpr uintptr_t kBase = 0x40004000;
constexpr uintptr_t kData = kBase + 0x00;
constexpr uintptr_t kState = kBase + 0x04;
constexpr uintptr_t kCtrl = kBase + 0x08;
constexpr uintptr_t kBaudDiv = kBase + 0x10;
constexpr uint32_t kStateTxFull = 1u << 0;
constexpr uint32_t kCtrlTxEnable = 1u << 0;
// 48 MHz / 420 = 114,286 bit/s: the rate the serial line runs at (read
// as 115,200 baud).
constexpr uint32_t kBaudDivisor = 420;
} // namespace uart

// The two-wire bus lines: writing a 1 bit to kSet releases that line,
// to kClear drives it low; reading kLevels gives the levels on the bus.
namespace twowire {
constexpr uintptr_t kBase = 0x4002A000;
constexpr uintptr_t kLevels = kBase + 0x0;
constexpr uintptr_t kSet = kBase + 0x0;
constexpr uintptr_t kClear = kBase + 0x4;
constexpr uint32_t kScl = 1u << 0;
constexpr uint32_t kSda = 1u << 1;
} // namespace twowire

// Interrupt controller. Priority registers take word accesses only on
// the Cortex-M0; it implements the top two bits of each priority byte.
namespace nvic {
constexpr uintptr_t kIser = 0xE000E100;
constexpr uintptr_t kIcer = 0xE000E180;
constexpr uintptr_t kIpr0 = 0xE000E400;
constexpr unsigned kPriorityShift = 6;
} // namespace nvic

// SysTick: a 24-bit down-counter at the processor clock. The I2C master
// times its steps from it, with its interrupt off.
namespace systick {
constexpr uintptr_t kCsr = 0xE000E010;
constexpr uintptr_t kRvr = 0xE000E014;
constexpr uintptr_t kCvr = 0xE000E018;
constexpr uint32_t kCsrEnable = 1u << 0;
constexpr uint32_t kCsrProcessorClock = 1u << 2;
constexpr uint32_t kMask = 0x00FFFFFF;
} // namespace systick

// The I2C block's interrupt: number and priority of the component.
constexpr unsigned kI2cIrq = 10;
constexpr uint32_t kI2cIrqPriority = 3;

// System clock: SysTick counts it.
constexpr uint32_t kCpuHz = 48000000;

} // namespace board

#endif

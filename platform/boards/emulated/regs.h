// The emulated board's memory map and register layout: the one copy that
// the port (board_regs.h, start-up) and the emulator's device models both
// include. Constants only, so that either side may take it: no accessor,
// no library beyond <stdint.h>.
#ifndef HUMITRACE_BOARD_REGS_LAYOUT_H
#define HUMITRACE_BOARD_REGS_LAYOUT_H

#include <stdint.h>

namespace board {

// Each device answers in one page from its base.
constexpr uint32_t kDevicePage = 0x1000;

// UART0: a transmit holding register with a full flag; no FIFO depth is
// visible, so "queued" means "accepted by the holding register".
namespace uart {
constexpr uint32_t kBase = 0x40004000;
constexpr uint32_t kDataOffset = 0x00;
constexpr uint32_t kStateOffset = 0x04;
constexpr uint32_t kCtrlOffset = 0x08;
constexpr uint32_t kBaudDivOffset = 0x10;
constexpr uint32_t kData = kBase + kDataOffset;
constexpr uint32_t kState = kBase + kStateOffset;
constexpr uint32_t kCtrl = kBase + kCtrlOffset;
constexpr uint32_t kBaudDiv = kBase + kBaudDivOffset;
constexpr uint32_t kStateTxFull = 1u << 0;
constexpr uint32_t kCtrlTxEnable = 1u << 0;
constexpr uint32_t kBaudDivMask = 0xFFFFF;
// 48 MHz / 420 = 114,286 bit/s: the rate the serial line runs at (read
// as 115,200 baud).
constexpr uint32_t kBaudDivisor = 420;
} // namespace uart

// The two-wire bus lines: writing a 1 bit to kSet releases that line,
// to kClear drives it low; reading kLevels gives the levels on the bus.
namespace twowire {
constexpr uint32_t kBase = 0x4002A000;
constexpr uint32_t kLevelsOffset = 0x0;
constexpr uint32_t kSetOffset = 0x0;
constexpr uint32_t kClearOffset = 0x4;
constexpr uint32_t kLevels = kBase + kLevelsOffset;
constexpr uint32_t kSet = kBase + kSetOffset;
constexpr uint32_t kClear = kBase + kClearOffset;
constexpr uint32_t kScl = 1u << 0;
constexpr uint32_t kSda = 1u << 1;
} // namespace twowire

// The processor's System Control Space: SysTick, the interrupt
// controller and the identification register, in one page.
namespace scs {
constexpr uint32_t kBase = 0xE000E000;
constexpr uint32_t kSysTickOffset = 0x010; // its four registers follow
constexpr uint32_t kSysTickEnd = 0x020;
constexpr uint32_t kIserOffset = 0x100;
constexpr uint32_t kIcerOffset = 0x180;
constexpr uint32_t kIprOffset = 0x400; // eight words of priorities
constexpr uint32_t kIprEnd = 0x420;
constexpr uint32_t kCpuidOffset = 0xD00;
} // namespace scs

// Interrupt controller. Priority registers take word accesses only on
// the Cortex-M0; it implements the top two bits of each priority byte.
namespace nvic {
constexpr uint32_t kIser = scs::kBase + scs::kIserOffset;
constexpr uint32_t kIcer = scs::kBase + scs::kIcerOffset;
constexpr uint32_t kIpr0 = scs::kBase + scs::kIprOffset;
constexpr unsigned kPriorityShift = 6;
constexpr uint32_t kPriorityMask = 0xC0C0C0C0u;
} // namespace nvic

// SysTick: a 24-bit down-counter at the processor clock. The I2C master
// times its steps from it, with its interrupt off. Offsets from CSR.
namespace systick {
constexpr uint32_t kCsrOffset = 0x0;
constexpr uint32_t kRvrOffset = 0x4;
constexpr uint32_t kCvrOffset = 0x8;
constexpr uint32_t kCalibOffset = 0xC;
constexpr uint32_t kCsr = scs::kBase + scs::kSysTickOffset + kCsrOffset;
constexpr uint32_t kRvr = scs::kBase + scs::kSysTickOffset + kRvrOffset;
constexpr uint32_t kCvr = scs::kBase + scs::kSysTickOffset + kCvrOffset;
constexpr uint32_t kCsrEnable = 1u << 0;
constexpr uint32_t kCsrTickInt = 1u << 1;
constexpr uint32_t kCsrProcessorClock = 1u << 2;
constexpr uint32_t kCsrCountFlag = 1u << 16;
constexpr uint32_t kMask = 0x00FFFFFF;
} // namespace systick

// The I2C block's interrupt: number and priority of the component.
constexpr unsigned kI2cIrq = 10;
constexpr uint32_t kI2cIrqPriority = 3;

// System clock: SysTick counts it.
constexpr uint32_t kCpuHz = 48000000;

} // namespace board

#endif

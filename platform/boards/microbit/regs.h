// The BBC micro:bit v1's chip (a 16 MHz Cortex-M0 with 256 KB of flash
// and 16 KB of RAM): the memory map and the registers of the blocks the
// port uses, with the fields it sets. Addresses, offsets and fields are
// the chip's reference manual's (instance bases from its product
// specification); constants only, so that the port and a model of the
// board may both take them. Namespace microbit, so that this layout and
// the emulated board's (namespace board) can be included side by side.
#ifndef HUMITRACE_MICROBIT_REGS_LAYOUT_H
#define HUMITRACE_MICROBIT_REGS_LAYOUT_H

#include <stdint.h>

namespace microbit {

constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 256 * 1024;
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 16 * 1024;

// Every block answers in one 4 KB page from its base. A task register
// starts its action when 1 is written; an event register reads 1 once
// its event has happened and stays so until 0 is written to it.
constexpr uint32_t kDevicePage = 0x1000;
constexpr uint32_t kTrigger = 1;
constexpr uint32_t kEventClear = 0;

// CLOCK: the high-frequency clock. Out of reset the core runs from the
// internal 16 MHz RC oscillator (about 1 % off); the crystal is started
// by its task and is the source once its started event is set.
namespace clock {
constexpr uint32_t kBase = 0x40000000;
constexpr uint32_t kTasksHfclkStartOffset = 0x000;
constexpr uint32_t kEventsHfclkStartedOffset = 0x100;
constexpr uint32_t kHfclkStatOffset = 0x40C;
constexpr uint32_t kXtalFreqOffset = 0x550;
constexpr uint32_t kTasksHfclkStart = kBase + kTasksHfclkStartOffset;
constexpr uint32_t kEventsHfclkStarted = kBase + kEventsHfclkStartedOffset;
constexpr uint32_t kHfclkStat = kBase + kHfclkStatOffset;
constexpr uint32_t kXtalFreq = kBase + kXtalFreqOffset;
// HFCLKSTAT: bit 0 the source (1: the crystal), bit 16 running.
constexpr uint32_t kHfclkStatSrcXtal = 1u << 0;
constexpr uint32_t kHfclkStatRunning = 1u << 16;
// XTALFREQ bits 7:0: 0xFF a 16 MHz crystal (the board's), 0x00 a 32 MHz one.
constexpr uint32_t kXtalFreq16MHz = 0xFF;
} // namespace clock

// GPIO: one port of 32 pins. OUTSET and OUTCLR set and clear bits of the
// output latch OUT; IN reads the level at each pin whose input buffer is
// connected. PIN_CNF[n] configures pin n.
namespace gpio {
constexpr uint32_t kBase = 0x50000000;
constexpr uint32_t kOutOffset = 0x504;
constexpr uint32_t kOutSetOffset = 0x508;
constexpr uint32_t kOutClrOffset = 0x50C;
constexpr uint32_t kInOffset = 0x510;
constexpr uint32_t kDirOffset = 0x514;
constexpr uint32_t kPinCnfOffset = 0x700; // 32 words, one a pin
constexpr uint32_t kOut = kBase + kOutOffset;
constexpr uint32_t kOutSet = kBase + kOutSetOffset;
constexpr uint32_t kOutClr = kBase + kOutClrOffset;
constexpr uint32_t kIn = kBase + kInOffset;
constexpr uint32_t kDir = kBase + kDirOffset;
constexpr uint32_t pin_cnf(unsigned pin)
{
    return kBase + kPinCnfOffset + 4 * pin;
}
// PIN_CNF fields.
constexpr uint32_t kDirOutput = 1u << 0;         // DIR, bit 0: 1 output
constexpr uint32_t kInputDisconnect = 1u << 1;   // INPUT, bit 1: 0 connects the input buffer
constexpr unsigned kPullShift = 2;               // PULL, bits 3:2
constexpr uint32_t kPullUp = 3u << kPullShift;   //   3 pull-up (0 none, 1 pull-down)
constexpr unsigned kDriveShift = 8;              // DRIVE, bits 10:8
constexpr uint32_t kDriveS0S1 = 0u << kDriveShift; //   standard 0, standard 1
constexpr uint32_t kDriveS0D1 = 6u << kDriveShift; //   standard 0, disconnected 1: open drain
} // namespace gpio

// UART0: one transmit register, no FIFO. After STARTTX each character
// written to TXD is sent, and TXDRDY is set once it has gone; the next
// may then be written.
namespace uart {
constexpr uint32_t kBase = 0x40002000;
constexpr uint32_t kTasksStartTxOffset = 0x008;
constexpr uint32_t kTasksStopTxOffset = 0x00C;
constexpr uint32_t kEventsTxdRdyOffset = 0x11C;
constexpr uint32_t kEnableOffset = 0x500;
constexpr uint32_t kPselTxdOffset = 0x50C;
constexpr uint32_t kPselRxdOffset = 0x514;
constexpr uint32_t kTxdOffset = 0x51C;
constexpr uint32_t kBaudrateOffset = 0x524;
constexpr uint32_t kConfigOffset = 0x56C;
constexpr uint32_t kTasksStartTx = kBase + kTasksStartTxOffset;
constexpr uint32_t kTasksStopTx = kBase + kTasksStopTxOffset;
constexpr uint32_t kEventsTxdRdy = kBase + kEventsTxdRdyOffset;
constexpr uint32_t kEnable = kBase + kEnableOffset;
constexpr uint32_t kPselTxd = kBase + kPselTxdOffset;
constexpr uint32_t kPselRxd = kBase + kPselRxdOffset;
constexpr uint32_t kTxd = kBase + kTxdOffset;
constexpr uint32_t kBaudrate = kBase + kBaudrateOffset;
constexpr uint32_t kConfig = kBase + kConfigOffset;
// ENABLE: 4 enables the block and takes its pins, 0 disables it.
constexpr uint32_t kEnableOn = 4;
constexpr uint32_t kEnableOff = 0;
// CONFIG 0: no flow control, no parity (8N1).
constexpr uint32_t kConfig8N1 = 0;
// BAUDRATE is the rate as a fraction of the 16 MHz clock, rate =
// value * 16 MHz / 2^32, rounded to a 20-bit generator (value a multiple
// of 0x1000). The manual's value for 115,200 baud, 0x01D7E000, gives
// 115,203.86 bit/s (8.6803 us a bit, 86.803 us a character).
constexpr uint32_t kBaud115200 = 0x01D7E000;
// That rate exactly, as a fraction: bits per second = kBaudNum / kBaudDen.
constexpr uint64_t kBaudNum = uint64_t{kBaud115200} * 16000000u;
constexpr uint64_t kBaudDen = uint64_t{1} << 32;
} // namespace uart

// TIMER0, the one TIMER of three that counts 32 bits (TIMER1 and TIMER2
// stop at 16). CAPTURE[n] copies the count into CC[n].
namespace timer {
constexpr uint32_t kBase = 0x40008000;
constexpr uint32_t kTasksStartOffset = 0x000;
constexpr uint32_t kTasksStopOffset = 0x004;
constexpr uint32_t kTasksClearOffset = 0x00C;
constexpr uint32_t kTasksCaptureOffset = 0x040; // 4 words, one a CC register
constexpr uint32_t kModeOffset = 0x504;
constexpr uint32_t kBitmodeOffset = 0x508;
constexpr uint32_t kPrescalerOffset = 0x510;
constexpr uint32_t kCcOffset = 0x540; // 4 words
constexpr uint32_t kTasksStart = kBase + kTasksStartOffset;
constexpr uint32_t kTasksStop = kBase + kTasksStopOffset;
constexpr uint32_t kTasksClear = kBase + kTasksClearOffset;
constexpr uint32_t kTasksCapture0 = kBase + kTasksCaptureOffset;
constexpr uint32_t kMode = kBase + kModeOffset;
constexpr uint32_t kBitmode = kBase + kBitmodeOffset;
constexpr uint32_t kPrescaler = kBase + kPrescalerOffset;
constexpr uint32_t kCc0 = kBase + kCcOffset;
constexpr uint32_t kModeTimer = 0;
constexpr uint32_t kBitmode32 = 3; // 0 16-bit, 1 8-bit, 2 24-bit, 3 32-bit
// The count runs at 16 MHz / 2^PRESCALER: 0 counts the clock itself.
constexpr uint32_t kPrescalerFull = 0;
} // namespace timer

// The processor's interrupt controller (the core's, as on every
// Cortex-M0). This core has no SysTick: nothing may touch 0xE000E010 to
// 0xE000E01F.
namespace nvic {
constexpr uint32_t kIser = 0xE000E100;
constexpr uint32_t kIcer = 0xE000E180;
constexpr uint32_t kIpr0 = 0xE000E400;
constexpr unsigned kPriorityShift = 6;
} // namespace nvic

// The board: the edge connector's I2C pins, 19 (SCL, P0.0) and 20 (SDA,
// P0.30), the bus the on-board motion sensors are on too (accelerometer
// 0x1D, magnetometer 0x0E on the v1.3 board; 4.7 kOhm pull-ups on it);
// and the pins of the USB interface chip's serial port.
constexpr unsigned kPinScl = 0;
constexpr unsigned kPinSda = 30;
constexpr unsigned kPinTx = 24;
constexpr unsigned kPinRx = 25;
constexpr uint8_t kAccelerometerAddress = 0x1D;
constexpr uint8_t kMagnetometerAddress = 0x0E;

// The component's I2C interrupt: the chip's two-wire block 0 (shared with
// SPI 0), interrupt 3. Nothing raises it: the port bit-bangs the bus.
constexpr unsigned kI2cIrq = 3;
constexpr uint32_t kI2cIrqPriority = 3;

// The processor clock, and TIMER0's count: 16 MHz from the crystal.
constexpr uint32_t kCpuHz = 16000000;

} // namespace microbit

#endif

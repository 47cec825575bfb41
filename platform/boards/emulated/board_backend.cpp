// The component API on the emulated board: UART0 for the serial line, and
// the one bit-level I2C master over the board's two memory-mapped bus
// lines. Everything here is polled; the I2C interrupt is only switched as
// the component does it.
#include "platform/boards/emulated/board_regs.h"
#include "platform/common/i2c_master.h"
#include "platform/common/image_symbols.h"

using namespace board;

namespace {

// The master's port: the two lines, and SysTick as the tick counter. The
// 24-bit down-counter, inverted and shifted to the top of a word, is a
// 32-bit up-counter of 256 ticks a cycle, so the master's wrapping
// arithmetic holds for intervals up to 2^23 cycles (0.17 s) with one load
// per reading. A longer gap between two readings can only make a step
// later, never earlier.
struct BoardPort {
    static constexpr uint32 kTicksPerUs = kCpuHz / 1000000 * 256;

    static void start_clock()
    {
        reg(systick::kRvr) = systick::kMask;
        reg(systick::kCvr) = 0;
        reg(systick::kCsr) = systick::kCsrEnable | systick::kCsrProcessorClock;
    }
    [[gnu::always_inline]] static void set_line(uint32_t bit, bool release)
    {
        reg(release ? twowire::kSet : twowire::kClear) = bit;
    }
    [[gnu::always_inline]] void scl(bool release) { set_line(twowire::kScl, release); }
    [[gnu::always_inline]] void sda(bool release) { set_line(twowire::kSda, release); }
    [[gnu::always_inline]] bool scl_high() { return reg(twowire::kLevels) & twowire::kScl; }
    [[gnu::always_inline]] bool sda_high() { return reg(twowire::kLevels) & twowire::kSda; }
    [[gnu::always_inline]] uint32 now() { return ~reg(systick::kCvr) << 8; }
    [[gnu::always_inline]] void wait_until(uint32 t)
    {
        while (static_cast<int32_t>(now() - t) < 0) {
        }
    }
};

// Component state: the platform's, never the application's. Until
// I2C_Init the master is off: its operations fail at once, reading neither
// SysTick, which does not run yet, nor the lines.
BoardPort g_port;
I2cMaster<BoardPort> g_master;
bool g_uart_started = false;
bool g_i2c_started = false;

void i2c_irq_enable()
{
    constexpr uintptr_t ipr = nvic::kIpr0 + 4 * (kI2cIrq / 4);
    constexpr unsigned shift = 8 * (kI2cIrq % 4);
    reg(ipr) = (reg(ipr) & ~(0xFFu << shift)) | (kI2cIrqPriority << (shift + nvic::kPriorityShift));
    reg(nvic::kIser) = 1u << kI2cIrq;
}

void i2c_irq_disable()
{
    reg(nvic::kIcer) = 1u << kI2cIrq;
}

} // namespace

extern "C" {

void i2c_block_irq_handler(void)
{
    // The bus lines here are bit-banged and raise no interrupt: there is
    // no source to service or clear.
}

void UART_UartInit(void)
{
    // Transmitter and receiver off, no interrupts; the receive side is
    // never used.
    reg(uart::kCtrl) = 0;
    reg(uart::kBaudDiv) = uart::kBaudDivisor;
}

void UART_Start(void)
{
    if (!g_uart_started) {
        UART_UartInit();
        g_uart_started = true;
    }
    reg(uart::kCtrl) = uart::kCtrlTxEnable;
}

void UART_UartPutString(const char8 string[])
{
    for (const char8 *p = string; *p; ++p) {
        while (reg(uart::kState) & uart::kStateTxFull) {
        }
        reg(uart::kData) = *p;
    }
}

void I2C_Init(void)
{
    BoardPort::start_clock();
    g_master.init(&g_port);
}

void I2C_Start(void)
{
    if (!g_i2c_started) {
        I2C_Init();
        g_i2c_started = true;
    }
    i2c_irq_enable();
}

uint32 I2C_I2CMasterSendStart(uint32 slaveAddress, uint32 bitRnW)
{
    i2c_irq_disable();
    return g_master.send_start(slaveAddress, bitRnW);
}

uint32 I2C_I2CMasterWriteByte(uint32 theByte)
{
    return g_master.write_byte(theByte);
}

uint32 I2C_I2CMasterSendRestart(uint32 slaveAddress, uint32 bitRnW)
{
    return g_master.send_restart(slaveAddress, bitRnW);
}

uint32 I2C_I2CMasterReadByte(uint32 ackNack)
{
    return g_master.read_byte(ackNack);
}

uint32 I2C_I2CMasterSendStop(void)
{
    return g_master.send_stop();
}

void enable_interrupts(void)
{
    __asm volatile("cpsie i" : : : "memory");
}

} // extern "C"

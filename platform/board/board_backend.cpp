// The component API on the emulated board: UART0 for the serial line, and
// the one bit-level I2C master over the board's two memory-mapped bus
// lines. Everything here is polled; the I2C interrupt is only switched as
// the component does it.
#include "image_symbols.h"
#include "board_regs.h"
#include "i2c_master.h"

using namespace board;

namespace {

// The delay loop below takes 4 cycles per pass on the Cortex-M0 (SUBS 1,
// taken BNE 3): kCpuHz / 4 passes per second, as a factor scaled by 2^18
// so that no division is needed at run time.
constexpr uint32_t kPassesPerNsQ18 =
    static_cast<uint32_t>((static_cast<uint64_t>(kCpuHz / 4) << 18) / 1000000000u + 1);
// What the call from the I2C master through the port, the scaling and the
// returns cost on their own: 32 cycles, counted on the compiled code. With
// it a quarter bit is 120 cycles, 2.5 us; the line accesses between the
// quarters make a bit about 11 us, so the bus runs a little under 100 kHz.
constexpr uint32_t kCallOverheadPasses = 8;

void delay_ns(void *, uint32 ns)
{
    uint32_t passes = (ns * kPassesPerNsQ18) >> 18;
    if (passes <= kCallOverheadPasses)
        return;
    passes -= kCallOverheadPasses;
    // Inline asm is read in divided syntax, where Thumb SUB sets the flags.
    __asm volatile("1: sub %0, #1\n\tbne 1b" : "+l"(passes) : : "cc");
}

void set_line(uint32_t bit, int release)
{
    reg(release ? twowire::kSet : twowire::kClear) = bit;
}

const I2cPort kPort = {
    nullptr,
    [](void *, int release) { set_line(twowire::kScl, release); },
    [](void *, int release) { set_line(twowire::kSda, release); },
    [](void *) { return (reg(twowire::kLevels) & twowire::kScl) ? 1 : 0; },
    [](void *) { return (reg(twowire::kLevels) & twowire::kSda) ? 1 : 0; },
    delay_ns,
};

// Component state: the platform's, never the application's.
I2cMaster g_master;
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
    g_master.init(&kPort);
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

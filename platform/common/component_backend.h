// The component API's board-independent half: the start-once flags, the
// I2C interrupt's switching in the NVIC, and the calls of the one
// bit-level master. A board's backend, with its regs.h's namespace in use
// (the I2C interrupt kI2cIrq, its priority kI2cIrqPriority, the core's
// nvic:: registers), defines in an unnamed namespace a struct Board with
// its own half, then includes this header once:
//
//   using Port      the master's port (pins and tick counter)
//   uart_init()     UART_UartInit's configuration
//   uart_enable()   what UART_Start does after the first configuration
//   uart_put(p)     the character at p out, waiting as the block needs
//   i2c_init()      the tick counter (and pins) before the master starts
//   result(r)       sees each master call's result and returns it
//   byte_read(b)    sees each byte read (or I2C_READ_FAILED) and returns it
//
// The calls are defined here with C linkage; each image links one board.
#ifndef HUMITRACE_COMPONENT_BACKEND_H
#define HUMITRACE_COMPONENT_BACKEND_H

#include "component.h"
#include "platform/common/i2c_master.h"
#include "platform/common/image_symbols.h"
#include "platform/common/mmio.h"

namespace {

// Component state: the platform's, never the application's. Until
// I2C_Init the master is off: its operations fail at once, reading
// neither the tick counter, which does not run yet, nor the lines.
Board::Port g_port;
I2cMaster<Board::Port> g_master;
bool g_uart_started = false;
bool g_i2c_started = false;

void i2c_irq_enable()
{
    using mmio::reg;
    constexpr uintptr_t ipr = nvic::kIpr0 + 4 * (kI2cIrq / 4);
    constexpr unsigned shift = 8 * (kI2cIrq % 4);
    reg(ipr) = (reg(ipr) & ~(0xFFu << shift)) | (kI2cIrqPriority << (shift + nvic::kPriorityShift));
    reg(nvic::kIser) = 1u << kI2cIrq;
}

void i2c_irq_disable()
{
    mmio::reg(nvic::kIcer) = 1u << kI2cIrq;
}

} // namespace

extern "C" {

void i2c_block_irq_handler(void)
{
    // The bus lines are bit-banged and raise no interrupt: there is no
    // source to service or clear.
}

void UART_UartInit(void)
{
    Board::uart_init();
}

void UART_Start(void)
{
    if (!g_uart_started) {
        UART_UartInit();
        g_uart_started = true;
    }
    Board::uart_enable();
}

void UART_UartPutString(const char8 string[])
{
    for (const char8 *p = string; *p; ++p)
        Board::uart_put(p);
}

void I2C_Init(void)
{
    Board::i2c_init();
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
    return Board::result(g_master.send_start(slaveAddress, bitRnW));
}

uint32 I2C_I2CMasterWriteByte(uint32 theByte)
{
    return Board::result(g_master.write_byte(theByte));
}

uint32 I2C_I2CMasterSendRestart(uint32 slaveAddress, uint32 bitRnW)
{
    return Board::result(g_master.send_restart(slaveAddress, bitRnW));
}

uint32 I2C_I2CMasterReadByte(uint32 ackNack)
{
    return Board::byte_read(g_master.read_byte(ackNack));
}

uint32 I2C_I2CMasterSendStop(void)
{
    return Board::result(g_master.send_stop());
}

void enable_interrupts(void)
{
    __asm volatile("cpsie i" : : : "memory");
}

} // extern "C"

#endif

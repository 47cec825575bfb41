// Test images for the micro:bit's model: each does one thing the chip
// refuses or ignores, or reads back what the pins show, selected by the
// MICROBIT_CASE it is built with. Each announces itself on the serial
// line first (through the port's own UART0), so the test can tell the
// image ran up to the point in question; what it sends after the
// offending access means the model let it through.
#include <stdint.h>
#include <stdio.h>

#include "platform/boards/microbit/board_regs.h"
#include "platform/include/component.h"
#include "tests/emu/image_put.h"

using namespace microbit;

namespace {

// Bus pin configurations: the port's (output, input connected, pull-up,
// S0D1), with the input buffer disconnected, and push-pull (S0S1).
[[maybe_unused]] constexpr uint32_t kOpenDrain = gpio::kDirOutput | gpio::kPullUp | gpio::kDriveS0D1;
[[maybe_unused]] constexpr uint32_t kBlind = kOpenDrain | gpio::kInputDisconnect;
[[maybe_unused]] constexpr uint32_t kPushPull = gpio::kDirOutput | gpio::kPullUp | gpio::kDriveS0S1;

[[maybe_unused]] uint32_t level(unsigned pin)
{
    return (reg(gpio::kIn) >> pin) & 1;
}

} // namespace

int main(void)
{
    UART_UartInit();
    UART_Start();
    put("case " MICROBIT_CASE "\n");
#if defined(MICROBIT_systick_read)
    put_number("cvr", reg(0xE000E018));
#elif defined(MICROBIT_systick_write)
    reg(0xE000E010) = 5;
#elif defined(MICROBIT_reserved)
    put_number("reserved", reg(uart::kBase + 0x520)); // between TXD and BAUDRATE
#elif defined(MICROBIT_in_written)
    reg(gpio::kIn) = 1;
#elif defined(MICROBIT_txd_overrun)
    // No FIFO: a second character while the first is on the wire is lost.
    reg(uart::kTxd) = 'a';
    reg(uart::kTxd) = 'b';
#elif defined(MICROBIT_bitmode_running)
    reg(timer::kTasksStart) = kTrigger;
    reg(timer::kBitmode) = timer::kBitmode32;
#elif defined(MICROBIT_push_pull_high)
    reg(gpio::kOutSet) = 1u << kPinScl;
    reg(gpio::pin_cnf(kPinScl)) = kPushPull;
#elif defined(MICROBIT_wired_and)
    // SCL and SDA out of reset (inputs, buffers disconnected), then as the
    // port sets them: each line low only while its pin drives 0, and read
    // at the pin only through a connected input buffer.
    put_number("reset scl", level(kPinScl));
    reg(gpio::kOutSet) = (1u << kPinScl) | (1u << kPinSda);
    reg(gpio::pin_cnf(kPinScl)) = kOpenDrain;
    reg(gpio::pin_cnf(kPinSda)) = kOpenDrain;
    put_number("released scl", level(kPinScl));
    put_number("released sda", level(kPinSda));
    reg(gpio::kOutClr) = 1u << kPinScl;
    put_number("scl driven low: scl", level(kPinScl));
    put_number("scl driven low: sda", level(kPinSda));
    reg(gpio::kOutSet) = 1u << kPinScl;
    reg(gpio::kOutClr) = 1u << kPinSda;
    put_number("sda driven low: scl", level(kPinScl));
    put_number("sda driven low: sda", level(kPinSda));
    reg(gpio::kOutSet) = 1u << kPinSda;
    reg(gpio::pin_cnf(kPinScl)) = kBlind;
    put_number("disconnected input: scl", level(kPinScl));
    // An input (DIR 0) with its latch at 0 does not drive the line.
    reg(gpio::pin_cnf(kPinScl)) = gpio::kPullUp;
    reg(gpio::kOutClr) = 1u << kPinScl;
    put_number("input, latch 0: scl", level(kPinScl));
#endif
    put("let through\n");
    return 0;
}

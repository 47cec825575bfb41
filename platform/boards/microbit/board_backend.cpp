// The component API on the BBC micro:bit v1: UART0 for the serial line to
// the USB interface chip, and the one bit-level I2C master over two GPIO
// pins of the edge connector, timed by TIMER0. Everything is polled; the
// I2C interrupt is only switched as the component does it. The
// board-independent half is platform/common/component_backend.h.
#include "platform/boards/microbit/board_regs.h"
#include "platform/boards/microbit/bus_results.h"
#include "platform/common/i2c_master.h"
#include "platform/common/line_port.h"

using namespace microbit;

namespace {

constexpr uint32_t kSclBit = 1u << kPinScl;
constexpr uint32_t kSdaBit = 1u << kPinSda;

// A bus pin: output, open drain (drives a 0, lets go for a 1), its input
// buffer connected so that IN reads the level on the pin, not the latch,
// and the internal pull-up on beside the board's resistors.
constexpr uint32_t kBusPinCnf = gpio::kDirOutput | gpio::kPullUp | gpio::kDriveS0D1;

// The master's port: the two pins, and TIMER0 as the tick counter. The
// captured 32-bit count is the tick itself, one a cycle of the 16 MHz
// clock: the master's wrapping arithmetic holds for intervals up to 2^31
// cycles (134 s), far beyond the 1 ms stretch limit, its longest. At this
// clock the master's own instructions, not its plan, set the bit's
// length, so every cycle of a pin or tick access counts: no shift on the
// tick (the plan's phases round up to whole cycles, which only lengthens
// them), constants small enough for an immediate, and a line written by
// a branch rather than an address computed from `release`. This chip has
// no SysTick.
struct MicrobitPort : LinePort<MicrobitPort> {
    static constexpr uint32 kTicksPerUs = kCpuHz / 1000000;

    static void start_clock()
    {
        reg(timer::kTasksStop) = kTrigger;
        reg(timer::kMode) = timer::kModeTimer;
        reg(timer::kBitmode) = timer::kBitmode32;
        reg(timer::kPrescaler) = timer::kPrescalerFull;
        reg(timer::kTasksClear) = kTrigger;
        reg(timer::kTasksStart) = kTrigger;
    }
    static void release_pins()
    {
        // The latch first, so that neither line dips when its pin becomes
        // an output.
        reg(gpio::kOutSet) = kSclBit | kSdaBit;
        reg(gpio::pin_cnf(kPinScl)) = kBusPinCnf;
        reg(gpio::pin_cnf(kPinSda)) = kBusPinCnf;
    }
    static constexpr uint32_t kScl = kSclBit;
    static constexpr uint32_t kSda = kSdaBit;
    static constexpr uintptr_t kLevels = gpio::kIn;
    [[gnu::always_inline]] static void set_line(uint32_t bit, bool release)
    {
        if (release)
            reg(gpio::kOutSet) = bit;
        else
            reg(gpio::kOutClr) = bit;
    }
    [[gnu::always_inline]] static uint32 now()
    {
        reg(timer::kTasksCapture0) = kTrigger;
        return reg(timer::kCc0);
    }
};

// The board's half of the component API.
struct Board {
    using Port = MicrobitPort;

    // A character written to TXD whose TXDRDY has not been seen yet: the
    // next one waits for it. Waiting before a character rather than after
    // it lets the caller go on (format the next line) while the last one
    // is sent.
    static bool uart_sending;

    [[gnu::always_inline]] static void uart_init()
    {
        // Transmitter stopped and the block disabled; the TX pin an output
        // at the idle level, so that the line stays high while the block
        // does not hold it; RX an input. The receiver is never started.
        reg(uart::kTasksStopTx) = kTrigger;
        reg(uart::kEnable) = uart::kEnableOff;
        uart_sending = false;
        reg(gpio::kOutSet) = 1u << kPinTx;
        reg(gpio::pin_cnf(kPinTx)) = gpio::kDirOutput | gpio::kInputDisconnect;
        reg(gpio::pin_cnf(kPinRx)) = 0;
        reg(uart::kPselTxd) = kPinTx;
        reg(uart::kPselRxd) = kPinRx;
        reg(uart::kConfig) = uart::kConfig8N1;
        reg(uart::kBaudrate) = uart::kBaud115200;
    }
    static void uart_enable()
    {
        reg(uart::kEnable) = uart::kEnableOn;
        reg(uart::kTasksStartTx) = kTrigger;
    }
    // No FIFO: one character at a time, each written once the one before
    // has gone (its TXDRDY), so they leave back to back.
    [[gnu::always_inline]] static void uart_put(const char8 *c)
    {
        if (uart_sending) {
            while (reg(uart::kEventsTxdRdy) == 0) {
            }
        }
        reg(uart::kEventsTxdRdy) = kEventClear;
        reg(uart::kTxd) = *c;
        uart_sending = true;
    }
    [[gnu::always_inline]] static void i2c_init()
    {
        MicrobitPort::start_clock();
        MicrobitPort::release_pins();
    }
    static uint32 result(uint32 r);
    [[gnu::always_inline]] static uint32 byte_read(uint32 byte)
    {
        ++(byte == I2C_READ_FAILED ? bus_results.read_failed : bus_results.bytes_read);
        return byte;
    }
};

} // namespace

// Counted by kind, in bus_results.
uint32 Board::result(uint32 result)
{
    switch (result) {
    case I2C_RESULT_DONE: ++bus_results.done; break;
    case I2C_RESULT_ARB_LOST: ++bus_results.arb_lost; break;
    case I2C_RESULT_NACK: ++bus_results.nack; break;
    case I2C_RESULT_NOT_READY: ++bus_results.not_ready; break;
    case I2C_RESULT_BUS_BUSY: ++bus_results.bus_busy; break;
    case I2C_RESULT_BUS_ERROR: ++bus_results.bus_error; break;
    default: ++bus_results.other; break;
    }
    return result;
}

#include "platform/common/component_backend.h"

bool Board::uart_sending = false;

extern "C" {
BusResults bus_results;
}

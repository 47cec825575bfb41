// The component API on the emulated board: UART0 for the serial line, and
// the one bit-level I2C master over the board's two memory-mapped bus
// lines. Everything here is polled; the I2C interrupt is only switched as
// the component does it. The board-independent half is
// platform/common/component_backend.h.
#include "platform/boards/emulated/board_regs.h"
#include "platform/common/i2c_master.h"
#include "platform/common/line_port.h"

using namespace board;

namespace {

// The master's port: the two lines, and SysTick as the tick counter. The
// 24-bit down-counter, inverted and shifted to the top of a word, is a
// 32-bit up-counter of 256 ticks a cycle, so the master's wrapping
// arithmetic holds for intervals up to 2^23 cycles (0.17 s) with one load
// per reading. A longer gap between two readings can only make a step
// later, never earlier.
struct BoardPort : LinePort<BoardPort> {
    static constexpr uint32 kTicksPerUs = kCpuHz / 1000000 * 256;

    static void start_clock()
    {
        reg(systick::kRvr) = systick::kMask;
        reg(systick::kCvr) = 0;
        reg(systick::kCsr) = systick::kCsrEnable | systick::kCsrProcessorClock;
    }
    static constexpr uint32_t kScl = twowire::kScl;
    static constexpr uint32_t kSda = twowire::kSda;
    static constexpr uintptr_t kLevels = twowire::kLevels;
    [[gnu::always_inline]] static void set_line(uint32_t bit, bool release)
    {
        reg(release ? twowire::kSet : twowire::kClear) = bit;
    }
    [[gnu::always_inline]] static uint32 now() { return ~reg(systick::kCvr) << 8; }
};

// The board's half of the component API.
struct Board {
    using Port = BoardPort;

    [[gnu::always_inline]] static void uart_init()
    {
        // Transmitter and receiver off, no interrupts; the receive side is
        // never used.
        reg(uart::kCtrl) = 0;
        reg(uart::kBaudDiv) = uart::kBaudDivisor;
    }
    static void uart_enable() { reg(uart::kCtrl) = uart::kCtrlTxEnable; }
    [[gnu::always_inline]] static void uart_put(const char8 *c)
    {
        while (reg(uart::kState) & uart::kStateTxFull) {
        }
        reg(uart::kData) = *c;
    }
    [[gnu::always_inline]] static void i2c_init() { BoardPort::start_clock(); }
    [[gnu::always_inline]] static uint32 result(uint32 r) { return r; }
    [[gnu::always_inline]] static uint32 byte_read(uint32 b) { return b; }
};

} // namespace

#include "platform/common/component_backend.h"

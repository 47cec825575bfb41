// Test images that flood what the simulator keeps of a run, selected by
// the FLOOD_CASE they are built with:
//   lines    drives the bus lines in a loop: SCL low and high, then SDA
//            low and high (a START and a STOP), far faster than the rules
//            allow, so the monitor charges the master with every phase;
//   puts     calls UART_UartPutString in a loop, a hundred empty strings
//            to each character;
//   rewrite  runs code in RAM, then stores beside it and over it.
// `lines` and `puts` run for as long as sensor register 0x00 says, in
// units of 10 ms from their first step (0, as the default sensor has it:
// for ever, until the run limit), then idle; register 0x01 slows their
// loop down by that many delay steps of 4 cycles (0: as fast as the core
// goes). Read at start-up, so that one image floods for any time and at
// any rate, on any build of the simulator.
#include <stdint.h>

#include "platform/boards/emulated/board_regs.h"
#include "platform/include/component.h"
#include "tests/emu/image_put.h"

namespace {

[[maybe_unused]] uint32 read_register(uint32 reg)
{
    I2C_I2CMasterSendStart(0x5F, I2C_WRITE);
    I2C_I2CMasterWriteByte(reg);
    I2C_I2CMasterSendRestart(0x5F, I2C_READ);
    uint32 value = I2C_I2CMasterReadByte(I2C_ACK_LATER);
    I2C_I2CMasterSendStop();
    return value == I2C_READ_FAILED ? 0 : value;
}

// Virtual time from SysTick, which I2C_Start leaves free-running over its
// 24 bits (0.35 s a lap): each reading adds what it counted down since
// the one before.
class Elapsed {
public:
    Elapsed() : last_(count()) {}
    uint64_t cycles()
    {
        uint32_t now = count();
        total_ += (last_ - now) & board::systick::kMask;
        last_ = now;
        return total_;
    }

private:
    static uint32_t count() { return board::reg(board::systick::kCvr); }
    uint32_t last_;
    uint64_t total_ = 0;
};

[[maybe_unused]] void delay(uint32_t steps)
{
    for (uint32_t i = 0; i < steps; ++i)
        __asm volatile("");
}

#if defined(FLOOD_rewrite)
// DMB (32 bits), MOVS r0, #1, BX LR, then a NOP that never runs: in .data,
// which start-up copies to RAM.
alignas(4) uint16_t ram_code[] = {0xf3bf, 0x8f5f, 0x2001, 0x4770, 0xbf00, 0xbf00};

uint32_t call_ram_code()
{
    auto f = reinterpret_cast<uint32_t (*)()>(reinterpret_cast<uintptr_t>(ram_code) | 1);
    return f();
}
#endif

} // namespace

int main(void)
{
    UART_UartInit();
    UART_Start();
    put("case " FLOOD_CASE "\n");
#if defined(FLOOD_rewrite)
    // Before the code first runs a store is a copy, as start-up's is.
    ram_code[2] = 0x2002; // MOVS r0, #2
    put(call_ram_code() == 2 ? "patched: 2\n" : "patched: ?\n");
    // Beside the code that ran: the NOP after BX LR.
    *reinterpret_cast<volatile uint16_t *>(&ram_code[4]) = 0xbf00;
    put("beside: ok\n");
    // Over the second half of the DMB.
    *reinterpret_cast<volatile uint16_t *>(&ram_code[1]) = 0x8f4f;
    put("overwritten: not stopped\n");
#else
    I2C_Start();
    uint64_t until = read_register(0x00) * uint64_t{board::kCpuHz / 100};
    uint32_t slow = read_register(0x01);
    Elapsed elapsed;
    using namespace board;
    while (!until || elapsed.cycles() < until) {
#if defined(FLOOD_lines)
        if (!slow) {
            // More edges than 100 ns ticks: the waveform's times run ahead
            // of the clock.
            for (int i = 0; i < 16; ++i) {
                reg(twowire::kClear) = twowire::kScl;
                reg(twowire::kSet) = twowire::kScl;
                reg(twowire::kClear) = twowire::kSda;
                reg(twowire::kSet) = twowire::kSda;
            }
            continue;
        }
        reg(twowire::kClear) = twowire::kScl;
        delay(slow);
        reg(twowire::kSet) = twowire::kScl;
        delay(slow);
        reg(twowire::kClear) = twowire::kSda;
        delay(slow);
        reg(twowire::kSet) = twowire::kSda;
        delay(slow);
#elif defined(FLOOD_puts)
        for (int i = 0; i < 100; ++i) {
            put("");
            delay(slow);
        }
        put("x");
#else
#error "FLOOD_CASE names no case"
#endif
    }
    put("\ndone\n");
#endif
    return 0;
}

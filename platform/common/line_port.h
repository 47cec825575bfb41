// The I2C master's port over two bus lines on memory-mapped registers,
// the half every board shares: each line is a bit, let go or driven low
// by the board's set_line, and both levels are read from one register.
// A board's port derives from LinePort<itself> and gives the rest:
//
//   kScl, kSda                  the lines' bits
//   kLevels                     the levels' register
//   static void set_line(bit, release)  a line let go (true) or driven low
//   static uint32 now()         the tick counter (kTicksPerUs a µs)
//   static void start_clock()   the counter started, before the master runs
#ifndef HUMITRACE_LINE_PORT_H
#define HUMITRACE_LINE_PORT_H

#include "component.h"
#include "platform/common/mmio.h"

template <class Lines>
struct LinePort {
    [[gnu::always_inline]] void scl(bool release) { Lines::set_line(Lines::kScl, release); }
    [[gnu::always_inline]] void sda(bool release) { Lines::set_line(Lines::kSda, release); }
    [[gnu::always_inline]] bool scl_high() { return mmio::reg(Lines::kLevels) & Lines::kScl; }
    [[gnu::always_inline]] bool sda_high() { return mmio::reg(Lines::kLevels) & Lines::kSda; }
    [[gnu::always_inline]] void wait_until(uint32 t)
    {
        while (static_cast<int32_t>(Lines::now() - t) < 0) {
        }
    }
};

#endif

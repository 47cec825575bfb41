// The start-up every board shares: the trap loops, the idle loop, the
// reset handler (the copy of data and RAM code, the zeroed bss, the
// constructors, main), the vector table, and the table of where each trap
// loop is. A board's startup.cpp defines, in an unnamed namespace, what is
// its own, then includes this header once:
//
//   void start_clock()             run once memory is ready, before any
//                                  constructor (empty where the clock is fixed)
//   constexpr unsigned kVectors    16 system vectors (the first is the stack
//                                  pointer) and the chip's interrupts
//   constexpr unsigned kI2cVector  the I2C block's interrupt's vector
#ifndef HUMITRACE_STARTUP_H
#define HUMITRACE_STARTUP_H

#include <array>
#include <cstdint>
#include <utility>

#include "platform/common/image_symbols.h"

int main(void);

namespace {

using Vector = void (*)(void);

// Every exception or interrupt that nothing expects stops in a loop of its
// own, so that the program counter alone tells which one it was. The
// vector number inside the asm keeps the compiler from folding them.
template <unsigned N>
[[noreturn]] void trap()
{
    for (;;)
        __asm volatile("" : : "i"(N));
}

// After the run: sleep until an interrupt, forever. The device must not
// spin at full power while it waits for the next reset.
[[noreturn]] __attribute__((noinline)) void idle_forever()
{
    for (;;)
        __asm volatile("wfi");
}

} // namespace

extern "C" [[noreturn]] void reset_handler(void)
{
    // Nothing may interrupt the start-up; main enables interrupts itself.
    __asm volatile("cpsid i" : : : "memory");

    const uint32_t *from = __data_load;
    for (uint32_t *to = __data_start; to < __data_end;)
        *to++ = *from++;
    from = __ramfunc_load;
    for (uint32_t *to = __ramfunc_start; to < __ramfunc_end;)
        *to++ = *from++;
#ifndef HUMITRACE_STARTUP_LEAVES_BSS // a test image's start-up fault
    for (uint32_t *p = __bss_start; p < __bss_end;)
        *p++ = 0;
#endif

    start_clock();

    for (auto *f = __preinit_array_start; f < __preinit_array_end; ++f)
        (*f)();
    for (auto *f = __init_array_start; f < __init_array_end; ++f)
        (*f)();

    // The result is of no use to anyone.
    main();
    idle_forever();
}

namespace {

struct VectorTable {
    void *stack_top;
    Vector handler[kVectors - 1];
};

template <unsigned N>
constexpr Vector entry()
{
    if constexpr (N == 1)
        return reset_handler;
    else if constexpr (N == kI2cVector)
        return i2c_block_irq_handler;
    else
        return trap<N>;
}

template <unsigned... N>
constexpr VectorTable make_table(std::integer_sequence<unsigned, N...>)
{
    return {__stack_top, {entry<N + 1>()...}};
}

// Placed at address 0 by the linker script. The Cortex-M0 has no vector
// table offset register: the table stays there.
__attribute__((section(".vectors"), used)) constinit const VectorTable vector_table =
    make_table(std::make_integer_sequence<unsigned, kVectors - 1>{});

// Where each trap loop is, for a tool that watches the program counter
// (the emulator names the vector a run ended in): one entry a vector that
// traps, in section .traps, which the linker script brackets with
// __traps_start and __traps_end. Nothing in the image reads it.
struct TrapEntry {
    Vector loop;
    uint32_t vector;
};

constexpr bool traps(unsigned n)
{
    return n != 1 && n != kI2cVector;
}

template <unsigned... N>
constexpr auto make_traps(std::integer_sequence<unsigned, N...>)
{
    constexpr unsigned count = ((traps(N + 1) ? 1u : 0u) + ...);
    std::array<TrapEntry, count> out{};
    unsigned i = 0;
    ((traps(N + 1) ? (out[i++] = {entry<N + 1>(), N + 1}, 0) : 0), ...);
    return out;
}

__attribute__((section(".traps"), used)) constinit const auto trap_table =
    make_traps(std::make_integer_sequence<unsigned, kVectors - 1>{});

} // namespace

#endif

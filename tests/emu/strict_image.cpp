// Test images for the Cortex-M0 model: each does one thing a real
// Cortex-M0 refuses (or measures one thing it times), selected by the
// STRICT_CASE it is built with. Each announces itself on the serial line
// first, so the test can tell the image ran up to the point in question;
// whatever it sends after the offending instruction means the model let
// it through.
#include <stdint.h>
#include <stdio.h>

#include "component.h"

namespace {

void put(const char *s)
{
    UART_UartPutString(reinterpret_cast<const char8 *>(s));
}

[[maybe_unused]] void put_number(const char *label, uint32_t v)
{
    char line[48];
    snprintf(line, sizeof line, "%s %lu\n", label, static_cast<unsigned long>(v));
    put(line);
}

volatile uint32_t *const kUartData = reinterpret_cast<volatile uint32_t *>(0x40004000);
volatile uint32_t *const kUartState = reinterpret_cast<volatile uint32_t *>(0x40004004);
volatile uint32_t *const kCsr = reinterpret_cast<volatile uint32_t *>(0xE000E010);
volatile uint32_t *const kRvr = reinterpret_cast<volatile uint32_t *>(0xE000E014);
volatile uint32_t *const kCvr = reinterpret_cast<volatile uint32_t *>(0xE000E018);

// A Thumb function placed at an address with bit 0 clear in its pointer.
extern "C" void even_target(void);
__asm(".text\n.balign 4\n.thumb_func\neven_target:\n  bx lr\n");

} // namespace

int main(void)
{
    UART_UartInit();
    UART_Start();
    put("case " STRICT_CASE "\n");
#if defined(STRICT_movw)
    __asm volatile(".inst.w 0xf04f0001" ::: "r0"); // mov.w r0, #1
#elif defined(STRICT_cbz)
    __asm volatile("movs r0, #1\n\t.inst.n 0xb100\n\tnop" ::: "r0", "cc"); // cbz r0, .+4
#elif defined(STRICT_it)
    __asm volatile(".inst.n 0xbf08\n\tmovs r0, r0" ::: "r0", "cc"); // it eq
#elif defined(STRICT_sdiv)
    __asm volatile(".inst.w 0xfb90f0f1" ::: "r0"); // sdiv r0, r0, r1
#elif defined(STRICT_unaligned)
    // Through asm: the compiler would split a known unaligned load.
    uint32_t address = 0x20000201, value;
    __asm volatile("ldr %0, [%1]" : "=l"(value) : "l"(address) : "memory");
#elif defined(STRICT_svc)
    __asm volatile("svc #3");
#elif defined(STRICT_bkpt)
    __asm volatile("bkpt #1");
#elif defined(STRICT_udf)
    __asm volatile("udf #5");
#elif defined(STRICT_unmapped_read)
    (void)*reinterpret_cast<volatile uint32_t *>(0x30000000);
#elif defined(STRICT_unmapped_jump)
    reinterpret_cast<void (*)(void)>(0x30000001)();
#elif defined(STRICT_even_bx)
    uintptr_t target = reinterpret_cast<uintptr_t>(&even_target) & ~uintptr_t{1};
    __asm volatile("blx %0" : : "r"(target) : "lr", "memory");
#elif defined(STRICT_trap)
    // What a real core does on a HardFault: the handler from the table.
    // The table sits at address 0; read its entry through a register so
    // that the compiler sees no null pointer.
    uintptr_t table = 0;
    __asm volatile("" : "+l"(table));
    reinterpret_cast<void (*const *)(void)>(table)[3]();
#elif defined(STRICT_uart_fifo)
    // Let the announcement drain (1.25 ms; it is 9 characters at most
    // behind, 0.8 ms).
    for (int i = 0; i < 5000; ++i)
        __asm volatile("nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop");
    // The transmitter takes one character into its shifter at once and
    // eight more into its FIFO; the state register says when it is full.
    for (int i = 0; i < 8; ++i)
        *kUartData = 'a' + i;
    uint32_t after8 = *kUartState & 1;
    *kUartData = 'i';
    uint32_t after9 = *kUartState & 1;
    while (*kUartState & 1) {
    }
    put_number("\nfull after 8:", after8);
    put_number("full after 9:", after9);
    // Seven wait now: the second of these finds the FIFO full.
    for (int i = 0; i < 2; ++i)
        *kUartData = 'A' + i;
#elif defined(STRICT_systick)
    // Cycle counts of known code, read from SysTick: an LDR (2) and ten
    // NOPs (10); then a loop of five SUBS (1 each), four taken BNE (3) and
    // one not taken (1), after a MOVS (1) and the LDR (2).
    *kRvr = 0xFFFFFF;
    *kCvr = 0;
    *kCsr = 5;
    uint32_t a, b, c;
    __asm volatile("ldr %0, [%3]\n\t"
                   "nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\t"
                   "ldr %1, [%3]\n\t"
                   // Divided syntax: MOV and SUB here are MOVS and SUBS.
                   "mov r3, #5\n"
                   "1:\tsub r3, #1\n\t"
                   "bne 1b\n\t"
                   "ldr %2, [%3]"
                   : "=&l"(a), "=&l"(b), "=&l"(c)
                   : "l"(kCvr)
                   : "r3", "cc", "memory");
    put_number("nops:", a - b);
    put_number("loop:", b - c);
    // COUNTFLAG: set once the counter has counted down to 0, cleared by
    // reading it.
    *kRvr = 99;
    *kCvr = 0;
    uint32_t before = *kCsr >> 16 & 1;
    for (int i = 0; i < 50; ++i)
        __asm volatile("nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop");
    uint32_t first = *kCsr >> 16 & 1;
    uint32_t second = *kCsr >> 16 & 1;
    put_number("countflag before:", before);
    put_number("countflag after:", first);
    put_number("countflag read again:", second);
    put_number("reload below 100:", *kCvr < 100);
#elif defined(STRICT_spin)
    // Never reaches the idle loop.
    for (;;)
        __asm volatile("");
#else
#error "STRICT_CASE names no case"
#endif
    put("not stopped\n");
    return 0;
}

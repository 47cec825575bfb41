// Test images for the Cortex-M0 model: each does one thing a real
// Cortex-M0 refuses (or measures one thing it times), selected by the
// STRICT_CASE it is built with. Each announces itself on the serial line
// first, so the test can tell the image ran up to the point in question;
// whatever it sends after the offending instruction means the model let
// it through.
#include <stdint.h>
#include <stdio.h>

#include "platform/include/component.h"
#include "tests/emu/image_put.h"

namespace {

volatile uint32_t *const kUartData = reinterpret_cast<volatile uint32_t *>(0x40004000);
volatile uint32_t *const kUartState = reinterpret_cast<volatile uint32_t *>(0x40004004);
volatile uint32_t *const kCsr = reinterpret_cast<volatile uint32_t *>(0xE000E010);
volatile uint32_t *const kRvr = reinterpret_cast<volatile uint32_t *>(0xE000E014);
volatile uint32_t *const kCvr = reinterpret_cast<volatile uint32_t *>(0xE000E018);

// A Thumb function placed at an address with bit 0 clear in its pointer.
extern "C" void even_target(void);
__asm(".text\n.balign 4\n.thumb_func\neven_target:\n  bx lr\n");

#if defined(STRICT_wfe_idle)
// An idle loop that sleeps at WFE, known by its name as the start-up's is.
// The SEV makes its first WFE go on, so it sleeps at the second.
[[noreturn]] __attribute__((noinline)) void wfe_idle_forever()
{
    __asm volatile("sev");
    for (;;)
        __asm volatile("wfe");
}
#endif

#if defined(STRICT_fetch)
// Code in RAM, copied there with the initialised data: LDR r0, [r1];
// four NOPs; LDR r2, [r1]; BX LR.
alignas(4) uint16_t ram_code[] = {0x6808, 0xbf00, 0xbf00, 0xbf00, 0xbf00, 0x680a, 0x4770};
const uint32_t flash_word = 0x12345678;
#endif

#if defined(STRICT_stack_overflow)
// A frame of 32 bytes a level, kept by the volatile array, and the call
// kept by the use of its result. The end at n == 0 comes only after the
// count wraps, far beyond any stack.
__attribute__((noinline)) uint32_t deeper(uint32_t n)
{
    if (n == 0)
        return 0;
    volatile uint32_t frame[6];
    frame[0] = n;
    return deeper(frame[0] + 1) + frame[0];
}
#endif

#if defined(STRICT_stack_full)
extern "C" uint32_t __stack_start[];
#endif

#if defined(STRICT_wait_inner_b)
// Two waits on SysTick's counter: a plain poll loop, and one with a B
// inside it over a halfword it never runs.
__attribute__((noinline)) void wait_plain(uint32_t t)
{
    uint32_t v;
    __asm volatile("1:\tldr %0, [%1]\n\tcmp %0, %2\n\tbhi 1b" : "=&l"(v) : "l"(kCvr), "l"(t) : "cc");
}
__attribute__((noinline)) void wait_jumping(uint32_t t)
{
    uint32_t v;
    __asm volatile("1:\tldr %0, [%1]\n\tcmp %0, %2\n\tb 2f\n\tnop\n2:\tbhi 1b" : "=&l"(v) : "l"(kCvr), "l"(t) : "cc");
}
#endif

#if defined(STRICT_mid_block_return)
// The test times this function's calls. It goes on at hop_back, in the
// caller, instead of returning: the return address its caller gave it is
// the instruction after that one, in the middle of a block.
__asm(".text\n.balign 4\n.global timed_hop\n.thumb_func\ntimed_hop:\n"
      "  movs r3, #7\n  ldr r2, =hop_back + 1\n  bx r2\n.ltorg\n");
#endif

#if defined(STRICT_counter_waits)
// A delay on the counter: every call waits at the same load, in laps of
// the same path.
[[gnu::noinline]] uint32_t delay_below(uint32_t cycles)
{
    uint32_t t = *kCvr - cycles, v;
    __asm volatile("1:\tldr %0, [%1]\n\tcmp %0, %2\n\tbhi 1b" : "=&l"(v) : "l"(kCvr), "l"(t) : "cc");
    return t - v;
}
#endif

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
#elif defined(STRICT_unaligned_device)
    // A word of the UART's state register read from 2 bytes in, which the
    // engine would read as two aligned words.
    uint32_t address = 0x40004006, value;
    __asm volatile("ldr %0, [%1]" : "=l"(value) : "l"(address) : "memory");
#elif defined(STRICT_add_pc_pc)
    __asm volatile(".inst.n 0x44ff"); // add pc, pc
#elif defined(STRICT_mrs_basepri)
    __asm volatile(".inst.w 0xf3ef8011" ::: "r0"); // mrs r0, basepri
#elif defined(STRICT_svc)
    __asm volatile("svc #3");
#elif defined(STRICT_bkpt)
    __asm volatile("bkpt #1");
#elif defined(STRICT_udf)
    __asm volatile("udf #5");
#elif defined(STRICT_udf_w)
    // The 32-bit encoding (0xF7Fx 0xAxxx), as bytes: not every assembler
    // takes udf.w for this core.
    __asm volatile(".inst.w 0xf7f1a234"); // udf.w #0x1234
#elif defined(STRICT_unmapped_read)
    (void)*reinterpret_cast<volatile uint32_t *>(0x30000000);
#elif defined(STRICT_unmapped_jump)
    reinterpret_cast<void (*)(void)>(0x30000001)();
#elif defined(STRICT_device_jump)
    // Into UART0's registers, as if they were code.
    reinterpret_cast<void (*)(void)>(0x40004001)();
#elif defined(STRICT_even_bx)
    uintptr_t target = reinterpret_cast<uintptr_t>(&even_target) & ~uintptr_t{1};
    __asm volatile("blx %0" : : "r"(target) : "lr", "memory");
#elif defined(STRICT_bx_sbz)
    // BX R0 with its should-be-zero bits [2:0] not zero, to a Thumb
    // address (bit 0 set): no change of state, an instruction no M0 runs.
    uintptr_t target = reinterpret_cast<uintptr_t>(&even_target) | 1;
    __asm volatile("mov r0, %0\n\t.inst.n 0x4701" : : "r"(target) : "r0", "lr", "memory");
#elif defined(STRICT_flash_store)
    // Flash is read-only to the core: a word stored at its first address.
    uint32_t address = 0, value = 0;
    __asm volatile("str %0, [%1]" : : "l"(value), "l"(address) : "memory");
#elif defined(STRICT_flash_store_end)
    // And a byte at its last (128 KB).
    uint32_t address = 0x1FFFF, value = 0;
    __asm volatile("strb %0, [%1]" : : "l"(value), "l"(address) : "memory");
#elif defined(STRICT_mid_block_return)
    // LR set by hand to hop_ret, the second instruction of straight-line
    // code that ends in a B; timed_hop comes back at hop_back, before it.
    __asm volatile("ldr r1, =hop_ret + 1\n\tmov lr, r1\n\tldr r2, =timed_hop\n\tbx r2\n"
                   "hop_back:\tmovs r0, #1\n"
                   "hop_ret:\tmovs r0, #2\n\tmovs r0, #3\n\tb 1f\n1:"
                   :
                   :
                   : "r0", "r1", "r2", "r3", "lr", "cc", "memory");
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
    // one not taken (1), after a MOVS (1) and the LDR (2). The first LDR
    // starts a word, so that the test knows which words each fetch.
    *kRvr = 0xFFFFFF;
    *kCvr = 0;
    *kCsr = 5;
    uint32_t a, b, c;
    __asm volatile(".balign 4\n\t"
                   "ldr %0, [%3]\n\t"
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
#elif defined(STRICT_fetch)
    // Flash fetched a word at a time, each sequence timed with SysTick from
    // an LDR at the start of a word to the LDR after it (its word Wn).
    *kRvr = 0xFFFFFF;
    *kCvr = 0;
    *kCsr = 5;
    uint32_t a, b;
    // LDR W0; DMB across W0 and W1; NOP W1; DMB W2; LDR W3.
    __asm volatile(".balign 4\n\tldr %0, [%2]\n\tdmb\n\tnop\n\tdmb\n\tldr %1, [%2]"
                   : "=&l"(a), "=&l"(b)
                   : "l"(kCvr)
                   : "memory");
    put_number("wide:", a - b);
    // LDR W0; NOP W0; B W1 to the NOP after it, in W1 too; LDR W2.
    __asm volatile(".balign 4\n\tldr %0, [%2]\n\tnop\n\tb 1f\n1:\tnop\n\tldr %1, [%2]"
                   : "=&l"(a), "=&l"(b)
                   : "l"(kCvr)
                   : "memory");
    put_number("branch:", a - b);
    // LDR W0; LDR of a word in flash W0; two NOPs W1; LDR W2.
    uint32_t loaded;
    __asm volatile(".balign 4\n\tldr %0, [%3]\n\tldr %2, [%4]\n\tnop\n\tnop\n\tldr %1, [%3]"
                   : "=&l"(a), "=&l"(b), "=&l"(loaded)
                   : "l"(kCvr), "l"(&flash_word)
                   : "memory");
    put_number("flash load:", a - b);
    put_number("loaded right:", loaded == 0x12345678);
    // The code in RAM, from its first LDR to its second.
    uintptr_t code = reinterpret_cast<uintptr_t>(ram_code) | 1;
    __asm volatile("mov r1, %2\n\tblx %3\n\tmov %0, r0\n\tmov %1, r2"
                   : "=&l"(a), "=&l"(b)
                   : "l"(kCvr), "l"(code)
                   : "r0", "r1", "r2", "r3", "lr", "memory");
    put_number("ram:", a - b);
#elif defined(STRICT_wfe)
    // SEV sets the event register; the WFE after it clears it and goes on;
    // YIELD goes on. Timed from an LDR at the start of a word: LDR and SEV
    // W0, WFE and YIELD W1, LDR W2. Then a WFE with no event sleeps, here
    // outside the idle loop.
    *kRvr = 0xFFFFFF;
    *kCvr = 0;
    *kCsr = 5;
    uint32_t a, b;
    __asm volatile(".balign 4\n\tldr %0, [%2]\n\tsev\n\twfe\n\tyield\n\tldr %1, [%2]"
                   : "=&l"(a), "=&l"(b)
                   : "l"(kCvr)
                   : "memory");
    put_number("sev wfe yield:", a - b);
    __asm volatile("wfe");
#elif defined(STRICT_wfe_idle)
    wfe_idle_forever();
#elif defined(STRICT_sp_low_bits)
    // SP written with bit 1 set, by MOV, MSR and ADD: the core ignores bits
    // [1:0], so SP is 8 below where it was, not 6, and the PUSH after it
    // stores 12 below, aligned.
    uint32_t mov_drop, msr_drop, add_drop;
    __asm volatile(".syntax unified\n\t"
                   "mov r3, sp\n\t"
                   "subs r2, r3, #6\n\t"
                   "mov sp, r2\n\t"
                   "push {r3}\n\t"
                   "mov r2, sp\n\t"
                   "subs %0, r3, r2\n\t"
                   "mov sp, r3\n\t"
                   "subs r2, r3, #6\n\t"
                   "msr msp, r2\n\t"
                   "push {r3}\n\t"
                   "mov r2, sp\n\t"
                   "subs %1, r3, r2\n\t"
                   "mov sp, r3\n\t"
                   "movs r2, #6\n\t"
                   "rsbs r2, r2, #0\n\t"
                   "add sp, r2\n\t"
                   "push {r3}\n\t"
                   "mov r2, sp\n\t"
                   "subs %2, r3, r2\n\t"
                   "mov sp, r3"
                   : "=&l"(mov_drop), "=&l"(msr_drop), "=&l"(add_drop)
                   :
                   : "r2", "r3", "cc", "memory");
    put_number("mov sp:", mov_drop);
    put_number("msr msp:", msr_drop);
    put_number("add sp:", add_drop);
#elif defined(STRICT_stack_full)
    // SP down to the stack's lowest word and back: a stack full to its
    // last word, which has not left its region.
    __asm volatile("mov r1, sp\n\tmov sp, %0\n\tmov sp, r1" : : "l"(__stack_start) : "r1", "memory");
#elif defined(STRICT_wait_inner_b)
    // Each wait 3000 counts of the core's clock.
    *kRvr = 0xFFFFFF;
    *kCvr = 0;
    *kCsr = 5;
    wait_plain(*kCvr - 3000);
    wait_jumping(*kCvr - 3000);
#elif defined(STRICT_stack_overflow)
    // Recursion without end: each level pushes a frame, until SP leaves the
    // stack's region for the .bss and heap below it.
    put_number("depth", deeper(1));
#elif defined(STRICT_counter_waits)
    // Waits on SysTick's counter in shapes no compiler made, each ending
    // at the first read past its deadline: how far past is the cycle that
    // read fell on. (Divided syntax: MOV, ADD, SUB, CMP, MVN and LSL with
    // low registers set the flags.)
    *kRvr = 0xFFFFFF;
    *kCvr = 0;
    *kCsr = 5;
    uint32_t v, d, n;
    // Down to a value, BHI back.
    uint32_t t = *kCvr - 3000;
    __asm volatile("1:\tldr %0, [%1]\n\tcmp %0, %2\n\tbhi 1b" : "=&l"(v) : "l"(kCvr), "l"(t) : "cc");
    put_number("below:", t - v);
    // Up to a deadline on the inverted counter, the test in the middle and
    // a B back.
    t = (~*kCvr << 8) + 2500 * 256;
    __asm volatile("1:\tldr %0, [%1]\n\tmvn %0, %0\n\tlsl %0, %0, #8\n\tsub %0, %0, %2\n\tbpl 2f\n\tb 1b\n2:"
                   : "=&l"(v)
                   : "l"(kCvr), "l"(t)
                   : "cc");
    put_number("past:", v >> 8);
    // The deadline read from RAM at each lap, through a high register.
    volatile uint32_t deadline = *kCvr - 2000;
    __asm volatile("1:\tldr %0, [%2]\n\tldr %1, [%3]\n\tmov r8, %1\n\tmov %1, r8\n\tcmp %0, %1\n\tbhi 1b"
                   : "=&l"(v), "=&l"(d)
                   : "l"(kCvr), "l"(&deadline)
                   : "r8", "cc");
    put_number("from RAM:", d - v);
    // Laps counted in a register the exit reads: each lap differs.
    t = *kCvr - 1500;
    __asm volatile("mov %1, #0\n1:\tadd %1, #1\n\tldr %0, [%2]\n\tcmp %0, %3\n\tbhi 1b"
                   : "=&l"(v), "=&l"(n)
                   : "l"(kCvr), "l"(t)
                   : "cc");
    put_number("counted laps:", n);
    put_number("counted:", t - v);
    // A lap that stores what it read.
    volatile uint32_t seen = 0;
    t = *kCvr - 1000;
    __asm volatile("1:\tldr %0, [%1]\n\tstr %0, [%2]\n\tcmp %0, %3\n\tbhi 1b"
                   : "=&l"(v)
                   : "l"(kCvr), "l"(&seen), "l"(t)
                   : "cc", "memory");
    put_number("stored:", t - seen);
    // The delay twice back to back, nothing but its own reads between:
    // the second measures its laps anew.
    uint32_t first = delay_below(1200);
    uint32_t second = delay_below(1200);
    put_number("delay:", first);
    put_number("delay again:", second);
#elif defined(STRICT_stale_ram)
    // Functions copied to RAM at power-on and run, then after a reset
    // others of the same size copied to the same places and called (a
    // word that neither start-up nor the stack touches tells the boots
    // apart). Each second one returns 2, where code kept from the first
    // boot would return 1 or leave its WFE asleep:
    //   1: the exact core's code (a SEV, which a block core leaves to it);
    //   2: a block the block core ran, then code it must leave to the
    //      exact core, whose SEV lets the WFE after it go on;
    //   3: the block core's code.
    static const uint16_t kFirst[3][3] = {
        {0xbf40, 0x2001, 0x4770}, // SEV; MOVS r0, #1; BX LR
        {0x2001, 0x2101, 0x4770}, // MOVS r0, #1; MOVS r1, #1; BX LR
        {0x2001, 0x4770, 0xbf00}, // MOVS r0, #1; BX LR; NOP
    };
    static const uint16_t kSecond[3][3] = {
        {0xbf40, 0x2002, 0x4770}, // SEV; MOVS r0, #2; BX LR
        {0xbf40, 0x2002, 0x4770}, // SEV; MOVS r0, #2; BX LR
        {0x2002, 0x4770, 0xbf00}, // MOVS r0, #2; BX LR; NOP
    };
    volatile uint32_t *const boots = reinterpret_cast<volatile uint32_t *>(0x200037FC);
    const bool again = *boots == 0xB007B007u;
    *boots = 0xB007B007u;
    uint32_t ran[3];
    for (int f = 0; f < 3; ++f) {
        volatile uint16_t *code = reinterpret_cast<volatile uint16_t *>(0x200037C0 + 16 * f);
        for (int i = 0; i < 3; ++i)
            code[i] = (again ? kSecond : kFirst)[f][i];
        __asm volatile("" ::: "memory");
        ran[f] = reinterpret_cast<uint32_t (*)()>(reinterpret_cast<uintptr_t>(code) | 1)();
        // The event the first one's SEV set is taken; the second's must
        // be there for the WFE after it.
        if (f == 0 || (f == 1 && again))
            __asm volatile("wfe");
    }
    char line[48];
    snprintf(line, sizeof line, "%s %lu %lu %lu\n", again ? "after the reset:" : "at power-on:",
             static_cast<unsigned long>(ran[0]), static_cast<unsigned long>(ran[1]),
             static_cast<unsigned long>(ran[2]));
    put(line);
    for (uint32_t r : ran)
        if (r != (again ? 2u : 1u))
            __builtin_trap();
#elif defined(STRICT_poll_base)
    // A poll loop on the UART's state whose load writes its own base
    // register: the first lap finds the FIFO full (1), the second loads
    // from 1 + 4, an unaligned word that the core refuses at once.
    while (!(*kUartState & 1))
        *kUartData = '.';
    register uint32_t base asm("r1") = 0x40004000;
    __asm volatile("movs r2, #1\n\t.balign 4\n1:\tldr r1, [r1, #4]\n\ttst r1, r2\n\tbne 1b"
                   : "+l"(base)
                   :
                   : "r2", "cc", "memory");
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

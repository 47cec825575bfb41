// What the start-up, the system calls and the board backend share: the
// symbols of the linker script and the one interrupt handler that is not
// a trap.
#ifndef HUMITRACE_IMAGE_SYMBOLS_H
#define HUMITRACE_IMAGE_SYMBOLS_H

#include <stdint.h>

extern "C" {

// From the linker script.
extern uint32_t __data_load[], __data_start[], __data_end[];
// Code that runs from RAM, copied like the data.
extern uint32_t __ramfunc_load[], __ramfunc_start[], __ramfunc_end[];
extern uint32_t __bss_start[], __bss_end[];
extern char __heap_start[], __heap_end[];
extern uint32_t __stack_start[], __stack_top[];
extern void (*__preinit_array_start[])(void), (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void), (*__init_array_end[])(void);

// The I2C block's interrupt.
void i2c_block_irq_handler(void);

} // extern "C"

#endif

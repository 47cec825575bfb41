/*
 * Memory of the target microcontroller: 128 KB of flash, 16 KB of RAM.
 * RAM from the bottom: initialised data, zeroed data and the heap; the
 * stack at the top, in a region of its own so that the memory report
 * shows it apart. The link fails if any of it does not fit.
 */
STACK_SIZE = 2048;
/* The C library's %f conversion allocates while it formats; see the
   README for how this figure was measured. */
HEAP_SIZE = 1024;

/* The code that runs from RAM has pages of its own, from a 4 KB
   boundary, away from the data and the stack: a core model can then
   watch the data without watching the code. */
MEMORY
{
    FLASH    (rx)  : ORIGIN = 0x00000000, LENGTH = 128K
    RAM      (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
    RAM_CODE (rwx) : ORIGIN = 0x20000000 + 8K, LENGTH = 6K
    STACK    (rw)  : ORIGIN = 0x20000000 + 16K - 2K, LENGTH = 2K
}

ENTRY(reset_handler)

SECTIONS
{
    .vectors ORIGIN(FLASH) :
    {
        KEEP(*(.vectors))
    } > FLASH

    /* Code that runs from RAM: the I2C master (the member functions of
       the I2cMaster template, one section each), whose bit timing and
       watch on another master's clock must not slow down with the flash's
       wait states. Start-up copies it before anything calls it. Listed
       before .text, so that these sections land here and not there. */
    .ramfunc : ALIGN(4)
    {
        __ramfunc_start = .;
        *(.ramfunc .ramfunc.*)
        *(.text._ZN9I2cMaster*)
        . = ALIGN(4);
        __ramfunc_end = .;
    } > RAM_CODE AT > FLASH
    __ramfunc_load = LOADADDR(.ramfunc);

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        /* The trap loops and their vectors, for tools (startup.cpp). */
        . = ALIGN(4);
        __traps_start = .;
        KEEP(*(.traps))
        __traps_end = .;
        *(.ARM.extab* .gnu.linkonce.armextab.*)
        . = ALIGN(4);
    } > FLASH

    /* Unwind tables of library code; nothing here throws. */
    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    .preinit_array :
    {
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } > FLASH

    .init_array :
    {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        . = ALIGN(4);
    } > FLASH

    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    /* The allocator hands out 8-byte aligned blocks. */
    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start = .;
        . += HEAP_SIZE;
        __heap_end = .;
    } > RAM

    .stack (NOLOAD) :
    {
        __stack_start = .;
        . += STACK_SIZE;
        __stack_top = .;
    } > STACK

    ASSERT(__stack_top == ORIGIN(STACK) + LENGTH(STACK), "the stack must end at the top of RAM")
}

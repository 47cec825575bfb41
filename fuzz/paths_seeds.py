#!/usr/bin/env python3
"""Writes fuzz_paths' own seeds into fuzz/corpus/paths: each a header
(fuzz/machine_image.h) and Thumb code assembled here with the arm
toolchain. The code runs from the start of flash's code, no prelude, no
symbols (so any WFI is the idle loop), UART0 set up by itself.

    fuzz/paths_seeds.py [CORPUS_DIR]
"""
import os
import subprocess
import sys
import tempfile

# UART0 at 0x40004000: divisor 420 at +0x10, enabled at +0x08, data at +0,
# full in bit 0 of +4. SysTick at 0xE000E010: CSR, RVR +4, CVR +8.
UART_ON = """
    ldr r4, =0x40004000
    ldr r0, =420
    str r0, [r4, #0x10]
    movs r0, #1
    str r0, [r4, #0x08]
"""

SEEDS = {
    # Function A copied into RAM and run (its SEV leaves it to the exact
    # core), then after a reset function B copied to the same place and
    # called: B must run ('2' sent, then idle), not A again ('1', UDF).
    "stale-ram-after-reset": (dict(resets=[64]), UART_ON + """
    ldr r7, =0x20000000
    ldr r0, =0xB007B007
    ldr r1, [r7, #0x40]
    str r0, [r7, #0x40]
    adr r2, first
    cmp r0, r1
    bne 1f
    adr r2, second
1:  movs r3, #0x80
    adds r3, r3, r7
    ldrh r0, [r2, #0]
    strh r0, [r3, #0]
    ldrh r0, [r2, #2]
    strh r0, [r3, #2]
    ldrh r0, [r2, #4]
    strh r0, [r3, #4]
    adds r3, #1
    blx r3
    mov r5, r0
    adds r0, #0x30
    str r0, [r4]
    ldr r0, =0xB007B007
    cmp r0, r1
    bne 2f
    cmp r5, #2
    beq 2f
    udf #1
2:  wfi
    .balign 4
first:  sev
    movs r0, #1
    bx lr
    .balign 4
second: sev
    movs r0, #2
    bx lr
"""),
    # The UART's FIFO filled, then poll loops on its state: the usual one,
    # one whose mask is the base (no bit of the state), and one whose load
    # writes its own base (its second lap reads 0x00000005 and faults).
    "poll-load-into-base": (dict(), UART_ON + """
    movs r0, #0x2e
1:  ldr r1, [r4, #4]
    cmp r1, #0
    bne 2f
    str r0, [r4]
    b 1b
2:  movs r3, #1
    mov r1, r4
    .balign 4
3:  ldr r2, [r1, #4]
    tst r2, r3
    bne 3b
4:  ldr r1, [r4, #4]
    cmp r1, #0
    bne 5f
    str r0, [r4]
    b 4b
5:  mov r1, r4
    .balign 4
6:  ldr r2, [r1, #4]
    tst r2, r1
    bne 6b
7:  ldr r1, [r4, #4]
    cmp r1, #0
    bne 8f
    str r0, [r4]
    b 7b
8:  mov r1, r4
    movs r2, #1
    .balign 4
9:  ldr r1, [r1, #4]
    tst r1, r2
    bne 9b
    wfi
"""),
    # A wait on SysTick's counter between flash loads that wait (two
    # states), with resets placed to the cycle across its blocks.
    "systick-wait-states-resets": (dict(ws=2, resets=[20, 21, 40], fine=[0, 1, 3]), UART_ON + """
    ldr r6, =0xE000E010
    ldr r0, =0xFFFFFF
    str r0, [r6, #4]
    movs r0, #5
    str r0, [r6, #0]
    ldr r7, =0x20000000
1:  ldr r1, [r6, #8]
    ldr r2, =4000
    subs r3, r1, r2
2:  ldr r0, [r6, #8]
    ldr r5, literal
    cmp r0, r3
    bhi 2b
    str r5, [r7, #4]
    adds r0, #0x41
    movs r2, #0x7f
    ands r0, r2
    ldr r1, [r4, #4]
    cmp r1, #0
    bne 1b
    str r0, [r4]
    b 1b
    .balign 4
literal: .word 0x12345678
"""),
}


def header(ws=0, resets=(), fine=(), limit=0xFF):
    h = bytearray(32)
    h[1] = 0x20 if fine else 0
    h[2] = ws
    h[3] = limit
    h[4] = len(resets)
    for i, t in enumerate(resets):
        h[5 + i] = t
    for i, c in enumerate(fine):
        h[11 + i] = c
    h[8] = 0xFF  # no fault party
    h[9], h[10] = 0xED, 0x5E
    return bytes(h)


def assemble(source):
    with tempfile.TemporaryDirectory() as d:
        s, o, b = (os.path.join(d, n) for n in ("seed.s", "seed.o", "seed.bin"))
        with open(s, "w") as f:
            f.write("    .syntax unified\n    .cpu cortex-m0\n    .thumb\n" + source + "\n    .ltorg\n")
        subprocess.run(["arm-none-eabi-as", "-o", o, s], check=True)
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", o, b], check=True)
        with open(b, "rb") as f:
            return f.read()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "paths")
    os.makedirs(out, exist_ok=True)
    for name, (h, source) in SEEDS.items():
        code = assemble(source)
        with open(os.path.join(out, name), "wb") as f:
            f.write(header(**h) + code)
        # The same a cycle later each way, and with wait states.
        if "resets" in h:
            for shift in (1, 2):
                g = dict(h, fine=[c + shift for c in h.get("fine", [0] * len(h["resets"]))])
                with open(os.path.join(out, f"{name}-{shift}"), "wb") as f:
                    f.write(header(**g) + code)
        g = dict(h, ws=1 if h.get("ws", 0) != 1 else 3)
        with open(os.path.join(out, f"{name}-ws{g['ws']}"), "wb") as f:
            f.write(header(**g) + code)


if __name__ == "__main__":
    main()

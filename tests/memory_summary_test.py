#!/usr/bin/env python3
"""platform/boards/emulated/memory_summary.py on the arm preset's two images: each against its board's memory
(--flash, --ram), and refused against the other's, so that an image linked for the wrong board cannot
pass for the right one's."""

import argparse
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--script", required=True)
    ap.add_argument("--arm", required=True, help="the arm preset's build folder")
    args = ap.parse_args()
    emulated = os.path.join(args.arm, "humitrace.elf")
    microbit = os.path.join(args.arm, "humitrace-microbit.elf")
    # (image, options, exit status, what the output must hold)
    cases = [
        (emulated, ["--flash", "128K", "--ram", "16K"], 0, "B of 128 KB"),
        (microbit, ["--flash", "256K", "--ram", "16K"], 0, "B of 256 KB"),
        (microbit, [], 0, "B of 256 KB"),
        (emulated, ["--flash", "256K"], 2, "flash is 131,072 B in its memory configuration, the board has 262,144 B"),
        (microbit, ["--flash", "128K", "--ram", "16K"], 2, "flash is 262,144 B"),
        (microbit, ["--ram", "8K"], 2, "RAM is 16,384 B in its memory configuration, the board has 8,192 B"),
        (microbit, ["--ram", "16384"], 0, "B of  16 KB"),
        (microbit, ["--flash", "256KB"], 2, "'256KB' is not a size"),
    ]
    failures = 0
    for elf, options, code, words in cases:
        r = subprocess.run([sys.executable, args.script, elf, *options], capture_output=True, text=True, timeout=60)
        out = r.stdout + r.stderr
        shown = f"{os.path.basename(elf)} {' '.join(options)}"
        if r.returncode != code or words not in out or (code != 0 and r.stdout):
            failures += 1
            print(f"FAIL: {shown}: exit {r.returncode} (expected {code}, {words!r}, no partial output):\n{out}")
        else:
            print(f"ok: {shown}: exit {code}")
    print("PASS" if not failures else f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

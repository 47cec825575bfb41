#!/usr/bin/env python3
"""The memory an image takes: flash and RAM used against the target's, in one table.

Flash holds the vector table, the code and constants, and the initial
values of the data, which start-up copies to RAM. RAM holds the data, the
zeroed data (bss), the heap and the stack; the last two are reserved
whole. The sizes come from the image's section headers, the target's
memory from the linker map beside it (FILE.map), which also gives the
share of the flash that formatted printing takes (see flash_share.py).

  memory_summary.py build/arm/humitrace.elf [--flash 128K --ram 16K]

With --flash and --ram, the board's memory: the summary is refused unless
the map's regions add up to it, so that an image linked for another board
cannot pass for this one's.
"""

import argparse
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flash_share  # noqa: E402

RAM_START = 0x20000000
SHF_ALLOC = 0x2
SHT_NOBITS = 8


class Bad(Exception):
    pass


def sections(path):
    """(name, address, size, occupies file) of each allocated section of a 32-bit little-endian ELF."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise Bad(f"{path}: not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]

    def name(offset):
        end = data.index(b"\0", names_at + offset)
        return data[names_at + offset:end].decode()

    return [(name(h[0]), h[3], h[5], h[1] != SHT_NOBITS)
            for h in headers if h[2] & SHF_ALLOC and h[5] > 0]


def regions(map_text):
    """Name -> (origin, length) from the map's memory configuration."""
    block = map_text[map_text.index("Memory Configuration"):map_text.index("Linker script and memory map")]
    return {m.group(1): (int(m.group(2), 16), int(m.group(3), 16))
            for m in re.finditer(r"^(\w+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", block, re.M)}


def n(value):
    return f"{value:,}"


def size_arg(text):
    """A size as the linker script writes it: bytes, or K or M of them."""
    m = re.fullmatch(r"(\d+)([KM]?)", text)
    if not m:
        raise argparse.ArgumentTypeError(f"{text!r} is not a size such as 256K, 16K or 4096")
    return int(m.group(1)) * {"": 1, "K": 1024, "M": 1024 * 1024}[m.group(2)]


def summary(elf, map_path, flash_expected=None, ram_expected=None):
    parts = sections(elf)
    with open(map_path) as f:
        map_text = f.read()
    try:
        mem = regions(map_text)
        sizes, edges = flash_share.parse(map_path)
    except ValueError:
        raise Bad(f"{map_path}: not a linker map with its memory configuration and cross references")
    ram_regions = [r for r, (origin, _) in mem.items() if origin >= RAM_START]
    if "FLASH" not in mem or not ram_regions:
        raise Bad(f"{map_path}: no FLASH and RAM regions in its memory configuration")

    size_of = {}
    for name, addr, size, _ in parts:
        size_of[name] = size_of.get(name, 0) + size
    in_flash = [(name, size) for name, addr, size, _ in parts if addr < RAM_START]
    in_ram = [(name, size, loaded) for name, addr, size, loaded in parts if addr >= RAM_START]
    vectors = size_of.get(".vectors", 0)
    code = sum(size for name, size in in_flash) - vectors
    # Code that runs from RAM is loaded from flash like the data.
    ram_code = size_of.get(".ramfunc", 0)
    initial = sum(size for _, size, loaded in in_ram if loaded) - ram_code
    flash = vectors + code + ram_code + initial
    ram = sum(size for _, size, _ in in_ram)
    flash_total = mem["FLASH"][1]
    ram_total = sum(mem[r][1] for r in ram_regions)
    for what, total, expected in (("flash", flash_total, flash_expected), ("RAM", ram_total, ram_expected)):
        if expected is not None and total != expected:
            raise Bad(f"{map_path}: {what} is {n(total)} B in its memory configuration, the board has {n(expected)} B")
    data = initial
    heap, stack = size_of.get(".heap", 0), size_of.get(".stack", 0)
    bss = ram - ram_code - data - heap - stack
    printing = sum(flash_share.formatting_modules(sizes, edges).values())

    def kb(total):
        return f"{total // 1024} KB" if total % 1024 == 0 else f"{n(total)} B"

    used = len(n(max(flash, ram)))
    of = max(len(kb(flash_total)), len(kb(ram_total)))
    lines = [
        f"{os.path.basename(elf)}: memory",
        f"  flash {n(flash) + ' B':>{used + 2}} of {kb(flash_total):>{of}} ({100.0 * flash / flash_total:4.1f} %):"
        f" vectors {n(vectors)}, code and constants {n(code)}, RAM code {n(ram_code)}, initial data {n(initial)}",
        f"  RAM   {n(ram) + ' B':>{used + 2}} of {kb(ram_total):>{of}} ({100.0 * ram / ram_total:4.1f} %):"
        f" code {n(ram_code)}, data {n(data)}, bss {n(bss)}, heap {n(heap)}, stack {n(stack)}",
        f"  formatted printing takes {n(printing)} B of the flash used, {100.0 * printing / flash:.1f} %",
    ]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog="The map must come from ld with -Map and --cref.")
    ap.add_argument("elf", help="the image, e.g. build/arm/humitrace.elf; its map is beside it")
    ap.add_argument("--map", help="the linker map (default: the image's name with .map)")
    ap.add_argument("--flash", type=size_arg, help="the board's flash, e.g. 256K: refused unless the map's is that")
    ap.add_argument("--ram", type=size_arg, help="the board's RAM, e.g. 16K: refused unless the map's adds up to that")
    args = ap.parse_args()
    map_path = args.map or os.path.splitext(args.elf)[0] + ".map"
    try:
        print(summary(args.elf, map_path, args.flash, args.ram))
    except OSError as e:
        print(f"memory_summary.py: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    except Bad as e:
        print(f"memory_summary.py: {e}", file=sys.stderr)
        return 2
    except (struct.error, IndexError, ValueError):
        print(f"memory_summary.py: {args.elf}: a truncated or damaged ELF file", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

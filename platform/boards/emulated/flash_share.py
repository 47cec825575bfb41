#!/usr/bin/env python3
"""How much of an image's flash each linked module takes, and how much of it is formatted printing.

Reads the linker map (with its cross-reference table, ld --cref). A module
belongs to formatted printing if nothing but the formatting needs it:
starting from our own object files and following the references between
modules, it is not reached unless one goes through `snprintf` (or
`_printf_float`, which newlib-nano links only on request). The system
calls module counts with it, since it serves only the C library's
allocator.

  flash_share.py [--list] humitrace.map
"""

import argparse
import os
import re
import sys
from collections import defaultdict

FLASH_SECTIONS = re.compile(r"\.(vectors|text|rodata|data|ARM\.ex|init_array|preinit_array)")
FORMATTING_ENTRIES = {"snprintf", "_printf_float"}
ONLY_FOR_FORMATTING = ("syscalls.cpp.obj",)


def own(module):
    return not module.startswith("/usr/")


def short(module):
    return re.sub(r".*/", "", module)


def parse(path):
    text = open(path).read()
    memory_map = text[text.index("Linker script and memory map"):text.index("Cross Reference Table")]
    sizes = defaultdict(int)
    for section, size, module in re.findall(
            r"^ (\.\S+)\s*\n?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)$", memory_map, re.M):
        if FLASH_SECTIONS.match(section):
            sizes[module] += int(size, 16)

    edges = defaultdict(set)  # module -> {(symbol, module that defines it)}
    symbol = definer = None
    for line in text[text.index("Cross Reference Table"):].splitlines()[3:]:
        if not line.strip():
            continue
        if not line[0].isspace():
            parts = line.split(None, 1)
            symbol, definer = parts[0], (parts[1].strip() if len(parts) > 1 else None)
        elif definer is None:
            definer = line.strip()
        else:
            edges[line.strip()].add((symbol, definer))
    return sizes, edges


def formatting_modules(sizes, edges):
    """The modules only formatted printing needs, with their flash bytes."""
    roots = [m for m in sizes if own(m) and not m.endswith(ONLY_FOR_FORMATTING)]
    needed, todo = set(roots), list(roots)
    while todo:
        for symbol, target in edges[todo.pop()]:
            if symbol not in FORMATTING_ENTRIES and target not in needed:
                needed.add(target)
                todo.append(target)
    return {m: s for m, s in sizes.items() if m not in needed}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog="The map must come from ld with -Map and --cref.")
    ap.add_argument("map", help="the linker map, e.g. build/arm/humitrace.map")
    ap.add_argument("--list", action="store_true", help="also list every module's flash bytes")
    args = ap.parse_args()
    try:
        sizes, edges = parse(args.map)
    except OSError as e:
        print(f"flash_share.py: {args.map}: {e.strerror}", file=sys.stderr)
        return 2
    except ValueError:
        print(f"flash_share.py: {args.map}: not a linker map with a cross-reference table "
              "(link with -Map and --cref)", file=sys.stderr)
        return 2
    total = sum(sizes.values())
    formatting = formatting_modules(sizes, edges)
    share = sum(formatting.values())
    if args.list:
        for m, s in sorted(sizes.items(), key=lambda e: -e[1]):
            print(f"  {s:6d}  {'printf' if m in formatting else '      '}  {short(m)}")
    print(f"flash in modules: {total} bytes; formatted printing: {share} bytes "
          f"({100.0 * share / total:.1f} %) in {len(formatting)} modules")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # A reader that stops early (`| head`) is not an error; keep the
        # interpreter from reporting the closed pipe again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(0)

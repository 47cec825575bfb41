#!/usr/bin/env python3
"""The emulator's layering: emu/ runs the image against the simulation
models, so its sources include only emu/ and sim/ headers (and system
ones), and the board's register layout, the one copy the port and the
models share ("board/regs.h", in platform/board/). A quoted include that
resolves to platform/host, app/ or the rest of the port would tie every
emulator user to the host-built firmware."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
allowed = [root / "emu", root / "sim"]
# The one header of platform/ emu/ may include, as it names it.
shared = {"board/regs.h": root / "platform" / "board" / "regs.h"}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
problems = []
for source in sorted((root / "emu").rglob("*")):
    if source.suffix not in (".h", ".cpp"):
        continue
    for lineno, line in enumerate(source.read_text().splitlines(), 1):
        m = include.match(line)
        if not m:
            continue
        name = m.group(1)
        candidates = [source.parent / name] + [d / name for d in allowed]
        found = next((c for c in candidates if c.exists()), None)
        if found is None and name in shared and shared[name].exists():
            continue
        where = f"{source.relative_to(root)}:{lineno}"
        if found is None:
            problems.append(f'{where}: "{name}" is not an emu/ or sim/ header, nor the board\'s registers')
print("\n".join(problems) if problems else f"emu/ includes only emu/ and sim/ headers and the board's registers")
sys.exit(1 if problems else 0)

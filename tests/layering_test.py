#!/usr/bin/env python3
"""The tree's layering: every module's sources include, besides their own
module's headers and system ones, only the modules its arrows below name.
A quoted include is looked up beside the file, then by name across the
tree (the build's include folders are flat); one that resolves nowhere is
reported too, unless the build generates it.

  layering_test.py ROOT           checks the tree at ROOT
  layering_test.py ROOT --planted checks that an include against the arrows,
                                  planted in a copy of the tree, fails it
"""
import pathlib
import re
import shutil
import sys
import tempfile

# The allowed arrows, the one place they are written: module -> the modules
# it may include. A module is a folder (or one file of its own); the longest
# one that holds a file is its module.
ARROWS = {
    "platform/include": [],  # the component API the firmware is written against
    "platform/common": ["platform/include"],  # the I2C master over a port
    "app": ["platform/include"],  # the firmware: the component API only
    # The board's addresses and register offsets: the one copy the port and
    # the emulator's models both include.
    "platform/board/regs.h": [],
    "platform/board": ["platform/include", "platform/common", "platform/board/regs.h"],  # the board's backend
    # The micro:bit's registers, and its backend: the emulated board's
    # linker symbols and system calls besides its own start-up and port.
    "platform/boards/microbit/regs.h": [],
    "platform/boards/microbit": ["platform/include", "platform/common", "platform/board",
                                 "platform/boards/microbit/regs.h"],
    "sim": [],  # the models: bus, sensor, UART, faults, monitor
    # The component calls as a run's record, in the models' virtual time.
    "platform/calls": ["platform/include", "sim"],
    # The host backend of the component API, on the models.
    "platform/host": ["platform/include", "platform/common", "platform/calls", "sim"],
    # The emulator runs the image against the models: nothing of the host
    # backend or the application; each board's register layout.
    "emu": ["sim", "platform/calls", "platform/board/regs.h", "platform/boards/microbit/regs.h"],
    "tools": ["app", "platform/include", "sim", "platform/calls", "platform/host", "emu"],
    "fuzz": ["app", "sim", "platform/calls", "platform/board/regs.h", "emu", "tools"],
    "tests": ["app", "platform/include", "platform/common", "platform/board", "platform/board/regs.h",
              "platform/calls", "platform/host",
              "sim", "emu", "tools", "fuzz"],
    # bench/ shares tests/support/ until shared test support has a folder of
    # its own.
    "bench": ["app", "sim", "platform/calls", "platform/host", "emu", "tools", "tests"],
}
# Headers the build writes (build/<preset>/generated).
GENERATED = {"build_identity_generated.h"}
SOURCES = (".h", ".hpp", ".c", ".cpp")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(root, path):
    rel = path.relative_to(root).as_posix()
    for m in sorted(ARROWS, key=len, reverse=True):
        if rel == m or rel.startswith(m + "/"):
            return m
    return None


def problems_in(root):
    root = root.resolve()
    files = [p for m in ARROWS for p in sorted((root / m).rglob("*")) if p.suffix in SOURCES]
    # Every source folder is some module's: a new one needs its arrows.
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).parts
        if p.suffix in SOURCES and rel[0] not in ("build", ".git") and module_of(root, p) is None:
            yield f"{p.relative_to(root)}: in no module of the layering test's arrows"
    for source in files:
        own = module_of(root, source)
        allowed = set(ARROWS[own]) | {own}
        for lineno, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            name = m.group(1)
            where = f"{source.relative_to(root)}:{lineno}"
            beside = source.parent / name
            found = [beside] if beside.exists() else [f for f in files if f.as_posix().endswith("/" + name)]
            if not found:
                if pathlib.PurePath(name).name not in GENERATED:
                    yield f'{where}: "{name}" is no header of this tree'
                continue
            modules = {module_of(root, f) for f in found}
            if not modules & allowed:
                yield (f'{where}: "{name}" is a header of {" and ".join(sorted(modules))}, which {own}/ may not '
                       f'include (it may include: {", ".join(sorted(allowed))})')


def planted(root):
    """Includes planted against the arrows (the host backend in emu/, the
    emulator in sim/, the models in app/, the port's other headers in emu/,
    the board's registers in sim/): each fails the check, naming its line
    and nothing else."""
    ok = True
    for module, header, target in (("emu", "host_backend.h", "platform/host"), ("sim", "machine.h", "emu"),
                                   ("app", "board.h", "sim"), ("emu", "image_symbols.h", "platform/board"),
                                   ("sim", "board/regs.h", "platform/board/regs.h")):
        with tempfile.TemporaryDirectory() as tmp:
            copy = pathlib.Path(tmp) / "tree"
            for m in (m for m in ARROWS if (root / m).is_dir()):
                shutil.copytree(root / m, copy / m, dirs_exist_ok=True,
                                ignore=shutil.ignore_patterns("corpus", "*.elf"))
            victim = sorted((copy / module).glob("*.cpp"))[0]
            victim.write_text(f'#include "{header}"\n' + victim.read_text())
            found = list(problems_in(copy))
            want = f"{victim.relative_to(copy)}:1: \"{header}\" is a header of {target}, which {module}/ may not"
            if not any(p.startswith(want) for p in found):
                print(f"planted {header} in {victim.relative_to(copy)} was not reported; got: {found}")
                ok = False
            elif len(found) != 1:
                print(f"planted {header}: more than the planted line reported: {found}")
                ok = False
    print("every planted include against the arrows fails the check" if ok else "")
    return ok


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    if "--planted" in sys.argv[2:]:
        return 0 if planted(root) else 1
    found = list(problems_in(root))
    print("\n".join(found) if found else f"every module includes only what its arrows allow ({len(ARROWS)} modules)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

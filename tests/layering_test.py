#!/usr/bin/env python3
"""The tree's layering: every module's sources include, besides their own
module's headers and system ones, only the modules its arrows below name.
A quoted include names its file from the tree's root ("sim/bus/bus.h");
the firmware (app/ and platform/) names the component API by its name
alone, as it would a maker's library ("component.h", from the API's
folder). An include that names no file that way is reported too, unless
the build generates it.

  layering_test.py ROOT           checks the tree at ROOT
  layering_test.py ROOT --planted checks that an include against the arrows,
                                  planted in a copy of the tree, fails it
"""
import fnmatch
import pathlib
import re
import shutil
import sys
import tempfile

import tree_check

# The allowed arrows, the one place they are written: module -> the modules
# it may include. A module is a folder (or one file of its own); the longest
# one that holds a file is its module, and a module may include the modules
# inside it. An arrow to a folder covers the modules under it ("sim":
# sim/bus, sim/models, ...). A `*` stands for each board.
ARROWS = {
    # The firmware: the application on the component API, the one I2C
    # master, each board's port, and the host's.
    "platform/include": [],  # the component API the firmware is written against
    "platform/common": ["platform/include"],  # the I2C master over a port
    "app": ["platform/include"],  # the firmware: the component API only
    # A board's addresses and register offsets: the one copy that its port
    # and the emulator's models both include.
    "platform/boards/*/regs.h": [],
    "platform/boards/*": ["platform/include", "platform/common"],  # a board's port
    # The component calls as a run's record, in the models' virtual time.
    "platform/calls": ["platform/include", "sim/bus", "sim/formats"],
    # The host backend of the component API, on the models.
    "platform/host": ["platform/include", "platform/common", "platform/calls", "sim/models"],
    # The models: the wires and virtual time; the parties on them and the
    # board that holds them; the faults; what watches the wires; the file
    # and text formats; the run the tools expect of the firmware.
    "sim/bus": [],
    "sim/models": ["sim/bus"],
    "sim/faults": ["sim/bus", "sim/models", "sim/plan"],
    "sim/probes": ["sim/bus"],
    "sim/formats": ["sim/bus", "sim/models"],
    "sim/plan": [],
    # The emulator runs the image against the models: nothing of the host
    # backend or the application, and of the boards only their registers.
    "emu/image": ["sim/formats"],  # the ELF image, flash and RAM
    "emu/devices": ["sim/bus", "sim/models", "sim/formats", "platform/boards/*/regs.h"],
    "emu/boards": ["emu/devices", "sim/models", "platform/boards/*/regs.h"],  # each board's device table
    "emu/cpu": ["emu/image", "emu/devices", "sim/bus", "platform/boards/*/regs.h"],  # engine, Thumb, cycles, laps
    "emu/insight": ["emu/cpu", "emu/image", "emu/devices", "platform/calls"],  # calls, stack, profile, coverage
    # The machine and its run; its face to a debugger is a module of its own,
    # which the gdb server includes and nothing else of the machine.
    "emu/core/debugger.h": [],
    "emu/core": ["emu/cpu", "emu/image", "emu/insight", "emu/boards", "sim/bus", "sim/models", "platform/calls"],
    "emu/gdb": ["emu/core/debugger.h", "emu/cpu", "sim/bus", "sim/models", "sim/formats"],
    # The host programs: the shared file layer and process runner; humitrace-sim
    # (the native firmware and, through its image runner, the emulator);
    # humitrace-decode; humitrace-sweep, which links neither firmware nor engine.
    "tools/common": ["sim/formats"],
    "tools/sim": ["tools/common", "app", "platform/include", "platform/calls", "platform/host", "sim", "emu"],
    "tools/decode": ["tools/common", "app", "sim/plan", "sim/models", "sim/formats"],
    "tools/sweep": ["tools/common", "tools/decode", "sim/faults", "sim/plan", "sim/formats"],
    # Support shared by the tests and the benchmarks (and fuzz/'s image
    # builder, which the tests use too).
    "testing": ["app", "platform/calls", "platform/host", "sim", "emu", "tools/common", "tools/sim", "fuzz"],
    "fuzz": ["sim", "platform/calls", "platform/boards/*/regs.h", "emu", "tools/sim", "tools/decode"],
    "tests": ["app", "platform", "sim", "emu", "tools", "testing"],
    # The test images are firmware: the component API and the ports only.
    "tests/emu": ["platform/include", "platform/boards"],
    "tests/qemu": ["platform/include", "platform/common"],
    "bench": ["app", "sim", "platform/host", "emu", "tools", "testing"],
}
# Headers the build writes (build/<preset>/generated).
GENERATED = {"build_identity_generated.h"}
# The component API, named by its name alone in the firmware's code.
API = "platform/include/component.h"
API_USERS = ("app", "platform")
SOURCES = (".h", ".hpp", ".c", ".cpp")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(rel):
    """The module of the file `rel` (from the root), as (key, instance):
    `platform/boards/*` and `platform/boards/emulated`."""
    best = None
    for key in ARROWS:
        parts = key.split("/")
        head = "/".join(rel.split("/")[:len(parts)])
        if fnmatch.fnmatchcase(head, key) and (best is None or len(key) > len(best[0])):
            best = (key, head)
    return best


def allowed(source_module, target_module):
    instance, target = source_module[1], target_module[1]
    if target == instance or target.startswith(instance + "/"):
        return True
    return any(fnmatch.fnmatchcase(target, a) or fnmatch.fnmatchcase(target, a + "/*") for a in ARROWS[source_module[0]])


def sources(root):
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if p.suffix in SOURCES and rel.parts[0] not in ("build", ".git") and p.is_file():
            yield rel.as_posix()


def problems_in(root):
    root = root.resolve()
    files = list(sources(root))
    for rel in files:
        own = module_of(rel)
        if own is None:
            # Every source folder is some module's: a new one needs its arrows.
            yield f"{rel}: in no module of the layering test's arrows"
            continue
        text = (root / rel).read_text(errors="replace")
        for lineno, line in enumerate(text.splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            name = m.group(1)
            where = f"{rel}:{lineno}"
            if name in GENERATED:
                continue
            if name == pathlib.PurePosixPath(API).name and own[1].split("/")[0] in API_USERS:
                name = API
            elif not (root / name).is_file():
                yield f'{where}: "{name}" names no file from the root of the tree'
                continue
            target = module_of(name)
            if target is None:
                yield f'{where}: "{name}" is in no module of the layering test\'s arrows'
            elif not allowed(own, target):
                arrows = ", ".join(ARROWS[own[0]]) or "nothing"
                yield (f'{where}: "{name}" is a header of {target[1]}, which {own[1]}/ may not '
                       f"include (it may include: {arrows})")


# Includes planted against the arrows, each in the first source of a
# module: (module, include, what the check must say of it).
PLANTED = (
    ("emu/core", "platform/host/host_backend.h", "is a header of platform/host, which emu/core/ may not"),
    ("sim/bus", "emu/core/machine.h", "is a header of emu/core, which sim/bus/ may not"),
    ("sim/bus", "sim/models/sensor.h", "is a header of sim/models, which sim/bus/ may not"),
    ("app", "sim/models/board.h", "is a header of sim/models, which app/ may not"),
    ("emu/devices", "platform/boards/emulated/board_regs.h",
     "is a header of platform/boards/emulated, which emu/devices/ may not"),
    ("sim/models", "platform/boards/emulated/regs.h",
     "is a header of platform/boards/emulated/regs.h, which sim/models/ may not"),
    ("emu/gdb", "emu/core/machine.h", "is a header of emu/core, which emu/gdb/ may not"),
    ("tools/sweep", "tools/sim/sim_run.h", "is a header of tools/sim, which tools/sweep/ may not"),
    ("platform/boards/emulated", "platform/host/host_backend.h",
     "is a header of platform/host, which platform/boards/emulated/ may not"),
    # A flat include, as the tree was written before its modules.
    ("sim/faults", "bus.h", "names no file from the root of the tree"),
    # The simulator in a test image.
    ("tests/emu", "sim/models/board.h", "is a header of sim/models, which tests/emu/ may not"),
    # The API by name outside the firmware.
    ("tools/decode", "component.h", "names no file from the root of the tree"),
)


def planted(root):
    """Each planted include fails the check, naming its line and nothing
    else."""
    ok = True
    tops = sorted({k.split("/")[0] for k in ARROWS})
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "tree"
        for top in tops:
            if (root / top).is_dir():
                shutil.copytree(root / top, copy / top, ignore=shutil.ignore_patterns("corpus", "*.elf", "build"))
        for module, header, says in PLANTED:
            victim = next(f for f in sources(copy) if f.startswith(module + "/"))
            before = (copy / victim).read_text()
            (copy / victim).write_text(f'#include "{header}"\n' + before)
            found = list(problems_in(copy))
            (copy / victim).write_text(before)
            want = f'{victim}:1: "{header}" {says}'
            if not any(p.startswith(want) for p in found):
                print(f"planted {header} in {victim} was not reported as it should be; got: {found}")
                ok = False
            elif len(found) != 1:
                print(f"planted {header}: more than the planted line reported: {found}")
                ok = False
    print(f"each of {len(PLANTED)} planted includes against the arrows fails the check" if ok else "")
    return ok


if __name__ == "__main__":
    sys.exit(tree_check.main(problems_in, planted, f"every module includes only what its arrows allow ({len(ARROWS)} modules)"))

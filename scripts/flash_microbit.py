#!/usr/bin/env python3
"""Copies the micro:bit's image (.hex) to a mounted MICROBIT drive, which the board's interface chip flashes.

The drive is the mount point named MICROBIT in the mount table (FILE, or
/proc/mounts). With none the program says where it looked and exits 1;
with several it names them and exits 1 (MICROBIT_DRIVE=PATH chooses one).
A hex file that cannot be read exits 2. Once the copy is on the drive the
board flashes it, detaches and comes back, then runs the image.

  flash_microbit.py build/arm/humitrace-microbit.hex
"""

import argparse
import os
import sys

LABEL = "MICROBIT"


def mount_points(table):
    """The mount points of a mount table (/proc/mounts' format), spaces and the like unescaped."""
    points = []
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            points.append(fields[1].encode().decode("unicode_escape"))
    return points


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("hex", help="the image, build/arm/humitrace-microbit.hex")
    ap.add_argument("--mounts", default="/proc/mounts", help="the mount table to look in (default /proc/mounts)")
    args = ap.parse_args()
    name = "flash_microbit.py"
    try:
        with open(args.hex, "rb") as f:
            image = f.read()
    except OSError as e:
        print(f"{name}: {args.hex}: {e.strerror}", file=sys.stderr)
        return 2
    if not image.startswith(b":"):
        print(f"{name}: {args.hex}: not an Intel HEX file", file=sys.stderr)
        return 2

    chosen = os.environ.get("MICROBIT_DRIVE")
    if chosen:
        drives = [chosen] if os.path.isdir(chosen) else []
        where = f"MICROBIT_DRIVE={chosen}"
        if not drives:
            print(f"{name}: {where}: no such folder", file=sys.stderr)
            return 1
    else:
        try:
            with open(args.mounts) as f:
                points = mount_points(f.read())
        except OSError as e:
            print(f"{name}: {args.mounts}: {e.strerror}", file=sys.stderr)
            return 1
        drives = [p for p in points if os.path.basename(p.rstrip("/")) == LABEL]
        where = f"a mount point named {LABEL} among the {len(points)} of {args.mounts}"
        if not drives:
            print(f"{name}: no {LABEL} drive mounted: looked for {where}; connect the board by USB "
                  f"(and mount its drive, if nothing does), or give MICROBIT_DRIVE=PATH", file=sys.stderr)
            return 1
        if len(drives) > 1:
            print(f"{name}: {len(drives)} {LABEL} drives mounted: {', '.join(drives)}; "
                  f"choose one with MICROBIT_DRIVE=PATH", file=sys.stderr)
            return 1

    target = os.path.join(drives[0], os.path.basename(args.hex))
    try:
        with open(target, "wb") as f:
            f.write(image)
            f.flush()
            os.fsync(f.fileno())
    except OSError as e:
        print(f"{name}: {target}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"{name}: {args.hex} copied to {target} ({len(image):,} bytes); the board flashes it and restarts")
    return 0


if __name__ == "__main__":
    sys.exit(main())

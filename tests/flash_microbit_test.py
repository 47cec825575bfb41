#!/usr/bin/env python3
"""make flash-microbit's copy (scripts/flash_microbit.py), against mount tables of its own.

Each case gives the program a mount table and an environment: with no
MICROBIT drive it must say where it looked and fail, and copy nothing;
with one it copies the hex there byte for byte; with two it names both and
copies nothing; a file that is not a hex is bad input.
"""

import argparse
import os
import subprocess
import sys
import tempfile

HEX = b":020000040000FA\n:10000000004000205D0100006D0100006F01000099\n:00000001FF\n"


def run(script, tmp, mounts, hex_bytes=HEX, drive_env=None):
    hex_path = os.path.join(tmp, "humitrace-microbit.hex")
    with open(hex_path, "wb") as f:
        f.write(hex_bytes)
    table = os.path.join(tmp, "mounts")
    with open(table, "w") as f:
        f.write("".join(f"/dev/sd{i} {point} vfat rw 0 0\n" for i, point in enumerate(mounts)))
    env = {k: v for k, v in os.environ.items() if k != "MICROBIT_DRIVE"}
    if drive_env is not None:
        env["MICROBIT_DRIVE"] = drive_env
    return subprocess.run([sys.executable, script, hex_path, "--mounts", table], env=env, capture_output=True,
                          text=True, timeout=30), table


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--script", required=True)
    args = ap.parse_args()
    failures = []

    def check(what, ok, result):
        if not ok:
            failures.append(f"{what}: exit {result.returncode}\nstdout: {result.stdout}\nstderr: {result.stderr}")

    # (case, drive folders to make, mount points to list, MICROBIT_DRIVE,
    #  expected exit, where the copy lands (a drive's index) or None,
    #  words the message must hold)
    cases = [
        ("no drive", [], ["/", "/home"], None, 1, None, ["no MICROBIT drive mounted", "mounts", "2 of"]),
        ("no mount table entries", [], [], None, 1, None, ["no MICROBIT drive mounted", "0 of"]),
        ("a folder called MICROBIT elsewhere", ["other/MICROBIT-OLD"], ["{0}"], None, 1, None, ["no MICROBIT drive mounted"]),
        ("one drive", ["media/me/MICROBIT"], ["/", "{0}"], None, 0, 0, ["copied to"]),
        ("two drives", ["a/MICROBIT", "b/MICROBIT"], ["{0}", "{1}"], None, 1, None, ["2 MICROBIT drives", "a/MICROBIT",
                                                                                  "b/MICROBIT"]),
        ("two drives, one chosen", ["a/MICROBIT", "b/MICROBIT"], ["{0}", "{1}"], "{1}", 0, 1, ["copied to"]),
        ("chosen drive missing", [], ["/"], "{tmp}/nowhere", 1, None, ["MICROBIT_DRIVE", "no such folder"]),
    ]
    for case, folders, mounts, chosen, code, lands, words in cases:
        with tempfile.TemporaryDirectory() as tmp:
            drives = [os.path.join(tmp, "root", d) for d in folders]
            for d in drives:
                os.makedirs(d)
            result, table = run(args.script, tmp, [m.format(*drives) for m in mounts],
                                drive_env=None if chosen is None else chosen.format(*drives, tmp=tmp))
            message = result.stdout + result.stderr
            check(f"{case}: exit {code}", result.returncode == code, result)
            for w in words:
                check(f"{case}: the message names {w!r}", w in message, result)
            if "no MICROBIT drive mounted" in words:
                check(f"{case}: the mount table looked in is named", table in message, result)
            copied = [files_under(d) for d in drives]
            for i, d in enumerate(drives):
                want = ["humitrace-microbit.hex"] if i == lands else []
                check(f"{case}: drive {i} holds {want}", copied[i] == want, result)
                if i == lands and copied[i] == want:
                    with open(os.path.join(d, want[0]), "rb") as f:
                        check(f"{case}: the copy is the hex byte for byte", f.read() == HEX, result)

    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "MICROBIT"))
        result, _ = run(args.script, tmp, [os.path.join(tmp, "MICROBIT")], hex_bytes=b"\x7fELF not a hex")
        check("an ELF given as the hex: exit 2, nothing copied",
              result.returncode == 2 and "not an Intel HEX file" in result.stderr
              and files_under(os.path.join(tmp, "MICROBIT")) == [], result)

    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

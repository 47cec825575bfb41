#!/usr/bin/env python3
"""The README, checked against the programs it describes.

  examples     every `$ command` of the README's shell blocks, in order, in
               one scratch folder: standard output and standard error, on a
               pseudo-terminal and as it shows them, must be the lines below the
               command. A command with no lines below it must exit 0; GUI
               programs are not started.
               Then every file they wrote must be one that .gitignore covers,
               so that `git status` stays clean after running them in a clone.
  trace-table  the table of the 69 lines: its "printed" column is the
               default run's output, line by line.

The scratch folder has the source tree's top-level entries linked in, and
build/host and build/arm pointing at the build directories under test, so
an example reads as it would in a fresh clone.
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Programs with a window: the examples show how to start them, not what
# they print.
GUI = ("gtkwave", "pulseview")
COMMAND_TIMEOUT_S = 120


class Example:
    def __init__(self, line, command):
        self.line = line          # README line of the `$`
        self.command = command
        self.output = []          # the lines shown below it

    def gui(self):
        return self.command.split()[0] in GUI


def examples(readme):
    """The `$` commands of the README's fenced shell blocks, with continuation lines joined."""
    found = []
    fence = None      # the open block's fence
    shell = False     # whether it is a shell block
    current = None
    continued = False
    for number, text in enumerate(readme.splitlines(), 1):
        if fence is None:
            m = re.match(r"^(```+)\s*(\w*)\s*$", text)
            if m:
                fence, shell = m.group(1), m.group(2) in ("sh", "console", "shell", "bash")
            continue
        if text.rstrip() == fence:
            fence, current, continued = None, None, False
            continue
        if not shell:
            continue
        if continued:
            current.command += "\n" + text
            continued = text.endswith("\\")
        elif text.startswith("$ "):
            current = Example(number, text[2:])
            found.append(current)
            continued = text.endswith("\\")
        elif current is not None:
            current.output.append(text)
    return found


def screen(data):
    """What a terminal shows for `data`: a carriage return goes back to the line's start and
    what follows overwrites; tabs go to the next multiple of 8; trailing blanks are not seen."""
    lines = [[]]
    col = 0
    for ch in data.decode("utf-8", errors="replace"):
        row = lines[-1]
        if ch == "\n":
            lines.append([])
            col = 0
        elif ch == "\r":
            col = 0
        elif ch == "\b":
            col = max(0, col - 1)
        elif ch == "\t":
            col = (col // 8 + 1) * 8
        elif ch < " " or ch == "\x7f":
            continue
        else:
            while len(row) < col:
                row.append(" ")
            if col < len(row):
                row[col] = ch
            else:
                row.append(ch)
            col += 1
    shown = ["".join(r).rstrip() for r in lines]
    while shown and shown[-1] == "":
        shown.pop()
    return shown


def scratch_folder(source, host, arm):
    tmp = tempfile.mkdtemp(prefix="humitrace-readme-")
    for entry in os.listdir(source):
        if entry.startswith(".") or entry == "build":
            continue
        os.symlink(os.path.join(os.path.abspath(source), entry), os.path.join(tmp, entry))
    os.mkdir(os.path.join(tmp, "build"))
    os.symlink(os.path.abspath(host), os.path.join(tmp, "build", "host"))
    if arm:
        os.symlink(os.path.abspath(arm), os.path.join(tmp, "build", "arm"))
    return tmp


def on_terminal(command, folder):
    """Runs `command` with standard output and standard error on one pseudo-terminal, as in
    an interactive shell (so output is buffered as there, and the two interleave as there).
    Returns the exit status (None if it did not end in time) and the bytes shown."""
    master, slave = os.openpty()
    proc = subprocess.Popen(["bash", "-c", command], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    data = b""
    deadline = time.monotonic() + COMMAND_TIMEOUT_S
    try:
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([master], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            data += chunk
        try:
            return proc.wait(timeout=max(0.0, deadline - time.monotonic())), data
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return None, data
    finally:
        os.close(master)


def written_files(folder):
    """The files the examples made in the scratch folder, relative to it: everything but the
    links to the source tree and the build directories."""
    found = []
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(root, d))
                   and not (rel == "." and d == "build")]
        for f in files:
            if not os.path.islink(os.path.join(root, f)):
                found.append(os.path.normpath(os.path.join(rel, f)))
    return sorted(found)


def uncovered(source, paths):
    """Of `paths`, those that the source tree's .gitignore does not cover; None if the tree
    is not a git work tree (a tarball), where there is no status to keep clean."""
    if not paths:
        return []
    try:
        run = subprocess.run(["git", "-C", source, "check-ignore", "--no-index", "--stdin"],
                             input="\n".join(paths) + "\n", capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    if run.returncode not in (0, 1):
        return None
    ignored = set(run.stdout.split("\n"))
    return [p for p in paths if p not in ignored]


def check_examples(args, readme):
    found = examples(readme)
    if not found:
        print("FAIL: no `$` examples in the README")
        return 1
    folder = scratch_folder(args.source, args.host, args.arm)
    failures = 0
    try:
        for ex in found:
            where = f"README.md:{ex.line}: $ {ex.command.splitlines()[0]}"
            if ex.gui():
                print(f"skip (window) {where}")
                continue
            status, data = on_terminal(ex.command, folder)
            if status is None:
                print(f"FAIL {where}\n  no end within {COMMAND_TIMEOUT_S} s")
                failures += 1
                continue
            got = screen(data)
            want = [line.rstrip() for line in ex.output]
            while want and want[-1] == "":
                want.pop()
            if not want:
                if status != 0:
                    print(f"FAIL {where}\n  exit status {status}; it printed:")
                    print("\n".join("  | " + line for line in got))
                    failures += 1
                else:
                    print(f"ok (exit status) {where}")
                continue
            if got != want:
                print(f"FAIL {where}\n  the README shows:")
                print("\n".join("  | " + line for line in want))
                print("  the terminal shows:")
                print("\n".join("  | " + line for line in got))
                failures += 1
            else:
                print(f"ok {where}")
        left = uncovered(args.source, written_files(folder))
        if left is None:
            print("skip (not a git work tree): the files the examples write against .gitignore")
        elif left:
            print("FAIL: the examples write files that .gitignore does not cover (git status shows them):")
            print("\n".join("  | " + p for p in left))
            failures += 1
        else:
            print("ok: every file the examples write is covered by .gitignore")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{len(found)} examples, {failures} failed")
    return 1 if failures else 0


def check_trace_table(args, readme):
    """The rows `| N | `printed` | ...` of the table of the 69 lines."""
    rows = {}
    for number, text in enumerate(readme.splitlines(), 1):
        m = re.match(r"^\| *(\d+) *\| *`([^`]*)` *\|", text)
        if m:
            rows.setdefault(int(m.group(1)), (number, m.group(2)))
    run = subprocess.run([os.path.join(args.host, "humitrace-sim")], capture_output=True, timeout=60)
    if run.returncode != 0:
        print(f"FAIL: humitrace-sim exit status {run.returncode}: {run.stderr.decode()}")
        return 1
    lines = run.stdout.decode().split("\n\r")[:-1]
    failures = 0
    for n in range(1, len(lines) + 1):
        if n not in rows:
            print(f"FAIL: the table has no row for line {n} (`{lines[n - 1]}`)")
            failures += 1
        elif rows[n][1] != lines[n - 1]:
            print(f"FAIL README.md:{rows[n][0]}: line {n} shows `{rows[n][1]}`, the run prints `{lines[n - 1]}`")
            failures += 1
    for n in rows:
        if n > len(lines):
            print(f"FAIL README.md:{rows[n][0]}: a row for line {n}, the run has {len(lines)} lines")
            failures += 1
    print(f"{len(lines)} lines, {failures} failed")
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("check", choices=("examples", "trace-table"))
    ap.add_argument("--source", required=True, help="the source tree (README.md, scripts, ...)")
    ap.add_argument("--host", required=True, help="the host build directory (build/host in the examples)")
    ap.add_argument("--arm", help="the arm build directory (build/arm in the examples)")
    args = ap.parse_args()
    with open(os.path.join(args.source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    if args.check == "examples":
        return check_examples(args, readme)
    return check_trace_table(args, readme)


if __name__ == "__main__":
    sys.exit(main())

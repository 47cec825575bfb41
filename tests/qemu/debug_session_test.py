#!/usr/bin/env python3
"""`make debug`'s session (scripts/debug_session.py qemu) run without a terminal.

gdb reads its commands from a pipe. Three ends of a session are checked:

  quit     gdb reaches main, then its input ends: gdb quits, the image's
           run goes on to its end (all 69 lines in the serial file, and
           the session says the run is over), the session ends with
           status 0, QEMU is gone, and QEMU said nothing (no "terminating
           on signal 15");
  cut      the same with gdb-spin.elf, whose run never ends, and
           --finish-within 2: the session says the run was not over and
           QEMU stopped, and ends as quit does;
  sigterm  gdb reaches main and waits for a command; the session gets a
           SIGTERM: it ends, says QEMU was stopped with it, and neither
           its QEMU nor its gdb is left.

The session's QEMU is found by its gdb port on its command line, which no
other process shares.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import time

SENSOR_DEVICE = "i2c-ddc,bus=i2c,address=0x5f"
AT_MAIN = b"Breakpoint 1, main ()"
ATTEMPTS = 3
LINES = 69  # what the image prints in a whole run
LINE_END = b"\n\r"
# What the session says at its end, by how it ended.
LAST_WORD = {
    "quit": "debug: the image's run is over (its idle loop); {serial} holds 69 lines",
    "cut": "debug: the image's run was not over 2 s after gdb's end (PC ",
    "sigterm": "debug: QEMU stopped with the session; {serial} holds ",
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def processes_with(word):
    """The pids of the processes whose command line has `word` as one argument."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if word.encode() in argv and state != "Z":
            found.append(int(pid))
    return found


def gone(word, within_s):
    deadline = time.monotonic() + within_s
    while time.monotonic() < deadline:
        if not processes_with(word):
            return True
        time.sleep(0.05)
    return not processes_with(word)


def start(args, mode, port, serial, out, err):
    elf = os.path.join(os.path.dirname(args.elf), "gdb-spin.elf") if mode == "cut" else args.elf
    extra = ["--finish-within", "2"] if mode == "cut" else []
    cmd = [sys.executable, args.script, "qemu", "--port", str(port), "--elf", elf, "--serial", serial] + extra + \
        ["--", args.qemu, "-M", "mps2-an385", "-kernel", elf, "-device", SENSOR_DEVICE]
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=out, stderr=err, start_new_session=True)


def wait_for(path, marker, proc, deadline):
    """Whether the file at `path` shows `marker` before the session ends or the time is up."""
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if marker in f.read():
                return True
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(path, "rb") as f:
        return marker in f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def one_session(args, mode):
    """(problems, retry): a session's findings, or retry when the port was taken meanwhile."""
    port = free_port()
    stub = f"tcp:127.0.0.1:{port}"
    serial = os.path.join(args.scratch, f"serial-{mode}.txt")
    out_path = os.path.join(args.scratch, f"gdb-{mode}.txt")
    err_path = os.path.join(args.scratch, f"stderr-{mode}.txt")
    problems = []
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = start(args, mode, port, serial, out, err)
    try:
        if not wait_for(out_path, AT_MAIN, proc, time.monotonic() + args.timeout):
            proc.kill()
            proc.wait()
            errors = read(err_path)
            if "did not start its gdb stub" in errors or "is taken" in errors:
                return [], True
            return [f"{mode}: gdb did not stop at main:\n{read(out_path)}{errors}"], False
        if not processes_with(stub):
            problems.append(f"{mode}: no QEMU with {stub} while gdb is at main")
        if mode == "sigterm":
            proc.send_signal(signal.SIGTERM)
        else:
            proc.stdin.close()
        try:
            proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            problems.append(f"{mode}: the session did not end within {args.timeout} s")
        errors = read(err_path)
        print(f"--- {mode}: status {proc.returncode}\n{read(out_path)}\n--- {mode}: standard error\n{errors}")
        if mode != "sigterm" and proc.returncode != 0:
            problems.append(f"{mode}: exit status {proc.returncode}, expected 0")
        if LAST_WORD[mode].format(serial=serial) not in errors:
            problems.append(f"{mode}: the session did not say {LAST_WORD[mode].format(serial=serial)!r}")
        with open(serial, "rb") as f:
            lines = f.read().count(LINE_END)
        if mode == "quit" and lines != LINES:
            problems.append(f"quit: {lines} lines in the serial file after gdb quit, expected {LINES}")
        if mode == "sigterm" and proc.returncode == 0:
            problems.append("sigterm: exit status 0 after a SIGTERM")
        if "terminating on signal" in errors:
            problems.append(f"{mode}: QEMU was ended by a signal: {errors.strip()!r}")
        if not gone(stub, 5):
            problems.append(f"{mode}: QEMU with {stub} still runs after the session")
        if not gone(f"target remote 127.0.0.1:{port}", 5):
            problems.append(f"{mode}: gdb still runs after the session")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if proc.stdin and not proc.stdin.closed:
            proc.stdin.close()
        # What this session left behind, found by its own port.
        for pid in processes_with(stub) + processes_with(f"target remote 127.0.0.1:{port}"):
            os.kill(pid, signal.SIGKILL)
    return problems, False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--script", required=True, help="scripts/debug_session.py")
    ap.add_argument("--elf", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--scratch", required=True, help="a directory for the serial files")
    ap.add_argument("--timeout", type=int, default=30)
    args = ap.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    problems = []
    for mode in ("quit", "cut", "sigterm"):
        for _ in range(ATTEMPTS):
            found, retry = one_session(args, mode)
            if not retry:
                problems += found
                break
        else:
            problems.append(f"{mode}: QEMU's gdb stub did not start in {ATTEMPTS} attempts")
    if problems:
        print("FAIL: " + "\n      ".join(problems))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

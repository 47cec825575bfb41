#!/usr/bin/env python3
"""gdb on the image in QEMU, as `make debug` sets it up, driven in batch mode.

QEMU starts halted at reset with its gdb stub on a free port (so that tests
running in parallel do not collide). gdb must find the processor at the
reset handler, stop at `main`, and then in `humitrace_run` once the first
value line has been formatted: there the local line buffer, untouched
before, holds that line. With the stand-in sensor the register at 0x10
holds 42 (QEMU's display data, see the README).
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

SENSOR_DEVICE = "i2c-ddc,bus=i2c,address=0x5f"
FIRST_VALUE_LINE = b"l_config_0 value:42\n\r"
ATTEMPTS = 5


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def line_after_first_value_line(source):
    """The source line of the statement after the first value line in humitrace_run."""
    with open(source) as f:
        lines = f.read().splitlines()
    for number, text in enumerate(lines, 1):
        if 'put_int(uartline, "l_config_0 value:' in text:
            return number + 1
    raise SystemExit(f"FAIL: {source}: no first value line")


def start_qemu(args, port, err):
    cmd = ["timeout", "-k", "5", str(args.timeout + 5), args.qemu, "-M", "mps2-an385",
           "-display", "none", "-monitor", "none", "-serial", "null", "-kernel", args.elf,
           "-device", SENSOR_DEVICE, "-gdb", f"tcp:127.0.0.1:{port}", "-S"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                            start_new_session=True)


def port_listening(port):
    """Whether something listens on 127.0.0.1:port (read from /proc, without connecting,
    since the stub serves a single client)."""
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            if local == f"0100007F:{port:04X}" and state == "0A":
                return True
    return False


def listening(proc, port, deadline):
    """Whether QEMU got its port: it listens and QEMU still runs a moment later (a QEMU that
    found the port taken ends at once)."""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if port_listening(port):
            time.sleep(0.2)
            return proc.poll() is None
        time.sleep(0.05)
    return False


def run_gdb(args, port, line):
    marker = "uartline=<<"
    cmd = [args.gdb, "-batch", "-nx", args.elf,
           "-ex", f"target remote 127.0.0.1:{port}",
           "-ex", "info symbol $pc",
           "-ex", "break main",
           "-ex", "continue",
           "-ex", f"break humitrace.cpp:{line}",
           "-ex", "continue",
           "-ex", f'printf "{marker}%s>>\\n", (char *) uartline',
           "-ex", "kill"]
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout), marker


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--source", required=True, help="app/humitrace.cpp")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--timeout", type=int, default=60)
    args = ap.parse_args()
    if not os.path.exists(args.elf):
        print(f"FAIL: {args.elf} does not exist")
        return 1
    line = line_after_first_value_line(args.source)

    with tempfile.TemporaryFile() as err:
        for _ in range(ATTEMPTS):
            port = free_port()
            proc = start_qemu(args, port, err)
            try:
                if not listening(proc, port, time.monotonic() + 10):
                    continue
                done, marker = run_gdb(args, port, line)
            except subprocess.TimeoutExpired:
                print(f"FAIL: gdb did not finish within {args.timeout} s")
                return 1
            finally:
                if proc.poll() is None:
                    proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, 9)
                    proc.wait()
            break
        else:
            err.seek(0)
            print(f"FAIL: QEMU's gdb stub did not start in {ATTEMPTS} attempts:\n{err.read().decode()}")
            return 1

    out = done.stdout
    text = out.decode(errors="replace")
    print(text + done.stderr.decode(errors="replace"))
    problems = []
    if not re.search(r"^reset_handler in section \.text$", text, re.M):
        problems.append("not halted at the reset handler on connection")
    if not re.search(r"^Breakpoint 1, main \(\)", text, re.M):
        problems.append("did not stop at main")
    if not re.search(rf"^Breakpoint 2, humitrace_run \(\) at \S*humitrace\.cpp:{line}$", text, re.M):
        problems.append(f"did not stop in humitrace_run at humitrace.cpp:{line}")
    start = out.find(marker.encode())
    end = out.find(b">>\n", start)
    shown = out[start + len(marker):end] if start >= 0 and end >= 0 else None
    if shown != FIRST_VALUE_LINE:
        problems.append(f"uartline holds {shown!r}, expected {FIRST_VALUE_LINE!r}")
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs a bare-metal image once on one of QEMU's boards and captures its serial output.

The boards (MACHINES): mps2-an385, which shares the emulated board's memory
map (build/arm/humitrace.elf), and microbit, the BBC micro:bit v1
(build/arm/humitrace-microbit.elf), whose bus pins have nothing on them.

The run is over when the image has sent its last line (a line count, or a
marker) and has come to rest in its idle loop. QEMU is then stopped. A
short quiet period after the last line, and the check that the processor
sits in the idle loop, show that nothing more is coming. A safety time-out
ends a run that never gets there; QEMU itself runs under `timeout` so that
it cannot outlive this script.

As a program (`make qemu`): prints what the image sent, exits nonzero
unless the run ended as expected.
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from qemu_control import IDLE_LOOP, Qmp, Symbols, idle_at  # noqa: E402

LINE_END = b"\n\r"


@dataclass(frozen=True)
class Machine:
    name: str                  # QEMU's -M
    sensor_device: str | None  # the stand-in sensor's -device, None where it cannot be had


MACHINES = {
    "mps2-an385": Machine("mps2-an385", "i2c-ddc,bus=i2c,address=0x5f"),
    # The image's bus is two GPIO pins, which no QEMU device drives.
    "microbit": Machine("microbit", None),
}
# Bytes offered on the serial input during a run: text, line ends and
# control characters a terminal might send.
NOISE = b"x\r\n\x03\x1b[A\xff\x00?"


@dataclass
class Run:
    output: bytes = b""          # everything the image sent
    lines_at_end: int = 0        # complete lines when the end was reached
    extra: bytes = b""           # bytes after the last expected line
    pc: int | None = None        # where the processor stopped
    pc_symbol: str = "?"
    idle: bool = False           # stopped inside the idle loop
    timed_out: bool = False
    input_sent: int = 0          # bytes written to the serial input
    words: dict = field(default_factory=dict)  # address -> the word there, read in the idle loop
    stderr: str = ""
    problems: list = field(default_factory=list)

    @property
    def ok(self):
        return not self.problems


def run_image(elf, *, qemu="qemu-system-arm", nm="arm-none-eabi-nm", machine="mps2-an385", sensor=True, lines=69,
              end_marker=None, send_input=False, quiet_s=0.5, timeout_s=60.0, echo=None, peek=()):
    """One run of `elf`; ends after `lines` complete lines or at `end_marker`. The words at the
    addresses in `peek` are read once the processor is stopped in the idle loop (run.words)."""
    board = MACHINES[machine]
    if sensor and board.sensor_device is None:
        raise ValueError(f"QEMU's {machine} has no stand-in sensor for this image's bus")
    symbols = Symbols(nm, elf)
    if not any(IDLE_LOOP in name for _, _, name in symbols.entries):
        raise RuntimeError(f"{elf}: no idle loop symbol")
    run = Run()
    deadline = time.monotonic() + timeout_s

    with tempfile.TemporaryDirectory(prefix="humitrace-qemu-") as tmp:
        qmp_path = os.path.join(tmp, "qmp")
        cmd = ["timeout", "-k", "5", str(int(timeout_s) + 5), qemu,
               "-M", board.name, "-display", "none", "-monitor", "none",
               "-serial", "stdio", "-kernel", elf,
               "-qmp", f"unix:{qmp_path},server=on,wait=off"]
        if sensor:
            cmd += ["-device", board.sensor_device]
        err_path = os.path.join(tmp, "stderr")
        with open(err_path, "wb") as err:
            # A session of its own: `timeout` and QEMU, and nothing else, can
            # be ended together if they do not stop.
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                    start_new_session=True)
        os.set_blocking(proc.stdout.fileno(), False)
        os.set_blocking(proc.stdin.fileno(), False)
        qmp = None
        try:
            def offer_input():
                # Never wait on the input: the image does not read it, so
                # the pipe may fill up, and that is fine.
                try:
                    run.input_sent += os.write(proc.stdin.fileno(), NOISE)
                except BlockingIOError:
                    pass

            def read_some(wait_s):
                ready, _, _ = select.select([proc.stdout], [], [], max(0.0, wait_s))
                if not ready:
                    return None
                try:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                except BlockingIOError:
                    return None
                if echo is not None and chunk:
                    echo.write(chunk)
                    echo.flush()
                return chunk

            def finished():
                if end_marker is not None:
                    return end_marker in run.output
                return run.output.count(LINE_END) >= lines

            if send_input:
                offer_input()
            # The run: read until the last line is complete.
            while not finished():
                chunk = read_some(deadline - time.monotonic())
                if chunk == b"":
                    run.problems.append("QEMU ended before the last line")
                    break
                if chunk is None and time.monotonic() >= deadline:
                    run.timed_out = True
                    run.problems.append(f"no end of run within {timeout_s} s")
                    break
                if chunk:
                    before = run.output.count(LINE_END)
                    run.output += chunk
                    if send_input and run.output.count(LINE_END) > before:
                        offer_input()

            if run.ok:
                run.lines_at_end = run.output.count(LINE_END)
                end = (run.output.index(end_marker) + len(end_marker) if end_marker is not None
                       else _end_of_line(run.output, lines))
                # The quiet period: anything sent now is too much.
                quiet_until = time.monotonic() + quiet_s
                while (left := quiet_until - time.monotonic()) > 0:
                    chunk = read_some(left)
                    if chunk:
                        run.output += chunk
                    elif chunk == b"":
                        break
                # Then the processor must be asleep in the idle loop.
                qmp = Qmp(qmp_path, deadline)
                while True:
                    qmp.command("stop")
                    run.pc = qmp.pc()
                    run.pc_symbol = symbols.name_of(run.pc)
                    run.idle = idle_at(symbols, run.pc)
                    if run.idle or time.monotonic() >= deadline:
                        break
                    qmp.command("cont")
                    time.sleep(0.05)
                if not run.idle:
                    run.problems.append(f"not in the idle loop: pc 0x{run.pc:08x} in {run.pc_symbol}")
                else:
                    for address in peek:
                        run.words[address] = qmp.word(address)
                # With the processor stopped, all it sent is in the pipe.
                while chunk := read_some(0):
                    run.output += chunk
                run.extra = run.output[end:]
                qmp.command("quit")
        finally:
            if qmp is not None:
                qmp.close()
            if proc.poll() is None and (qmp is None or not run.ok):
                proc.terminate()  # `timeout` passes it on to QEMU
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            proc.stdout.close()
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
        with open(err_path, "rb") as err:
            run.stderr = err.read().decode(errors="replace")
    return run


def _end_of_line(output, n):
    """Offset just past the n-th line end."""
    pos = 0
    for _ in range(n):
        pos = output.index(LINE_END, pos) + len(LINE_END)
    return pos


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("elf")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--machine", choices=MACHINES, default="mps2-an385",
                    help="QEMU's board (default mps2-an385; microbit has nothing on its bus pins)")
    ap.add_argument("--absent", action="store_true", help="no sensor on the bus (always so on microbit)")
    ap.add_argument("--lines", type=int, default=69, help="lines of a complete run (default 69)")
    ap.add_argument("--timeout", type=float, default=60.0, help="safety time-out in seconds")
    args = ap.parse_args()
    out = sys.stdout.buffer
    sensor = not args.absent and MACHINES[args.machine].sensor_device is not None
    run = run_image(args.elf, qemu=args.qemu, nm=args.nm, machine=args.machine, sensor=sensor, lines=args.lines,
                    timeout_s=args.timeout, echo=out)
    out.flush()
    lines = run.output.count(LINE_END)
    if run.extra:
        run.problems.append(f"{len(run.extra)} bytes after line {args.lines}")
    status = "ok" if run.ok else "; ".join(run.problems)
    print(f"\n[qemu: {lines} lines, stopped in {run.pc_symbol}: {status}]", file=sys.stderr)
    if run.stderr.strip():
        print(run.stderr, file=sys.stderr, end="")
    return 0 if run.ok else 1


if __name__ == "__main__":
    sys.exit(main())

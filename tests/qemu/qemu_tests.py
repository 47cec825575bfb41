#!/usr/bin/env python3
"""The image on the emulated board, checked against the native simulator.

  sensor        the stand-in sensor at 0x5F: 69 lines, a consistent trace,
                and the simulator fed the registers the trace shows prints
                the same bytes
  absent        nothing at 0x5F: the same bytes as the simulator's --absent
  serial-input  bytes sent to the serial input change nothing
  quiet         nothing is sent after the 69th line; the image idles
  heap          the C library's %f conversion fits the heap, which refuses
                to grow past its end
"""

import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run  # noqa: E402

LINES = 69


class Failure(Exception):
    pass


def show(data):
    return [repr(line) for line in data.split(qemu_run.LINE_END)]


def expect_same(what, expected, actual):
    if expected != actual:
        diff = difflib.unified_diff(show(expected), show(actual), "expected", "image", lineterm="", n=2)
        raise Failure(f"{what}:\n" + "\n".join(diff))


def boot(args, **kw):
    run = qemu_run.run_image(args.elf, qemu=args.qemu, nm=args.nm, timeout_s=args.timeout, **kw)
    if not run.ok:
        raise Failure("run: " + "; ".join(run.problems) + "\n" + run.stderr +
                      "\noutput so far:\n" + "\n".join(show(run.output)))
    return run


def complete(run):
    """The run sent exactly 69 whole lines."""
    lines = run.output.split(qemu_run.LINE_END)
    if len(lines) != LINES + 1 or lines[-1] != b"":
        raise Failure(f"expected {LINES} lines ending in \\n\\r, got:\n" + "\n".join(show(run.output)))


def simulate(args, *options):
    return subprocess.run([args.sim, *options], check=True, capture_output=True).stdout


def test_sensor(args):
    run = boot(args, sensor=True)
    complete(run)
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "qemu.trace")
        registers = os.path.join(tmp, "qemu.i2cdump")
        with open(trace, "wb") as f:
            f.write(run.output)
        decoded = subprocess.run([args.decode, trace, "--registers-out", registers],
                                 capture_output=True, text=True)
        if decoded.returncode != 0:
            raise Failure(f"humitrace-decode finds the trace inconsistent (exit {decoded.returncode}):\n"
                          f"{decoded.stdout}{decoded.stderr}")
        expect_same("the simulator with the registers of the trace", simulate(args, "--registers", registers),
                    run.output)


def test_absent(args):
    run = boot(args, sensor=False)
    complete(run)
    expect_same("the simulator without a sensor", simulate(args, "--absent"), run.output)


def test_serial_input(args):
    quiet = boot(args, sensor=True)
    noisy = boot(args, sensor=True, send_input=True)
    if noisy.input_sent == 0:
        raise Failure("no bytes could be sent to the serial input")
    complete(noisy)
    expect_same(f"the run with {noisy.input_sent} bytes sent to its serial input", quiet.output, noisy.output)


def test_quiet(args):
    run = boot(args, sensor=True, quiet_s=1.0)
    complete(run)
    if run.extra:
        raise Failure(f"sent after line {LINES}: {run.extra!r}")
    if not run.idle:
        raise Failure(f"not idle after the run: pc in {run.pc_symbol}")


def test_heap(args):
    run = boot(args, sensor=False, end_marker=b"heap probe done\n\r")
    text = run.output.decode()
    print(text.replace("\n\r", "\n"), end="")
    m = re.search(r"heap high-water: (\d+) of (\d+)", text)
    if not m:
        raise Failure("no high-water line")
    used, size = int(m.group(1)), int(m.group(2))
    if used > size:
        raise Failure(f"the %f conversions need {used} bytes of heap, there are {size}")
    if "past the end: refused, up to the end: granted, malloc then: null" not in text:
        raise Failure("the heap does not end where it should")
    if "inf" not in text or "nan" not in text or "340282346638528859811704183484516925440.000000" not in text:
        raise Failure("the probe values were not formatted as expected")


TESTS = {
    "sensor": test_sensor,
    "absent": test_absent,
    "serial-input": test_serial_input,
    "quiet": test_quiet,
    "heap": test_heap,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("test", choices=TESTS)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--sim")
    ap.add_argument("--decode")
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()
    for tool in ("elf", "sim", "decode"):
        path = getattr(args, tool)
        if path is not None and not os.path.exists(path):
            print(f"FAIL: {path} does not exist (build the host and arm presets first)")
            return 1
    try:
        TESTS[args.test](args)
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

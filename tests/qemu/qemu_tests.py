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

On QEMU's microbit (--machine microbit, build/arm/humitrace-microbit.elf),
whose bus pins have nothing on them:

  microbit-absent   the same bytes as the simulator's --absent; and, in the
                    idle loop, both bus pins configured open drain with
                    their pull-ups and reading high, and the master's
                    results those of the native run: not-acknowledged
                    calls, no refused START (a bus read as busy prints the
                    same failure values)
  no-systick        the image holds no address of SysTick, which this chip
                    lacks and QEMU's microbit has; the same scan finds it
                    in the emulated board's image (--systick-elf)
"""

import argparse
import difflib
import os
import re
import struct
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
    run = qemu_run.run_image(args.elf, qemu=args.qemu, nm=args.nm, machine=args.machine, timeout_s=args.timeout,
                             **kw)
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


# The micro:bit's registers the checks read, from the chip's reference
# manual: GPIO's IN and PIN_CNF[n], and the fields of a bus pin's PIN_CNF
# (DIR output, input buffer connected, PULL pull-up, DRIVE S0D1: standard
# 0, disconnected 1).
GPIO_IN = 0x50000510
PIN_CNF = 0x50000700
BUS_PINS = {"SCL": 0, "SDA": 30}
BUS_PIN_CNF = 1 << 0 | 0 << 1 | 3 << 2 | 6 << 8
# SysTick's four registers, and the words of the interrupt controller the
# backend may name (ISER, ICER, the eight priority words).
SYSTICK = range(0xE000E010, 0xE000E020)
SCS_PAGE = range(0xE000E000, 0xE000F000)
NVIC_WORDS = {0xE000E100, 0xE000E180, *range(0xE000E400, 0xE000E420, 4)}
# bus_results in the image (platform/boards/microbit/bus_results.h), by word.
BUS_RESULTS = ("done", "arb_lost", "nack", "not_ready", "bus_busy", "bus_error", "read_failed", "bytes_read", "other")
RESULT_NAMES = {0x0: "done", 0x1: "arb_lost", 0x2: "nack", 0x4: "not_ready", 0x8: "bus_busy", 0x100: "bus_error"}
# The board's own parties on the same bus (the motion sensors of the v1.3
# and the v1.5 boards), which the firmware must never address.
ON_BOARD = {0x1D: "accelerometer (v1.3)", 0x0E: "magnetometer (v1.3)", 0x19: "accelerometer (v1.5)",
            0x1E: "magnetometer (v1.5)"}


def native_results(log):
    """bus_results as the native run's bus log gives them, call by call."""
    counts = dict.fromkeys(BUS_RESULTS, 0)
    for m in re.finditer(r"I2C_I2CMaster(\w+)\(.*\) = (\S+)", log):
        call, value = m.group(1), int(m.group(2), 0)
        if call == "ReadByte":
            counts["read_failed" if value == 0xFFFFFFFF else "bytes_read"] += 1
        else:
            counts[RESULT_NAMES.get(value, "other")] += 1
    return counts


def symbol_address(args, name):
    out = subprocess.run([args.nm, args.elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise Failure(f"{args.elf}: no symbol {name}")


def test_microbit_absent(args):
    results_at = symbol_address(args, "bus_results")
    results = [results_at + 4 * i for i in range(len(BUS_RESULTS))]
    pins = [PIN_CNF + 4 * pin for pin in BUS_PINS.values()]
    run = boot(args, sensor=False, peek=[GPIO_IN, *pins, *results])
    complete(run)
    if run.extra:
        raise Failure(f"sent after line {LINES}: {run.extra!r}")
    # Every run of the same absent sensor must give these bytes: the native
    # simulator's, and this image's on our own Cortex-M0 model of the board
    # (which it finds by the image's humitrace_board).
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "bus.log")
        references = [("the native simulator without a sensor", simulate(args, "--absent", "--bus-log", log_path)),
                      ("the image on our micro:bit model without a sensor",
                       simulate(args, "--image", args.elf, "--absent"))]
        with open(log_path) as f:
            log = f.read()
    expected = native_results(log)
    addressed = {int(a, 16) for a in re.findall(r"slaveAddress=(0x[0-9A-Fa-f]+)", log)}
    if not addressed or addressed & ON_BOARD.keys():
        raise Failure(f"the firmware addresses {sorted(map(hex, addressed))}; on the board's bus "
                      f"{', '.join(f'0x{a:02X} is the {n}' for a, n in ON_BOARD.items())}")
    for what, output in references:
        expect_same(what, output, run.output)
    print(f"{len(run.output)} bytes the same as {len(references)} reference run(s)")

    problems = []
    level = run.words[GPIO_IN]
    for (line, pin), cnf_at in zip(BUS_PINS.items(), pins):
        if not level >> pin & 1:
            problems.append(f"{line} (P0.{pin}) reads low in the idle loop (IN 0x{level:08x})")
        if run.words[cnf_at] != BUS_PIN_CNF:
            problems.append(f"{line} (P0.{pin}): PIN_CNF 0x{run.words[cnf_at]:08x}, expected 0x{BUS_PIN_CNF:08x} "
                            "(output, input connected, pull-up, open drain)")
    seen = {name: run.words[at] for name, at in zip(BUS_RESULTS, results)}
    print("bus_results:", ", ".join(f"{k} {v}" for k, v in seen.items()))
    if seen != expected:
        problems.append(f"the master's results {seen}, the native run's {expected}")
    if seen["nack"] == 0 or seen["bus_busy"] != 0:
        problems.append("the failures were not all not-acknowledged calls on a free bus")
    if problems:
        raise Failure("\n".join(problems))


def scs_words(bin_path):
    """Each aligned word of a flash image that is an address in the System Control Space."""
    with open(bin_path, "rb") as f:
        data = f.read()
    words = struct.unpack_from(f"<{len(data) // 4}I", data)
    return {(4 * i, w) for i, w in enumerate(words) if w in SCS_PAGE}


def test_no_systick(args):
    def bin_of(elf):
        return os.path.splitext(elf)[0] + ".bin"

    found = scs_words(bin_of(args.elf))
    bad = sorted((offset, w) for offset, w in found if w not in NVIC_WORDS)
    if bad:
        raise Failure("addresses in the System Control Space besides the interrupt controller's: " +
                      ", ".join(f"0x{w:08x} at 0x{offset:x}" for offset, w in bad))
    if args.systick_elf:
        # The check must be able to fail: the emulated board times its bus
        # with SysTick.
        if not any(w in SYSTICK for _, w in scs_words(bin_of(args.systick_elf))):
            raise Failure(f"the scan finds no SysTick address in {args.systick_elf}, which uses it")
    print(f"no SysTick address: {len(found)} System Control Space words in the image, all the interrupt controller's")


TESTS = {
    "sensor": test_sensor,
    "absent": test_absent,
    "serial-input": test_serial_input,
    "quiet": test_quiet,
    "heap": test_heap,
    "microbit-absent": test_microbit_absent,
    "no-systick": test_no_systick,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("test", choices=TESTS)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--sim")
    ap.add_argument("--decode")
    ap.add_argument("--machine", choices=qemu_run.MACHINES, default="mps2-an385")
    ap.add_argument("--systick-elf", help="no-systick: an image that uses SysTick, which the scan must find")
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()
    for tool in ("elf", "sim", "decode", "systick_elf"):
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

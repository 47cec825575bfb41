#!/usr/bin/env python3
"""The micro:bit's image on our Cortex-M0 model of its board.

  boards     the board an image is for comes from its humitrace_board
             symbol; --board overrides an image that names none; a name we
             do not know, an empty one, or a --board that contradicts the
             image is exit 2, naming the file and what is wrong;
  strict     what the chip refuses or lacks stops the run, named (SysTick,
             a reserved offset, a read-only register written, a character
             written over one on the wire, BITMODE changed while the timer
             runs, a bus pin driving its line high);
  pins       the bus pins and the bus resolve each line as a wired AND, and
             a disconnected input buffer reads 0;
  native     the port's 69 lines, exit status and component calls are the
             native run's over a table of sensors and faults; --timing
             gives the chip's clock and serial rate, and a bus rate no byte
             of which passes 100 kHz, above the floor the port reaches,
             each minimum kept by more than 1 us;
  paths      the shortcuts give the plain path's outputs, and the profile
             names the ready-event poll [wait:uart-ready].
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# BAUDRATE 0x01D7E000 is the rate as a fraction of the 16 MHz clock.
BIT_US = 2**32 / (0x01D7E000 * 16e6) * 1e6


def sim(*args):
    return subprocess.run([os.path.join(ARGS.host, "humitrace-sim"), *args], capture_output=True, timeout=120)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def arm(name):
    return os.path.join(ARGS.arm, name)


PORT = None  # set in main: the port's image


def patched_board_name(tmp, name):
    """A copy of the port's image with humitrace_board's bytes replaced."""
    nm = subprocess.run([ARGS.nm, "-S", PORT], capture_output=True, text=True, check=True).stdout
    address, size = next((int(a, 16), int(s, 16)) for a, s, _, sym in
                         (line.split() for line in nm.splitlines() if len(line.split()) == 4)
                         if sym == "humitrace_board")
    headers = subprocess.run([ARGS.readelf, "-lW", PORT], capture_output=True, text=True, check=True).stdout
    offset = None
    for line in headers.splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            off, paddr, filesz = int(f[1], 16), int(f[3], 16), int(f[4], 16)
            if paddr <= address and address + size <= paddr + filesz:
                offset = off + address - paddr
    assert offset is not None, "humitrace_board in no segment"
    data = bytearray(read(PORT, "rb"))
    assert data[offset:offset + size] == b"microbit\0", data[offset:offset + size]
    data[offset:offset + size] = name.ljust(size, b"\0")[:size]
    path = os.path.join(tmp, "named.elf")
    with open(path, "wb") as f:
        f.write(data)
    return path


class Boards(unittest.TestCase):
    def test_the_image_names_its_board(self):
        for image, clock in ((PORT, "at 16 MHz, no flash wait states"), (arm("humitrace.elf"), "at 48 MHz, 0 flash")):
            with self.subTest(image=image):
                r = sim("--image", image, "--timing", "--timing-top", "0")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(clock, r.stderr.decode())

    def test_board_option(self):
        cases = [
            # the emulated board's image names none: it runs where it is told
            ("emulated image on emulated", arm("humitrace.elf"), "emulated", 0, ""),
            ("port on its own board", PORT, "microbit", 0, ""),
            # on the micro:bit, the emulated board's UART is no register
            ("emulated image on microbit", arm("humitrace.elf"), "microbit", 1, "0x40004008"),
            ("port on emulated", PORT, "emulated", 2,
             "--board emulated contradicts the image, which is for board microbit (its symbol humitrace_board)"),
            ("unknown board", PORT, "calliope", 2, "--board calliope: no such board; known: emulated, microbit"),
        ]
        for name, image, board, rc, message in cases:
            with self.subTest(name):
                r = sim("--image", image, "--board", board)
                self.assertEqual(r.returncode, rc, r.stderr)
                self.assertIn(message, r.stderr.decode())
                if rc == 2:
                    self.assertEqual(r.stdout, b"")
                    self.assertTrue(r.stderr.decode().startswith(f"humitrace-sim: --image {image}: "), r.stderr)

    def test_board_needs_an_image(self):
        r = sim("--board", "microbit")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--board needs --image", r.stderr.decode())

    def test_names_in_the_image(self):
        cases = [
            (b"microbat", 'names board "microbat" (its symbol humitrace_board), which is none of those known: '
                          "emulated, microbit"),
            (b"", "its symbol humitrace_board"),
            (b"micro\x01it", "no printable character"),
            (b"microbitX", "not NUL-terminated"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, message in cases:
                with self.subTest(name=name):
                    path = patched_board_name(tmp, name)
                    r = sim("--image", path)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    self.assertIn(f"--image {path}: ", r.stderr.decode())
                    self.assertIn(message, r.stderr.decode())

    def test_no_wait_states_on_the_port(self):
        r = sim("--image", PORT, "--wait-states", "1")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--wait-states 1: board microbit has no flash wait states", r.stderr.decode())


class Strict(unittest.TestCase):
    CASES = {
        "systick_read": "read of 0xE000E018, a SysTick register: this chip has no SysTick",
        "systick_write": "write to 0xE000E010, a SysTick register: this chip has no SysTick",
        "reserved": "read of 0x40002520, which is no register of UART0",
        "in_written": "write to GPIO's IN, which is read only",
        "txd_overrun": "UART0's TXD written while the character before is still on the wire",
        "bitmode_running": "TIMER0's BITMODE written while the timer runs",
        "push_pull_high": "GPIO P0.0 drives SCL high",
    }

    def test_each_refused_access_stops_the_run_named(self):
        for case, message in self.CASES.items():
            with self.subTest(case):
                image = arm(f"microbit-strict-{case}.elf")
                r = sim("--image", image)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout.decode(), f"case {case}\n")
                self.assertRegex(r.stderr.decode(), re.escape(f"{image}: {message}") + r".* at PC 0x[0-9A-F]{8} \(main\+")


class Pins(unittest.TestCase):
    def test_wired_and(self):
        r = sim("--image", arm("microbit-strict-wired_and.elf"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "".join(f"{line}\n" for line in [
            "case wired_and",
            "reset scl 0",                 # out of reset the input buffer is disconnected
            "released scl 1", "released sda 1",
            "scl driven low: scl 0", "scl driven low: sda 1",
            "sda driven low: scl 1", "sda driven low: sda 0",
            "disconnected input: scl 0",   # the line is high, the pin reads 0
            "input, latch 0: scl 1",       # an input drives nothing
            "let through",
        ]))

    def test_the_sensor_holding_sda_is_seen_at_the_pin(self):
        # The sensor stuck holding SDA low: the master sees it through IN,
        # clears the bus as natively, and the lines are the native run's.
        for fault in ("sda-low@1", "scl-low@1"):
            with self.subTest(fault):
                n, p = sim("--fault", fault), sim("--image", PORT, "--fault", fault)
                self.assertEqual((p.returncode, p.stdout), (n.returncode, n.stdout))


def calls(log):
    # The component calls without their times: the port runs at its own pace.
    return [re.sub(r"^\s*[0-9.]+ us\s+", "", line) for line in log.splitlines()]


class Native(unittest.TestCase):
    STIMULI = [
        [], ["--absent"], ["--rh", "80", "--temp", "-10"], ["--rh", "0", "--temp", "85"],
        ["--fault", "nack-addr@3"], ["--fault", "nack-reg@2"], ["--fault", "nack-read@4"],
        ["--fault", "arbitration@5"], ["--fault", "bus-error@2"], ["--fault", "stretch@3:3000"],
        ["--fault", "sda-glitch@6.3"], ["--fault", "nack-addr@1", "--fault", "stretch@7:500"],
    ]

    def test_lines_and_calls_are_the_native_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            for stimulus in self.STIMULI:
                with self.subTest(stimulus=" ".join(stimulus)):
                    nlog, plog = os.path.join(tmp, "n.log"), os.path.join(tmp, "p.log")
                    n = sim(*stimulus, "--bus-log", nlog)
                    p = sim("--image", PORT, *stimulus, "--bus-log", plog)
                    self.assertEqual(p.returncode, n.returncode, p.stderr)
                    self.assertEqual(p.stdout, n.stdout)
                    self.assertEqual(p.stdout.count(b"\n"), 69)
                    self.assertEqual(calls(read(plog)), calls(read(nlog)))

    def test_reset_gives_a_second_run(self):
        r = sim("--image", PORT, "--reset-at", "30000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"start of i2c"), 2)

    def test_timing_has_the_chips_clock_and_rate(self):
        r = sim("--image", PORT, "--timing", "--timing-top", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode()
        chars = len(r.stdout)
        wire = re.search(r"timing: UART wire +([0-9.]+) us \(([0-9]+) characters x 10 x ([0-9.]+) us\)", err)
        self.assertIsNotNone(wire, err)
        self.assertEqual(int(wire[2]), chars)
        self.assertAlmostEqual(float(wire[3]), BIT_US, places=6)
        self.assertAlmostEqual(float(wire[1]), chars * 10 * BIT_US, delta=0.002)
        self.assertIn("monitor: violations master 0, sensor 0, fault 0, other 0", err)
        self.assertIn("cycles at 16 MHz", err)

    def test_bus_rate_at_the_chips_clock(self):
        # Standard mode allows no byte above 100 kHz. The floor is what the
        # port's pin and tick accesses allow the master at 16 MHz (56 kHz
        # on this model, README): a port change that lengthens the bit,
        # such as a slower tick read, falls below it.
        r = sim("--image", PORT, "--timing", "--timing-top", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode()
        rate = re.search(r"^timing: SCL +([0-9.]+) to ([0-9.]+) kHz averaged over each byte \(([0-9]+) bytes", err, re.M)
        self.assertIsNotNone(rate, err)
        slowest, fastest, nbytes = float(rate[1]), float(rate[2]), int(rate[3])
        self.assertEqual(nbytes, 98)
        self.assertLessEqual(fastest, 100.0)
        self.assertGreaterEqual(slowest, 55.0)
        # Every minimum kept with room for a real bus's slower edges.
        margins = re.findall(r"^monitor: master's smallest (.+?) [0-9.]+ us \(minimum [0-9.]+, margin \+?(-?[0-9.]+)\)",
                             err, re.M)
        self.assertGreaterEqual(len(margins), 5, err)
        for name, margin in margins:
            with self.subTest(name):
                self.assertGreater(float(margin), 1.0)

    def test_waveform_and_its_decoder_at_the_chips_rate(self):
        with tempfile.TemporaryDirectory() as tmp:
            vcd = os.path.join(tmp, "run.vcd")
            r = sim("--image", PORT, "--vcd", vcd)
            self.assertEqual(r.returncode, 0, r.stderr)
            pvs = read(os.path.join(tmp, "run.pvs"), "rb")
            baud = round(1e6 / BIT_US)
            self.assertIn(b"@ByteArray(" + bytes(f"\\x{baud & 0xFF:x}\\x{baud >> 8 & 0xFF:x}\\x{baud >> 16:x}", "ascii"),
                          pvs)


class Paths(unittest.TestCase):
    """The shortcuts (the block core, the ready-event poll counted at once)
    against the plain path, over a clean, a faulted and a reset run."""

    def outputs(self, tmp, tag, *args):
        files = {k: os.path.join(tmp, f"{tag}.{k}") for k in ("vcd", "log", "folded", "info")}
        r = sim("--image", PORT, *args, "--timing", "--vcd", files["vcd"], "--bus-log", files["log"],
                "--profile", files["folded"], "--coverage", files["info"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout, r.stderr, {k: read(f, "rb") for k, f in files.items() if k != "vcd"}, read(files["vcd"], "rb")

    def test_shortcuts_give_the_plain_paths_outputs(self):
        with tempfile.TemporaryDirectory() as tmp:
            for stimulus in ([], ["--fault", "stretch@3:3000"], ["--reset-at", "12345.6"]):
                with self.subTest(stimulus=" ".join(stimulus)):
                    fast = self.outputs(tmp, "fast", *stimulus)
                    for plain_flag in ("--exact-core", "--no-shortcuts"):
                        self.assertEqual(self.outputs(tmp, "plain", *stimulus, plain_flag), fast, plain_flag)

    def test_the_ready_event_poll_is_a_wait(self):
        with tempfile.TemporaryDirectory() as tmp:
            folded = os.path.join(tmp, "run.folded")
            r = sim("--image", PORT, "--profile", folded)
            self.assertEqual(r.returncode, 0, r.stderr)
            waits = [line for line in read(folded).splitlines() if line.rsplit(" ", 1)[0].endswith(
                "UART_UartPutString;[wait:uart-ready]")]
            self.assertTrue(waits, read(folded))
            # A character takes 86.8 us on the wire, 1389 cycles: most of
            # each is the wait for its TXDRDY.
            self.assertGreater(sum(int(line.split(" ")[-1]) for line in waits), 1000 * len(r.stdout))
            # The master's deadline waits capture TIMER0 and read CC[0] each
            # lap: waits on the timer, under the master's steps.
            timer = [line for line in read(folded).splitlines()
                     if line.rsplit(" ", 1)[0].endswith("::clock_bit;[wait:timer]")]
            self.assertTrue(timer, read(folded))


def main():
    global ARGS, PORT
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the folder of humitrace-sim")
    parser.add_argument("--arm", required=True, help="the arm preset's build folder")
    parser.add_argument("--nm", default=shutil.which("arm-none-eabi-nm") or "arm-none-eabi-nm")
    parser.add_argument("--readelf", default=shutil.which("arm-none-eabi-readelf") or "arm-none-eabi-readelf")
    ARGS, rest = parser.parse_known_args()
    PORT = arm("humitrace-microbit.elf")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

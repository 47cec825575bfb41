#!/usr/bin/env python3
"""humitrace-sweep on the image's board, as a user runs it: the board and
its clean run's length come from humitrace-sim (--board-info, --report),
not from the sweep.

  report   humitrace-sim --board-info names the image's board and whether
           its flash takes wait states, running nothing; --report names
           them too (null natively) and the run's duration as --timing
           gives it;
  note     an axis the board lacks (wait states on the micro:bit) is left
           out with one note line in the summary, a JUnit property and a
           JSON field; on the emulated board no note and every run;
  resets   FROM:end:STEP and random:N:SEED span the clean run on the
           image's board, and follow a simulator that reports another
           length: no length is the sweep's own;
  refused  a simulator that names no board or no length, a file that is
           no image, and a span past the run's end are exit 2 with one
           line, nothing on standard output and no report file.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from sweep_support import run_tests

ARGS = None


def run(program, *args):
    return subprocess.run([os.path.join(ARGS.host, program), *args], capture_output=True, text=True, timeout=300)


def image(name):
    return os.path.join(ARGS.arm, name)


PORT, EMULATED = "humitrace-microbit.elf", "humitrace.elf"


class Scratch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-board-test-")

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def changing_sim(self, report="", board=""):
        """A humitrace-sim that runs the real one and then applies Python
        `report` to the dict `r` of the --report it wrote, and `board` to
        the dict `b` that --board-info printed."""
        path = self.path(f"changing-sim-{len(os.listdir(self.tmp.name))}")
        with open(path, "w") as f:
            f.write(f"""#!/usr/bin/env python3
import json, subprocess, sys
p = subprocess.run([{os.path.join(ARGS.host, "humitrace-sim")!r}] + sys.argv[1:], stdout=subprocess.PIPE)
if "--board-info" in sys.argv:
    b = json.loads(p.stdout)
    {board or "pass"}
    print(json.dumps(b))
else:
    sys.stdout.buffer.write(p.stdout)
if "--report" in sys.argv and "--board-info" not in sys.argv:
    f = sys.argv[sys.argv.index("--report") + 1]
    r = json.load(open(f))
    {report or "pass"}
    json.dump(r, open(f, "w"))
sys.exit(p.returncode)
""")
        os.chmod(path, 0o755)
        return path


def load(path):
    with open(path) as f:
        return json.load(f)


def resets_listed(*args):
    r = run("humitrace-sweep", *args, "--list")
    assert r.returncode == 0, r.stderr
    return [float(m) for m in re.findall(r"--reset-at ([0-9.]+)", r.stdout)]


class Report(Scratch):
    def test_board_info_names_the_board_and_runs_nothing(self):
        cases = [
            (["--image", image(PORT)], '{"name":"microbit","wait_states":false}\n'),
            (["--image", image(EMULATED)], '{"name":"emulated","wait_states":true}\n'),
            (["--image", image(EMULATED), "--board", "microbit"], '{"name":"microbit","wait_states":false}\n'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = run("humitrace-sim", *args, "--board-info", "--report", self.path("r.json"))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, want, ""))
                self.assertFalse(os.path.exists(self.path("r.json")), "nothing run, no report")
        r = run("humitrace-sim", "--board-info")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", "humitrace-sim: --board-info needs --image\n"))

    def test_the_report_names_the_board_and_the_runs_duration(self):
        cases = [
            (["--image", image(PORT)], {"name": "microbit", "wait_states": False}),
            (["--image", image(EMULATED)], {"name": "emulated", "wait_states": True}),
            (["--image", image(EMULATED), "--board", "emulated"], {"name": "emulated", "wait_states": True}),
            ([], None),
        ]
        for args, board in cases:
            with self.subTest(args=args):
                report = self.path("r.json")
                r = run("humitrace-sim", *args, "--timing", "--report", report)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = load(report)
                self.assertEqual(got["board"], board)
                duration = re.search(r"^timing: duration +([0-9.]+) us", r.stderr, re.M).group(1)
                self.assertEqual(got["duration_ns"], round(float(duration) * 1000))


class Note(Scratch):
    # (image, runs, the note's text or None): a NACK at one transaction at 0
    # and 2 wait states.
    CASES = [
        (PORT, 1, "note: board microbit has no flash wait states: the wait-states axis (0, 2 in the command line) "
                  "is left out, its image runs at 0 wait states"),
        (EMULATED, 2, None),
    ]

    def test_an_axis_the_board_lacks_is_left_out_with_one_note(self):
        for name, runs, note in self.CASES:
            with self.subTest(image=name):
                js, xml = self.path(name + ".json"), self.path(name + ".xml")
                r = run("humitrace-sweep", "--image", image(name), "--faults", "nack-reg", "--transactions", "5",
                        "--wait-states", "0,2", "--json", js, "--junit", xml)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout, rf"\ntotal +{runs} +{runs} +0\n")
                notes = [line for line in r.stdout.splitlines() if line.startswith("note:")]
                self.assertEqual(notes, [note] if note else [])
                report = load(js)
                self.assertEqual(report.get("note"), note[len("note: "):] if note else None)
                self.assertEqual(len(report["runs"]), runs)
                self.assertEqual(sum("--wait-states 2" in x["reproducer"] for x in report["runs"]), runs - 1)
                properties = {p.get("name"): p.get("value") for p in ET.parse(xml).getroot().iter("property")}
                self.assertEqual(properties.get("note"), note[len("note: "):] if note else None)

    def test_shards_of_the_port_merge_with_their_note(self):
        parts = []
        for k in (1, 2):
            parts.append(self.path(f"shard{k}.json"))
            r = run("humitrace-sweep", "--image", image(PORT), "--faults", "nack-reg,nack-read", "--transactions",
                    "5", "--wait-states", "0,2", "--shard", f"{k}/2", "--json", parts[-1])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run("humitrace-sweep", "--merge", *parts)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len([line for line in r.stdout.splitlines() if line.startswith("note: board microbit")]), 1)
        self.assertRegex(r.stdout, r"\ntotal +2 +2 +0\n")


class Resets(Scratch):
    def test_a_range_to_the_end_spans_the_boards_clean_run(self):
        # The clean run's length as --timing gives it, on each board.
        for name in (PORT, EMULATED):
            with self.subTest(image=name):
                t = run("humitrace-sim", "--image", image(name), "--timing")
                end = float(re.search(r"^timing: duration +([0-9.]+) us", t.stderr, re.M).group(1))
                times = resets_listed("--image", image(name), "--resets", "0:end:1000")
                self.assertEqual(times, [1000.0 * i for i in range(int(end // 1000) + 1)])
        # The port's run is longer than the emulated board's: a span of the
        # emulated board's length would stop short of its end.
        self.assertEqual(resets_listed("--image", image(PORT), "--resets", "0:end:1000")[-1], 131000)

    def test_random_resets_fall_anywhere_in_the_boards_clean_run(self):
        times = resets_listed("--image", image(PORT), "--resets", "random:300:5")
        self.assertEqual(len(times), 300)
        self.assertLess(max(times), 131891.553)
        self.assertGreater(max(times), 130000, "300 draws over 131.9 ms leave no 1.9 ms at the end untouched")

    def test_the_length_is_the_simulators_not_the_sweeps(self):
        # A simulator that reports a run of 60 ms: the spans follow it.
        sim = self.changing_sim(report="r['duration_ns'] = 60000000")
        self.assertEqual(resets_listed("--image", image(PORT), "--sim", sim, "--resets", "0:end:10000"),
                         [0.0, 10000.0, 20000.0, 30000.0, 40000.0, 50000.0, 60000.0])
        times = resets_listed("--image", image(PORT), "--sim", sim, "--resets", "random:300:5")
        self.assertLess(max(times), 60000)
        self.assertGreater(max(times), 57000)

    def test_the_wait_states_come_from_the_simulator_too(self):
        # The emulated board's image, reported as a board without them.
        sim = self.changing_sim(board="b = {'name': 'other', 'wait_states': False}")
        r = run("humitrace-sweep", "--image", image(EMULATED), "--sim", sim, "--faults", "nack-reg",
                "--transactions", "5", "--wait-states", "0,2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("note: board other has no flash wait states", r.stdout)
        self.assertRegex(r.stdout, r"\ntotal +1 +1 +0\n")


class Refused(Scratch):
    def test_what_the_board_makes_bad_is_refused(self):
        no_board = self.changing_sim(board="b = {}")
        no_length = self.changing_sim(report="r.pop('duration_ns')")
        cases = [
            (["--image", image(PORT), "--resets", "140000:end:10"],
             "humitrace-sweep: the command line: resets 140000:end:10: FROM after the clean run's end, 131891.553 us "
             "on the image's board\n"),
            (["--image", image(PORT), "--sim", no_board, "--faults", "nack-reg"],
             f"humitrace-sweep: `{no_board} --image {image(PORT)} --board-info` named no board (exit status 0); is "
             f"{no_board} a humitrace-sim older than this humitrace-sweep?\n"),
            (["--image", image(PORT), "--sim", no_length, "--resets", "random:3:1"],
             f"humitrace-sweep: the --report of the image's clean run `{no_length} --image {image(PORT)} --timing` "
             f"gives no duration; is {no_length} a humitrace-sim older than this humitrace-sweep?\n"),
            (["--image", self.path("none.elf"), "--faults", "nack-reg"],
             f"humitrace-sweep: humitrace-sim: --image {self.path('none.elf')}: not an ELF file\n"),
        ]
        with open(self.path("none.elf"), "w") as f:
            f.write("no image\n")
        for args, message in cases:
            with self.subTest(args=args):
                r = run("humitrace-sweep", *args, "--json", self.path("r.json"))
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertTrue(r.stderr.startswith(message), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertFalse(os.path.exists(self.path("r.json")))


if __name__ == "__main__":
    run_tests(sys.modules[__name__])

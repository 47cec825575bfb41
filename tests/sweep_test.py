#!/usr/bin/env python3
"""humitrace-sweep as a user runs it, on the images of the arm preset.

  planted faults    the image without its bus clear and the one whose SCL
                    low phase is short fail, named by the property they
                    break, and each failure's reproducer repeats it; a
                    server that answers no exit status is left for a
                    process per run at once;
  resets            a run after a reset that differs is caught (through a
                    --sim that spoils it);
  references        a clean run broken alike in every run (two lines
                    swapped), an image of other firmware than the host
                    build, a native failure's native command, a master whose
                    stretch limit is not 1 ms;
  keep-failed       a failing run's files kept, its monitor lines in the
                    JUnit system-out;
  help              --help lists each axis as the README's table does;
  JUnit             read back with Python's XML parser: the suite's counts,
                    the testcase names, the reproducer in each failure;
  shards            --shard K/N parts merge (--merge) to the whole campaign,
                    and a missing or doubled shard is refused;
  bad input         exit 2 with the file and line, and no report file.
"""

import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from sweep_support import run_tests, stop_sweep

ARGS = None


def sweep(*args, cwd=None):
    return subprocess.run([os.path.join(ARGS.host, "humitrace-sweep"), *args], capture_output=True, text=True,
                          cwd=cwd, timeout=300)


def image(name):
    return os.path.join(ARGS.arm, name)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-test-")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class PlantedFaults(Scratch):
    def test_no_bus_clear_fails_the_faults_a_bus_clear_frees(self):
        # A stretch past the time-out and SDA held for 30 us of clocking
        # leave the sensor on SDA; only the bus clear frees it. A NACK does
        # not need it.
        junit = self.path("run.xml")
        r = sweep("--image", image("master-no-bus-clear.elf"), "--faults", "stretch,sda-low,nack-reg",
                  "--transactions", "5", "--stretch-us", "1500", "--sda-low-us", "30", "--junit", junit)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("failing runs (2), each with its reproducer:", r.stdout)
        suite = ET.parse(junit).getroot().find("testsuite")
        failed = {c.get("name"): c.find("failure") for c in suite.iter("testcase") if c.find("failure") is not None}
        self.assertEqual(sorted(failed), ["image ws0 sda-low@5:30", "image ws0 stretch@5:1500"])
        for name, failure in failed.items():
            self.assertEqual(failure.get("type"), "reach")
            # Transaction 6 (line 8) can no longer start.
            self.assertIn("line 8 `l_reg_0 value:-1` is not the clean run's `l_reg_0 value:151`",
                          failure.get("message"))
            reproducer = failure.text.split("reproducer: ")[1].strip()
            self.assertIn(reproducer, r.stdout)
            again = subprocess.run(shlex.split(reproducer), capture_output=True, timeout=60)
            self.assertEqual(again.returncode, 0)
            self.assertEqual(again.stdout.split(b"\n\r")[7], b"l_reg_0 value:-1", name)

    def test_the_summary_lists_the_first_20_failing_runs(self):
        # 48 runs of which 42 fail: 20 with their reproducers, the rest
        # counted; all 42 in the JSON report.
        report = self.path("run.json")
        r = sweep("--image", image("master-no-bus-clear.elf"), "--faults", "stretch,sda-low", "--transactions",
                  "all", "--stretch-us", "1500", "--sda-low-us", "30", "--json", report)
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(report) as f:
            failed = [run for run in json.load(f)["runs"] if run["verdict"] == "fail"]
        self.assertGreater(len(failed), 20)
        listed = r.stdout.split(f"failing runs ({len(failed)}), each with its reproducer:\n")[1].split("\n")
        names = [line.split(": ")[0].strip() for line in listed[:40:2]]
        self.assertEqual(names, [run["name"] for run in failed[:20]])
        self.assertEqual(listed[40], f"  ... and {len(failed) - 20} more (all of them in --junit and --json)")

    def test_servers_judge_as_processes_do(self):
        # Many runs to a humitrace-sim-image process, or each a process of
        # its own: the same verdicts, properties and messages, failures
        # included.
        campaign = self.path("mixed.toml")
        with open(campaign, "w") as f:
            f.write('[[run]]\non = "native,image"\nfaults = "stretch,sda-low,nack-reg,arbitration"\n'
                    'transactions = "2,5"\nstretch-us = [1500]\nsda-low-us = "30"\nwait-states = [0, 2]\n\n'
                    '[[run]]\nresets = "0:2000:400"\n\n'
                    '[[run]]\non = "native,image"\nregisters = "random:4:3"\n')
        records = {}
        for mode in ((), ("--process-per-run",)):
            out = self.path("runs%d.json" % len(mode))
            r = sweep("--image", image("master-no-bus-clear.elf"), "--campaign", campaign, "--json", out, *mode)
            self.assertIn(r.returncode, (0, 1), r.stderr)
            with open(out) as f:
                records[mode] = [{k: v for k, v in run.items() if k != "wall_ms"} for run in json.load(f)["runs"]]
        served, alone = records[()], records[("--process-per-run",)]
        self.assertEqual(served, alone)
        self.assertTrue(any(run["verdict"] != "pass" for run in served))

    def test_a_server_that_answers_no_status_is_left_for_a_process(self):
        # A humitrace-sim-image that answers each request with what no exit
        # status is (a status has three digits at most) and then, whatever
        # comes, stays silent: each run is run again as a process of its
        # own at once, with the verdicts of --process-per-run, long before
        # the bound would kill it. The sweep serves its runs only with the
        # humitrace-sim beside it: a copy, in a folder with the real
        # humitrace-sim and the wrong server.
        folder = self.path("tools")
        os.mkdir(folder)
        own = os.path.join(folder, "humitrace-sweep")
        shutil.copy(os.path.join(ARGS.host, "humitrace-sweep"), own)
        os.symlink(os.path.abspath(os.path.join(ARGS.host, "humitrace-sim")), os.path.join(folder, "humitrace-sim"))
        server = os.path.join(folder, "humitrace-sim-image")
        args = ["--image", image("humitrace.elf"), "--faults", "nack-reg,stretch", "--transactions", "3",
                "--bound", "10"]

        def verdicts(*extra):
            out = self.path("runs.json")
            started = time.monotonic()
            r = subprocess.run([own, *args, *extra, "--json", out], capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertLess(time.monotonic() - started, 10)
            with open(out) as f:
                return [{k: v for k, v in run.items() if k != "wall_ms"} for run in json.load(f)["runs"]]
        alone = verdicts("--process-per-run")
        for answer in ["123456789", "1234567890123456", "4000\n", "x\n", "\n"]:
            with self.subTest(answer=answer):
                marker = self.path("served")
                with open(server, "w") as f:
                    f.write(f"""#!/usr/bin/env python3
import os, signal
signal.alarm(60)
open({marker!r}, "w").close()
os.read(0, 65536)
os.write(1, {answer.encode()!r})
while os.read(0, 65536):
    pass
""")
                os.chmod(server, 0o755)
                self.assertEqual(verdicts(), alone)
                self.assertTrue(os.path.exists(marker))
                os.unlink(marker)

    def test_short_low_phase_is_a_master_violation(self):
        r = sweep("--image", image("master-short-low.elf"), "--faults", "nack-addr", "--transactions", "3")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stdout, r"image ws0 nack-addr@3: master: the monitor charges \d+ violations to the master")

    def test_shipped_image_passes(self):
        r = sweep("--image", image("humitrace.elf"), "--faults", "stretch,sda-low", "--transactions", "5,24",
                  "--stretch-us", "300,1500", "--wait-states", "0,2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # 2 transactions x (2 stretches + 3 kinds of SDA held) x 2 wait states.
        self.assertRegex(r.stdout, r"\ntotal +20 +20 +0\n")

    def test_sda_held_longer_than_a_bus_clear(self):
        # Each START's bus clear clocks ten times: 100 us outlasts 5's and
        # is freed by 6's, 200 us takes 5's and 6's and is freed by 7's,
        # 1,000 us by 15's; from 23 and 24 they outlast the run and hold SDA
        # at the end. The shipped master passes them all; without its bus
        # clear no START frees a target: the transaction after each reach,
        # 24 after 23's 100 us among them, is not the clean run's.
        args = ("--faults", "sda-low", "--transactions", "5,23,24", "--sda-low-us", "100,200,1000")
        r = sweep("--image", image("humitrace.elf"), "--on", "native,image", *args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"\ntotal +18 +18 +0\n")
        r = sweep("--image", image("master-no-bus-clear.elf"), *args)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        failed = re.findall(r"^  image ws0 (sda-low@\S+): (\w+):", r.stdout, re.M)
        self.assertEqual(failed, [("sda-low@5:100", "reach"), ("sda-low@5:200", "reach"), ("sda-low@5:1000", "reach"),
                                  ("sda-low@23:100", "reach")])


class Resets(Scratch):
    def spoiling_sim(self, what):
        """A humitrace-sim that spoils a run with a reset: the run after it
        (`next`) or the run it cuts (`cut`)."""
        path = self.path("spoiling-sim")
        with open(path, "w") as f:
            f.write(f"""#!/usr/bin/env python3
import subprocess, sys
r = subprocess.run([{os.path.join(ARGS.host, "humitrace-sim")!r}] + sys.argv[1:], capture_output=True)
out = r.stdout
if "--reset-at" in sys.argv:
    at = out.rfind(b"start of i2c ")
    if {what!r} == "next":
        out = out[:at] + out[at:].replace(b"l_config_0 value:27", b"l_config_0 value:28", 1)
    else:
        out = out[:at].replace(b"start of i2c ", b"start of I2C ", 1) + out[at:]
sys.stdout.buffer.write(out)
sys.stderr.buffer.write(r.stderr)
sys.exit(r.returncode)
""")
        os.chmod(path, 0o755)
        return path

    def test_a_reset_that_leaves_the_next_run_different(self):
        r = sweep("--image", image("humitrace.elf"), "--resets", "20000:30000:10000", "--sim",
                  self.spoiling_sim("next"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("image ws0 reset@20000: reset: the run after the reset is not a clean run: line 2 "
                      "`l_config_0 value:28`, the clean run's `l_config_0 value:27`", r.stdout)
        self.assertRegex(r.stdout, r"\ntotal +2 +0 +2 +reset 2\n")

    def test_a_cut_run_that_is_no_prefix_of_a_clean_run(self):
        r = sweep("--image", image("humitrace.elf"), "--resets", "20000", "--sim", self.spoiling_sim("cut"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("reset: the cut run is not a prefix of a clean run: line 1 `start of I2C `", r.stdout)

    def test_resets_on_the_shipped_image_pass(self):
        r = sweep("--image", image("humitrace.elf"), "--resets", "random:12:3")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def wrapping_sim(path, spoil):
    """A humitrace-sim that runs the real one and passes its stdout through
    `spoil`, Python source of a function of (argv, stdout bytes)."""
    with open(path, "w") as f:
        f.write(f"""#!/usr/bin/env python3
import subprocess, sys
r = subprocess.run([{os.path.join(ARGS.host, "humitrace-sim")!r}] + sys.argv[1:], capture_output=True)
{spoil}
sys.stdout.buffer.write(spoil(sys.argv[1:], r.stdout))
sys.stderr.buffer.write(r.stderr)
sys.exit(r.returncode)
""")
    os.chmod(path, 0o755)
    return path


class References(Scratch):
    """The clean runs every verdict is judged against, and the native runs
    of the `native` property, checked before any run."""

    def test_a_broken_clean_run_stops_the_campaign(self):
        # Lines 11 and 12 swapped: in the image's firmware (a test image),
        # or in the host build's (a humitrace-sim whose native runs swap
        # them). Every run would pass against a clean run broken alike.
        swap_native = wrapping_sim(self.path("swapping-sim"), """def spoil(argv, out):
    if "--image" in argv:
        return out
    lines = out.split(b"\\n\\r")
    lines[10], lines[11] = lines[11], lines[10]
    return b"\\n\\r".join(lines)""")
        swapped = image("app-swapped-lines.elf")
        for args, clean in [
            (["--image", swapped, "--faults", "nack-reg,stretch", "--transactions", "5"],
             f"{ARGS.host}/humitrace-sim --image {swapped} --timing"),
            (["--image", swapped, "--resets", "20000", "--no-native"],
             f"{ARGS.host}/humitrace-sim --image {swapped} --timing"),
            (["--faults", "nack-reg", "--transactions", "5", "--sim", swap_native], f"{swap_native} --timing"),
        ]:
            with self.subTest(args=args):
                junit = self.path("run.xml")
                r = sweep(*args, "--junit", junit)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"humitrace-sweep: the clean run `{clean}` is broken: line 11: missing "
                                           "(expected \"l_reg_0_36 value:\"); every run is judged against it, "
                                           "so none is run\n")
                self.assertFalse(os.path.exists(junit))

    def test_an_image_of_other_firmware_than_the_host_build(self):
        # The host build's native runs print line 4 from another register,
        # consistently: the decoder passes each run, only the pair tells.
        other = wrapping_sim(self.path("other-sim"), """def spoil(argv, out):
    return out if "--image" in argv else out.replace(b"l_config_0 value:133", b"l_config_0 value:0", 1)""")
        shipped = image("humitrace.elf")
        axes = ["--image", shipped, "--faults", "nack-reg", "--transactions", "5", "--sim", other]
        r = sweep(*axes, "--json", self.path("r.json"))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.count("\n"), 1)
        for part in (f"the image {shipped} is of other firmware than the host build's {other}, "
                     "or the host build is stale",
                     f"`{other} --image {shipped} --timing` and `{other} --timing` differ at line 4: "
                     "`l_config_0 value:133` on the image, `l_config_0 value:0` natively",
                     "rebuild the host preset", "--no-native"):
            self.assertIn(part, r.stderr)
        self.assertFalse(os.path.exists(self.path("r.json")))
        # Judged without the native runs, the image passes.
        r = sweep(*axes, "--no-native")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_native_failure_names_the_native_command(self):
        # Native runs with a fault print line 2 otherwise: the clean runs
        # agree, the faulted pair does not.
        other = wrapping_sim(self.path("faulted-sim"), """def spoil(argv, out):
    if "--image" in argv or "--fault" not in argv:
        return out
    return out.replace(b"l_config_0 value:27", b"l_config_0 value:26", 1)""")
        r = sweep("--image", image("humitrace.elf"), "--faults", "nack-reg", "--transactions", "5", "--sim", other)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("image ws0 nack-reg@5: native: line 2 `l_config_0 value:27` is not the native run's "
                      f"`l_config_0 value:26`; the native run: {other} --fault nack-reg@5 --timing", r.stdout)

    def test_the_master_limit_is_the_runs_to_show(self):
        # A master that gives up on a stretch after 250 us, not 1 ms: the
        # 300 us stretches time out, and at transaction 24 the sensor keeps
        # SDA to the end.
        r = sweep("--image", image("master-short-timeout.elf"), "--faults", "stretch", "--transactions", "5,24",
                  "--stretch-us", "300,1500", "--wait-states", "0,2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"\ntotal +8 +8 +0\n")


class Help(unittest.TestCase):
    def test_help_lists_each_axis_as_the_readme_table_does(self):
        r = sweep("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        helped = dict(re.findall(r"^  --([a-z-]+) TEXT +(.*)$", r.stdout, re.M))
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        table = text[text.index("| axis | values | default |"):]
        table = table[:table.index("\n\n")]
        rows = [[cell.strip() for cell in line.strip("|").split(" | ")] for line in table.splitlines()[2:]]
        self.assertEqual(len(rows), 11)
        for axis, values, default in rows:
            key = axis.strip("`").lstrip("-")
            self.assertEqual(helped.get(key), (values + "; default: " + default).replace("`", ""), key)


class KeepFailed(Scratch):
    def test_each_failing_run_keeps_its_files(self):
        kept, junit = self.path("kept"), self.path("run.xml")
        r = sweep("--image", image("master-no-bus-clear.elf"), "--faults", "stretch,nack-reg", "--transactions",
                  "5", "--stretch-us", "1500", "--keep-failed", kept, "--junit", junit)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(os.listdir(kept), ["image_ws0_stretch@5:1500"])
        run = os.path.join(kept, "image_ws0_stretch@5:1500")
        self.assertEqual(sorted(os.listdir(run)), ["bus.log", "run.gtkw", "run.pvs", "run.vcd", "stderr", "stdout",
                                                   "timing.txt", "verdict.txt"])

        def read(name):
            with open(os.path.join(run, name), "rb") as f:
                return f.read().decode()
        reproducer = ("build/host/humitrace-sim --image build/arm/master-no-bus-clear.elf --fault stretch@5:1500 "
                      "--timing")
        again = subprocess.run([os.path.join(ARGS.host, "humitrace-sim"), "--image",
                                image("master-no-bus-clear.elf"), "--fault", "stretch@5:1500"],
                               capture_output=True, timeout=60)
        self.assertEqual(read("stdout").encode(), again.stdout)
        self.assertIn("I2C_I2CMasterReadByte(ackNack=0) = 0xFFFFFFFF failed", read("bus.log"))
        self.assertTrue(read("run.vcd").startswith("$"))
        self.assertIn(f'[dumpfile] "{run}/run.vcd"', read("run.gtkw"))
        self.assertRegex(read("timing.txt"), r"(?s)^timing: duration .*\nmonitor: violations master 0")
        self.assertTrue(read("verdict.txt").startswith(
            "image ws0 stretch@5:1500: reach: line 8 `l_reg_0 value:-1` is not the clean run's"))
        self.assertIn("reproducer: " + reproducer.replace("build/host", ARGS.host).replace("build/arm", ARGS.arm),
                      read("verdict.txt"))
        # The JUnit testcase carries the run's monitor lines.
        case = [c for c in ET.parse(junit).getroot().iter("testcase") if c.find("failure") is not None]
        self.assertEqual(len(case), 1)
        out = case[0].find("system-out").text
        self.assertIn("monitor: violations master 0, sensor 0, fault 0, other 0\n", out)
        self.assertNotIn("timing:", out)

        r = sweep("--image", image("master-no-bus-clear.elf"), "--faults", "nack-reg", "--keep-failed", kept)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"--keep-failed {kept}: not empty", r.stderr)

    def test_runs_whose_folder_names_collide_are_numbered(self):
        # Three register files whose names differ only in a character a
        # folder's name leaves out: their failing runs' names come out alike,
        # and the folders are NAME, NAME-2 and NAME-3, one run each.
        data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "default.i2cdump")
        os.mkdir(self.path("dumps"))
        labels = ["x y.i2cdump", "x#y.i2cdump", "x_y.i2cdump"]
        for label in labels:
            shutil.copy(data, os.path.join(self.path("dumps"), label))
        kept = self.path("kept")
        r = sweep("--image", image("master-no-bus-clear.elf"), "--faults", "stretch", "--transactions", "5",
                  "--stretch-us", "1500", "--registers", self.path("dumps"), "--keep-failed", kept)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        name = "image_ws0_x_y.i2cdump_stretch@5:1500"
        folders = sorted(os.listdir(kept))
        self.assertEqual(folders, [name, name + "-2", name + "-3"])
        runs = set()
        for folder in folders:
            with open(os.path.join(kept, folder, "verdict.txt")) as f:
                verdict = f.read()
            runs.update(label for label in labels if verdict.startswith(f"image ws0 {label} stretch@5:1500: "))
        self.assertEqual(runs, set(labels))


class ShardsAndJUnit(Scratch):
    AXES = ["--faults", "nack-reg,bus-error,absent", "--transactions", "2,7,21", "--registers", "random:2:4"]

    def test_junit_fields(self):
        junit = self.path("all.xml")
        r = sweep(*self.AXES, "--junit", junit)
        self.assertEqual(r.returncode, 0, r.stderr)
        root = ET.parse(junit).getroot()
        self.assertEqual(root.tag, "testsuites")
        suite = root.find("testsuite")
        # 2 images x (absent + 2 kinds x 3 transactions).
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("14", "0", "0"))
        names = [c.get("name") for c in suite.iter("testcase")]
        self.assertEqual(len(set(names)), 14)
        self.assertIn("native random 1 of seed 4 bus-error@21", names)
        self.assertEqual({c.get("classname") for c in suite.iter("testcase")},
                         {"the command line.absent", "the command line.nack-reg", "the command line.bus-error"})

    def test_shards_merge_to_the_whole(self):
        whole = self.path("whole.json")
        # Its times are what it took: the CPU of the sweep and the runs it
        # waited for (this process's children's, measured around it), the
        # wall time within the call's.
        def children_cpu():
            u = resource.getrusage(resource.RUSAGE_CHILDREN)
            return u.ru_utime + u.ru_stime
        cpu, wall = children_cpu(), time.monotonic()
        self.assertEqual(sweep(*self.AXES, "--json", whole).returncode, 0)
        cpu, wall = children_cpu() - cpu, time.monotonic() - wall
        with open(whole) as f:
            j = json.load(f)
        self.assertLessEqual(j["wall_s"], wall)
        self.assertGreater(j["wall_s"], 0)
        self.assertLessEqual(j["cpu_s"], cpu)
        self.assertGreaterEqual(j["cpu_s"], 0.9 * cpu - 0.01)
        parts = []
        for k in (1, 2, 3):
            parts.append(self.path(f"part{k}.json"))
            r = sweep(*self.AXES, "--shard", f"{k}/3", "--json", parts[-1])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"campaign: {[5, 5, 4][k - 1]} runs of 14 (shard {k}/3)", r.stdout)
        merged_junit = self.path("merged.xml")
        r = sweep("--merge", *parts, "--junit", merged_junit, "--json", self.path("merged.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\ntotal +14 +14 +0\n")
        # Each shard ran the references its own runs need: the merge counts
        # every shard's.
        references = 0
        for part in parts:
            with open(part) as f:
                references += json.load(f)["reference_runs"]
        with open(self.path("merged.json")) as f:
            merged = json.load(f)
        self.assertEqual(merged["reference_runs"], references)
        # The slowest shard's wall time, the sum of the shards' CPU.
        shards = []
        for part in parts:
            with open(part) as f:
                shards.append(json.load(f))
        self.assertEqual(merged["wall_s"], max(x["wall_s"] for x in shards))
        self.assertAlmostEqual(merged["cpu_s"], sum(x["cpu_s"] for x in shards), places=9)
        self.assertIn(f", {references} reference runs\n", r.stdout)

        def runs(path):
            with open(path) as f:
                return [(x["index"], x["name"], x["verdict"], x["reproducer"]) for x in json.load(f)["runs"]]
        self.assertEqual(runs(self.path("merged.json")), runs(whole))
        suite = ET.parse(merged_junit).getroot().find("testsuite")
        self.assertEqual(suite.get("tests"), "14")

        r = sweep("--merge", parts[0], parts[2])
        self.assertEqual(r.returncode, 2)
        self.assertIn("shard 2/3 is in no file given (5 of the campaign's 14 runs)", r.stderr)
        r = sweep("--merge", parts[0], parts[1], parts[0])
        self.assertEqual(r.returncode, 2)
        self.assertIn("both hold shard 1/3", r.stderr)

    def test_list_is_the_runs_command_lines(self):
        r = sweep(*self.AXES, "--shard", "2/3", "--list")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 5)
        self.assertTrue(all(shlex.split(line)[0].endswith("humitrace-sim") for line in lines))
        self.assertIn("--fault nack-reg@7", lines[0])  # run 1 of the whole, the second


def hits(tracefile):
    """The (file, line) pairs an lcov tracefile counts as run, and its
    taken branches (file, line, block, branch)."""
    lines, branches, source = set(), set(), None
    with open(tracefile) as f:
        for text in f:
            kind, _, rest = text.strip().partition(":")
            if kind == "SF":
                source = rest
            elif kind == "DA" and int(rest.split(",")[1]) > 0:
                lines.add((source, int(rest.split(",")[0])))
            elif kind == "BRDA" and rest.split(",")[3] not in ("-", "0"):
                branches.add((source, *rest.split(",")[:3]))
    return lines, branches


class Coverage(Scratch):
    def test_merged_over_the_runs(self):
        merged = self.path("merged.info")
        r = sweep("--image", image("humitrace.elf"), "--faults", "nack-reg,bus-error,arbitration", "--transactions",
                  "5", "--coverage", merged)
        self.assertEqual(r.returncode, 0, r.stderr)
        one = self.path("one.info")
        subprocess.run([os.path.join(ARGS.host, "humitrace-sim"), "--image", image("humitrace.elf"), "--fault",
                        "nack-reg@5", "--coverage", one], capture_output=True, check=True, timeout=60)
        merged_lines, merged_branches = hits(merged)
        one_lines, one_branches = hits(one)
        self.assertLessEqual(one_lines, merged_lines)
        self.assertLessEqual(one_branches, merged_branches)
        # A lost arbitration and a bus error take branches a NACK does not.
        self.assertGreater(len(merged_branches), len(one_branches))

    def test_needs_the_image(self):
        out = self.path("x.info")
        r = sweep("--faults", "absent", "--coverage", out)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--coverage " + out + ": the coverage is the image's; give --image", r.stderr)
        self.assertFalse(os.path.exists(out))


class BadInput(Scratch):
    def test_campaign_errors_name_file_and_line(self):
        campaign = self.path("bad.toml")
        with open(campaign, "w") as f:
            f.write("[[run]]\nfaults = \"stretch\"\n\n[[run]]\nresets = \"0:10:0\"\n")
        junit = self.path("out.xml")
        r = sweep("--image", image("humitrace.elf"), "--campaign", campaign, "--junit", junit)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, f"humitrace-sweep: {campaign}:5: resets: 0:10:0: expected FROM:TO:STEP in us "
                                   "(0 <= FROM <= TO, STEP from 0.001), random:N:SEED or a time\n")
        self.assertFalse(os.path.exists(junit))

    def test_usage_errors(self):
        for args, message in [
            (["--faults", "nack"], "--faults nack: expected all or fault kinds"),
            (["--resets", "0:10:1"], "the command line: resets need the image (--on image)"),
            (["--faults", "absent", "--shard", "3/2"], "--shard 3/2: expected K/N with 1 <= K <= N"),
            (["--faults", "absent", "--junit", "-"], "--junit -: standard output already carries the summary"),
            ([], "nothing to run"),
            (["--faults", "absent", "--image", "no-such.elf"], "--image no-such.elf: no such file"),
            # A folder is no image either: refused under the option's name.
            (["--faults", "absent", "--image", "."], "--image .: "),
            # A merge judges nothing: an option of a campaign's runs is refused.
            *[(["--merge", "a.json", *extra], "--merge takes only --junit and --json besides its files")
              for extra in (["--no-native"], ["--shard", "1/2"], ["--faults", "absent"], ["--list"],
                            ["--image", "img.elf"], ["--keep-failed", "kept"], ["--coverage", "c.info"])],
        ]:
            r = sweep(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertTrue(r.stderr.startswith("humitrace-sweep: " + message), r.stderr)
            self.assertEqual(r.stdout, "")

    def test_an_image_the_simulator_refuses(self):
        bad = self.path("bad.elf")
        with open(bad, "wb") as f:
            f.write(b"not an ELF")
        r = sweep("--image", bad, "--faults", "absent")
        self.assertEqual(r.returncode, 2)
        self.assertIn("bad.elf", r.stderr)
        self.assertEqual(r.stdout, "")


def bounded_child():
    """A child that a regression to a runaway allocation aborts rather
    than takes the machine's memory."""
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def measured(argv, feed=None, timeout=120):
    """argv's exit status, standard output and peak resident set in KiB,
    `feed` (a head, then a byte to repeat up to a size) written to its
    standard input by a thread until it stops reading; killed past
    `timeout` seconds. The bytes are made as they are written: a child's
    peak counts the parent's memory at the fork."""
    import threading
    p = subprocess.Popen(argv, stdin=subprocess.PIPE if feed else subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, preexec_fn=bounded_child)

    def write():
        head, fill, size = feed
        chunk = fill * (1 << 20)
        try:
            p.stdin.write(head)
            for _ in range(0, size - len(head), len(chunk)):
                p.stdin.write(chunk)
            p.stdin.close()
        except BrokenPipeError:
            pass  # it stopped reading
    writer = threading.Thread(target=write) if feed else None
    if writer:
        writer.start()
    timer = threading.Timer(timeout, p.kill)
    timer.start()
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    timer.cancel()
    if writer:
        writer.join()
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, out, usage.ru_maxrss


def files_of(folder):
    """Each file under `folder` and its bytes."""
    out = {}
    for root, _, names in os.walk(folder):
        for n in names:
            with open(os.path.join(root, n), "rb") as f:
                out[os.path.relpath(os.path.join(root, n), folder)] = f.read()
    return out


class HostileInputs(Scratch):
    """Each refused with exit 2 and its one line, before anything runs: in
    bounded time (the subprocess's time-out) and memory (1 GiB of address
    space), no input changed, no file made, nothing on standard output."""

    def setUp(self):
        super().setUp()
        import shutil
        shutil.copy(image("humitrace.elf"), self.path("img.elf"))
        with open(self.path("c.toml"), "w") as f:
            f.write('[[run]]\nfaults = "absent"\n')
        os.mkdir(self.path("dumps"))
        with open(self.path("dumps/a.i2cdump"), "w") as f:
            f.write("not read before the refusal\n")
        with open(self.path("deep-key.toml"), "w") as f:
            f.write("[[run]]\n" + ".".join(["a"] * 50000) + " = 1\n")
        with open(self.path("deep-header.toml"), "w") as f:
            f.write("[" + ".".join(["a"] * 50000) + "]\n")
        with open(self.path("deep-inline.toml"), "w") as f:
            f.write("[[run]]\nx = {" + ".".join(["a"] * 50000) + " = 1}\n")
        # A report to merge, and its fields spoilt one at a time.
        r = sweep("--faults", "absent,nack-reg", "--transactions", "1", "--json", self.path("good.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("good.json")) as f:
            self.report = json.load(f)

    def spoilt(self, name, change):
        report = json.loads(json.dumps(self.report))
        change(report)
        with open(self.path(name), "w") as f:
            json.dump(report, f)
        return name

    def test_refused_before_anything_runs(self):
        def runs(n):
            return lambda r: r.__setitem__("campaign_runs", n)

        def record(i, key, value):
            return lambda r: r["runs"][i].__setitem__(key, value)

        def fail_without_property(r):
            r["runs"][1].update(verdict="fail", property="")

        def unset(key):
            return lambda r: r.pop(key)
        img = ["--image", "img.elf"]
        cases = [
            # An output over an input.
            (img + ["--faults", "absent", "--json", "img.elf"],
             "--json img.elf: the same file as the input --image img.elf, which it would overwrite"),
            (img + ["--campaign", "c.toml", "--junit", "./c.toml"],
             "--junit ./c.toml: the same file as the input --campaign c.toml, which it would overwrite"),
            (img + ["--faults", "absent", "--coverage", "img.elf"],
             "--coverage img.elf: the same file as the input --image img.elf"),
            (["--registers", "dumps", "--json", "dumps/a.i2cdump"],
             "--json dumps/a.i2cdump: the same file as the input the command line: registers dumps/a.i2cdump"),
            (["--merge", "good.json", "--json", "good.json"],
             "--json good.json: the same file as the input --merge good.json"),
            (["--faults", "absent", "--json", "r.json", "--junit", "r.json"],
             "--json r.json: the same file as --junit r.json; give each output a file of its own"),
            # The same file as standard output (the file "out.txt" here).
            (["--faults", "absent", "--json", "out.txt"],
             "--json out.txt: the same file as standard output, which carries the summary"),
            (img + ["--faults", "absent", "--coverage", "/dev/stdout"],
             "--coverage /dev/stdout: the same file as standard output"),
            # Runs past what a campaign or a process may hold, or none that ends.
            (img + ["--resets", "inf:inf:1"], "--resets inf:inf:1: expected FROM:TO:STEP in us"),
            (img + ["--resets", "1e300:1e300:1"], "--resets 1e300:1e300:1: resets outside what a run reaches "
                                                   "(0 to 10000000 us"),
            (img + ["--resets", "0:0:5e-324"], "--resets 0:0:5e-324: expected FROM:TO:STEP in us"),
            (img + ["--resets", "random:4000000000:1"],
             "--resets random:4000000000:1: more than 1000000000 resets, the most runs a campaign may have"),
            (["--registers", "random:4000000000:1"],
             "--registers random:4000000000:1: more than 1000000000 images"),
            # 10^10 runs: 1,146 glitches x 16 wait states x 545,000 images.
            (img + ["--on", "image", "--faults", "sda-glitch", "--wait-states", "0-15", "--registers",
                    "random:545000:1", "--list", "--shard", "1/1000000"],
             "the campaign has 9993120000 runs, more than the 1000000000 a campaign may have"),
            (img + ["--resets", "0:2000000:1"],
             "the campaign has 2000001 runs, more than the 1000000 one process runs; split it with --shard K/N, "
             "N from 3"),
            (img + ["--resets", "0:2000000:1", "--shard", "1/2"],
             "shard 1/2 has 1000001 runs, more than the 1000000 one process runs"),
            # Reset times no run reaches.
            (img + ["--resets", "20000000"], "--resets 20000000: a reset time outside what a run reaches"),
            (img + ["--resets", "inf"], "--resets inf: a reset time outside what a run reaches"),
            (img + ["--resets", "1e300"], "--resets 1e300: a reset time outside what a run reaches"),
            (img + ["--resets", "0:10000001:1"], "--resets 0:10000001:1: resets outside what a run reaches"),
            # Keys nested past the parser's stack.
            (["--campaign", "deep-key.toml"], "deep-key.toml:2: a key of more than 64 dotted parts"),
            (["--campaign", "deep-header.toml"], "deep-header.toml:1: a key of more than 64 dotted parts"),
            (["--campaign", "deep-inline.toml"], "deep-inline.toml:2: a key of more than 64 dotted parts"),
            # Bounds out of their range.
            *[(["--faults", "absent", "--bound", b], f"--bound {b}: expected seconds from 0.001 to 86400")
              for b in ("1e16", "1e300", "nan", "inf", "0", "-1", "1x")],
            # Shards parsed strictly.
            *[(["--faults", "absent", "--shard", k], f"--shard {k or chr(34) * 2}: expected K/N with 1 <= K <= N "
               "<= 4294967295") for k in ("4294967297/4294967298", "", "1/2/3", " 1/2", "+1/2", "1/0", "0/1",
                                          "1/-2", "1 /2")],
            # Reports whose fields are out of their range or contradict.
            (["--merge", self.spoilt("big.json", runs(10**12))],
             "big.json: campaign_runs: 1000000000000: expected a whole number from 0 to 1000000000"),
            (["--merge", self.spoilt("neg.json", runs(-2))], "neg.json: campaign_runs: -2: expected a whole number"),
            (["--merge", self.spoilt("fail.json", fail_without_property)],
             "fail.json: record 2: verdict fail with no property"),
            (["--merge", self.spoilt("maybe.json", record(0, "verdict", "maybe"))],
             'maybe.json: record 1: verdict: "maybe": expected pass or fail'),
            (["--merge", self.spoilt("prop.json", record(0, "property", "bus"))],
             "prop.json: record 1: verdict pass with the property bus"),
            (["--merge", self.spoilt("odd.json", lambda r: r["runs"][1].update(verdict="fail", property="odd"))],
             'odd.json: record 2: verdict fail with "odd", no property of the verdict'),
            (["--merge", self.spoilt("index.json", record(1, "index", 2.5))],
             "index.json: record 2: index: 2.5: expected a whole number from 0 to 1"),
            (["--merge", self.spoilt("outside.json", record(1, "index", 2))],
             "outside.json: record 2: index: 2: expected a whole number from 0 to 1"),
            (["--merge", self.spoilt("ms.json", record(0, "wall_ms", "fast"))],
             'ms.json: record 1: wall_ms: "fast": expected a time from 0'),
            (["--merge", self.spoilt("name.json", record(0, "name", 7))], "name.json: record 1: name: 7: expected a "
                                                                          "string"),
            (["--merge", self.spoilt("shards.json", lambda r: r.__setitem__("shards", [[2, 1]]))],
             "shards.json: shards: [2,1]: expected [K, N] with 1 <= K <= N <= 4294967295"),
            (["--merge", self.spoilt("shard0.json", lambda r: r.__setitem__("shards", [[0, 2]]))],
             "shard0.json: shards: [0,2]: expected [K, N] with 1 <= K <= N <= 4294967295"),
            (["--merge", self.spoilt("wall.json", lambda r: r.__setitem__("wall_s", -1))],
             "wall.json: wall_s: -1: expected a time from 0"),
            (["--merge", self.spoilt("jobs.json", unset("jobs"))], "jobs.json: jobs: missing"),
            # A campaign of a billion runs costs its records' memory, not its size's.
            (["--merge", self.spoilt("billion.json", runs(10**9))],
             "999999998 of the campaign's 1000000000 runs are in no shard given (run 2 the first)"),
            (["--merge", self.spoilt("more.json", lambda r: r["runs"].append(r["runs"][0]))],
             "more.json: runs: 3 records, more than the campaign's 2 runs"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = files_of(self.dir)
                with open(self.path("out.txt"), "w") as out:
                    r = subprocess.run([os.path.join(ARGS.host, "humitrace-sweep"), *args], stdout=out,
                                       stderr=subprocess.PIPE, text=True, cwd=self.dir, timeout=60,
                                       preexec_fn=bounded_child)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr.startswith("humitrace-sweep: " + message), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                after = files_of(self.dir)
                self.assertEqual(after.pop("out.txt"), b"")
                before.pop("out.txt", None)
                self.assertEqual(after, before)

    def test_a_shard_of_a_huge_campaign_costs_its_own_runs(self):
        # 960,000,000 runs, listed 1 in 1,000,000 and 1 in 10,000: the
        # shard's runs made from their index, none of the others.
        import resource
        axes = ["--image", image("humitrace.elf"), "--on", "image", "--faults", "nack-reg", "--wait-states",
                "0-15", "--registers", "random:2500000:7", "--list"]
        for n, lines in (("1000000", 960), ("10000", 96000)):
            with self.subTest(shard=n):
                status, out, kb = measured([os.path.join(ARGS.host, "humitrace-sweep"), *axes, "--shard", "3/" + n])
                self.assertEqual(status, 0)
                listed = out.decode().splitlines()
                self.assertEqual(len(listed), lines)
                # Run 2 of the whole is the third of the first image's.
                self.assertIn("--fault nack-reg@3 --timing", listed[0])
                self.assertLess(kb, 100 * 1024)
        # The whole list on a full disk ends at the first failed write.
        with open("/dev/full", "w") as full:
            r = subprocess.run([os.path.join(ARGS.host, "humitrace-sweep"), *axes], stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=60, preexec_fn=bounded_child)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "humitrace-sweep: standard output: cannot write (No space left on device)\n")

    def test_an_axis_value_given_twice_is_taken_once(self):
        for args, names in [
            (["--faults", "absent,absent"], ["native absent"]),
            (["--faults", "nack-reg,nack-reg,bus-error", "--transactions", "4,4"],
             ["native nack-reg@4", "native bus-error@4"]),
            (["--faults", "stretch", "--stretch-us", "300,300", "--transactions", "2"], ["native stretch@2:300"]),
        ]:
            with self.subTest(args=args):
                out = self.path("twice.json")
                r = sweep(*args, "--json", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out) as f:
                    self.assertEqual([x["name"] for x in json.load(f)["runs"]], names)

    def test_control_characters_reach_no_terminal(self):
        # A sub-campaign's name and a merged message: escaped in the summary.
        campaign = self.path("esc.toml")
        with open(campaign, "w") as f:
            f.write('[[run]]\nname = "red\\u001b[31m\\rname"\nfaults = "absent"\n')
        r = sweep("--campaign", campaign, "--json", self.path("esc.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("red\\x1b[31m\\rname  absent", r.stdout)
        self.assertNotIn("\x1b", r.stdout)
        bad = self.spoilt("esc-msg.json", lambda j: j["runs"][1].update(
            verdict="fail", property="bus", message="held\x1b[2J\nlow", name="a\x07b"))
        r = sweep("--merge", self.path(bad))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("  a\\x07b: bus: held\\x1b[2J\\nlow\n", r.stdout)
        self.assertFalse(any(c in r.stdout for c in "\x1b\x07\r"))


class ServeRuns(Scratch):
    """humitrace-sim-image --serve-runs reads a request no further than its
    bounds: a line, an argument, all of them, a path."""

    def test_a_request_past_its_bounds_ends_the_server(self):
        import resource
        big = 300 << 20
        many = b"".join(b"131072\n" + b"a" * 131072 + b"\n" for _ in range(16))
        cases = [
            ("an argument count line of 300 MB", (b"", b"1", big)),
            ("an argument length line of 300 MB", (b"1\n", b"7", big)),
            ("an argument over 128 KiB", (b"1\n131073\n", b"a", big)),
            ("arguments over 2 MiB in all", (b"17\n" + many + b"131072\n", b"a", big)),
            ("a path of 300 MB", (b"1\n13\nhumitrace-sim\n", b"/", big)),
        ]
        for name, request in cases:
            with self.subTest(name):
                status, out, kb = measured([os.path.join(ARGS.host, "humitrace-sim-image"), "--serve-runs"],
                                           request, 60)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertLess(kb, 100 * 1024)
    def test_a_request_at_its_bounds_is_served(self):
        # 4096 arguments, an argument of 128 KiB: answered with the run's
        # exit status, and the server waits for the next request. One
        # argument more ends it unanswered.
        def request(args):
            return (str(len(args)).encode() + b"\n" + b"".join(str(len(a)).encode() + b"\n" + a + b"\n" for a in args)
                    + self.path("out").encode() + b"\n" + self.path("err").encode() + b"\n")
        sim = b"humitrace-sim"
        cases = [
            ("4096 arguments", [sim] + [b"--version"] * 4095, True),
            ("an argument of 128 KiB", [sim, b"a" * 131072], True),
            ("4097 arguments", [sim] + [b"--version"] * 4096, False),
        ]
        for name, args, served in cases:
            with self.subTest(name):
                r = subprocess.run([os.path.join(ARGS.host, "humitrace-sim-image"), "--serve-runs"],
                                   input=request(args), capture_output=True, timeout=60)
                if served:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertRegex(r.stdout, rb"^[0-9]+\n$")
                else:
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, b"")


class Interrupted(Scratch):
    # Ctrl-C or a SIGTERM: the running children are stopped, the temporary
    # folder is gone, and the sweep ends by the signal it got.
    def test_a_signal_leaves_nothing_behind(self):
        import signal
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig.name):
                tmp = self.path(sig.name)
                os.mkdir(tmp)
                stop_sweep(self, os.path.join(ARGS.host, "humitrace-sweep"), image("humitrace.elf"), sig, tmp)
                self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    run_tests(sys.modules[__name__])

#!/usr/bin/env python3
"""humitrace-sweep's shards are known by what they run, and its reports are
never left empty or cut.

  identity    shards merge when they ran the same image bytes on the same
              simulator build with the same definition and judging, however
              those were named or wherever they were started; any other
              merge is refused, naming what differs;
  missing     a missing shard is named K/N; the merged time figures say
              what they are;
  reports     a sweep stopped by SIGINT, SIGTERM or SIGHUP, or whose summary
              cannot be written, leaves --json and --junit as they were
              before it, or absent (exit 2 for the summary).
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from sweep_support import stop_sweep

ARGS = None
# Two runs on the image: a short stretch and one over the master's limit.
AXES = ["--faults", "stretch", "--transactions", "5", "--stretch-us", "300,1500"]


def run(program, *args, cwd=None, stdout=subprocess.PIPE):
    return subprocess.run([program, *args], stdout=stdout, stderr=subprocess.PIPE, text=True, cwd=cwd,
                          timeout=300)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-identity-")
        self.dir = self.tmp.name
        self.sweep = os.path.join(ARGS.host, "humitrace-sweep")

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def copy_image(self, name, to):
        shutil.copyfile(os.path.join(ARGS.arm, name), to)


class Identity(Scratch):
    def shard(self, k, out, *args, sweep=None, cwd=None, image=None):
        r = run(sweep or self.sweep, "--image", image or self.path("img.elf"), *AXES, "--shard", f"{k}/2",
                "--json", out, *args, cwd=cwd)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return out

    def merge(self, a, b):
        return run(self.sweep, "--merge", a, b)

    def test_same_runs_merge_however_named(self):
        # Each case: how shard 2/2 is started, against shard 1/2 run as
        # `humitrace-sweep --image <abs>/img.elf`.
        self.copy_image("humitrace.elf", self.path("img.elf"))
        os.mkdir(self.path("copy"))
        for p in ("humitrace-sweep", "humitrace-sim", "humitrace-sim-image"):
            shutil.copy2(os.path.join(ARGS.host, p), self.path("copy", p))
        os.symlink(ARGS.host, self.path("link"))
        first = self.shard(1, self.path("first.json"))
        cases = {
            "the image by a relative path": dict(image="img.elf", cwd=self.dir),
            "the image's copy at another path": dict(image=self.path("copy", "img.elf")),
            "the sweep by another path": dict(sweep=os.path.join(self.path("link"), "humitrace-sweep")),
            "a copy of the programs": dict(sweep=self.path("copy", "humitrace-sweep")),
        }
        shutil.copyfile(self.path("img.elf"), self.path("copy", "img.elf"))
        for what, how in cases.items():
            with self.subTest(what):
                second = self.shard(2, self.path(what.replace(" ", "_") + ".json"), **how)
                r = self.merge(first, second)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, r"\ntotal +2 +2 +0\n")

    def test_other_runs_are_refused_naming_what_differs(self):
        self.copy_image("humitrace.elf", self.path("img.elf"))
        first = self.shard(1, self.path("first.json"))
        # Each case: the image shard 2/2 runs at the same path, its options,
        # and what the refusal names.
        cases = [
            ("another image at the same path", "master-no-bus-clear.elf", AXES, "they differ in the image: sha256 "),
            ("another bound", "humitrace.elf", [*AXES, "--bound", "30"], "they differ in the judging options: --bound 60 against --bound 30"),
            ("no native runs", "humitrace.elf", [*AXES, "--no-native"],
             "they differ in the judging options: --bound 60 against --bound 60 --no-native"),
            ("another axis", "humitrace.elf", [*AXES[:3], "6", *AXES[4:]],
             "they differ in the definition: the axes or options of sub-campaign `(unnamed 1st)`"),
        ]
        for what, second_image, args, message in cases:
            with self.subTest(what):
                self.copy_image(second_image, self.path("img.elf"))
                second = self.path("second.json")
                r = run(self.sweep, "--image", self.path("img.elf"), *args, "--shard", "2/2", "--json", second)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                r = self.merge(first, second)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(f"{second}: a shard of another campaign than {first}'s; {message}", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_a_campaign_file_is_known_by_its_content(self):
        text = '[[run]]\nname = "held"\nfaults = "sda-low"\ntransactions = "1-3"\nsda-low-us = 30\n'
        parts = []
        for k, where in ((1, "a"), (2, "b")):
            os.mkdir(self.path(where))
            with open(self.path(where, "c.toml"), "w") as f:
                f.write(text)
            parts.append(self.path(f"part{k}.json"))
            r = run(self.sweep, "--campaign", self.path(where, "c.toml"), "--shard", f"{k}/2", "--json", parts[-1])
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.merge(*parts)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("b", "c.toml"), "w") as f:
            f.write(text.replace('"held"', '"kept"'))
        r = run(self.sweep, "--campaign", self.path("b", "c.toml"), "--shard", "2/2", "--json", parts[1])
        r = self.merge(*parts)
        self.assertEqual(r.returncode, 2)
        self.assertIn("they differ in the definition: the 1st sub-campaign is `held` against `kept`", r.stderr)


class BuildIdentity(Scratch):
    # Two checkouts of one revision at two paths have one identity; an edit
    # to any source gives another. cmake/build_identity.cmake writes it.
    def identity(self, tree):
        out = os.path.join(tree, "id.h")
        r = subprocess.run(["cmake", f"-DSOURCE={tree}", f"-DOUT={out}", "-DVERSION=0.1", "-DBUILD=host Release",
                            "-P", os.path.join(ARGS.source, "cmake", "build_identity.cmake")],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            return re.search(r'HUMITRACE_BUILD_IDENTITY "([^"]*)"', f.read())[1]

    def test_one_identity_for_one_source(self):
        trees = [self.path("one"), self.path("elsewhere", "two")]
        for t in trees:
            os.makedirs(t)
            for d in ("app", "platform", "sim", "emu", "tools", "cmake"):
                shutil.copytree(os.path.join(ARGS.source, d), os.path.join(t, d))
            shutil.copy(os.path.join(ARGS.source, "CMakeLists.txt"), t)
        first = self.identity(trees[0])
        self.assertRegex(first, r"^humitrace-identity: humitrace 0\.1, sources [0-9a-f]{16}, build host Release$")
        self.assertEqual(self.identity(trees[1]), first)
        with open(os.path.join(trees[1], "sim", "bus.h"), "a") as f:
            f.write("\n")
        self.assertNotEqual(self.identity(trees[1]), first)


class Shards(Scratch):
    AXES = ["--faults", "absent,nack-reg,bus-error", "--transactions", "20-21"]

    def test_missing_shards_are_named_and_times_said(self):
        parts = []
        for k in (1, 2, 3, 4):
            parts.append(self.path(f"part{k}.json"))
            r = run(self.sweep, *self.AXES, "--shard", f"{k}/4", "--json", parts[-1])
            self.assertEqual(r.returncode, 0, r.stderr)
        # Each case: the shards given, and the refusal.
        cases = [
            ([1, 2, 4], "shard 3/4 is in no file given (1 of the campaign's 5 runs)"),
            ([2, 3], "shards 1/4, 4/4 are in no file given (3 of the campaign's 5 runs)"),
        ]
        for given, message in cases:
            with self.subTest(given=given):
                r = run(self.sweep, "--merge", *[parts[k - 1] for k in given])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, f"humitrace-sweep: {message}\n")
        r = run(self.sweep, "--merge", *parts)
        self.assertEqual(r.returncode, 0, r.stderr)
        walls, cpus = [], []
        for p in parts:
            with open(p) as f:
                j = json.load(f)
            walls.append(j["wall_s"])
            cpus.append(j["cpu_s"])
        m = re.search(r"\ntime: ([0-9.]+) s wall \(the slowest shard's\), ([0-9.]+) s CPU \(the shards' sum\),",
                      r.stdout)
        self.assertTrue(m, r.stdout)
        wall, cpu = float(m[1]), float(m[2])
        self.assertAlmostEqual(wall, max(walls), delta=0.05)
        self.assertAlmostEqual(cpu, sum(cpus), delta=0.05)


class Reports(Scratch):
    OLD = {"json": '{"old": "report"}\n', "junit": "<old/>\n"}

    def place_old(self, case):
        paths = {}
        for kind in ("json", "junit"):
            paths[kind] = self.path(f"{case}.{kind}")
            if case.startswith("kept"):
                with open(paths[kind], "w") as f:
                    f.write(self.OLD[kind])
        return paths

    def assert_as_before(self, case, paths):
        for kind, p in paths.items():
            if case.startswith("kept"):
                with open(p) as f:
                    self.assertEqual(f.read(), self.OLD[kind], f"{kind} changed")
            else:
                self.assertFalse(os.path.exists(p), f"{kind} left behind")
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(os.path.basename(p) for p in paths.values()
                                                              if case.startswith("kept")) + ["tmp"])

    def test_a_stopped_sweep_leaves_its_reports_as_they_were(self):
        os.mkdir(self.path("tmp"))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for case in ("kept", "absent"):
                with self.subTest(sig=sig.name, case=case):
                    for f in os.listdir(self.dir):
                        if f != "tmp":
                            os.unlink(self.path(f))
                    paths = self.place_old(case)
                    stop_sweep(self, self.sweep, os.path.join(ARGS.arm, "humitrace.elf"), sig, self.path("tmp"),
                               "--json", paths["json"], "--junit", paths["junit"])
                    self.assert_as_before(case, paths)

    def test_a_summary_that_cannot_be_written(self):
        os.mkdir(self.path("tmp"))
        for case in ("kept", "absent"):
            for mode in ("run", "merge"):
                with self.subTest(case=case, mode=mode):
                    for f in os.listdir(self.dir):
                        if f != "tmp":
                            os.unlink(self.path(f))
                    if mode == "merge":
                        shard = self.path("tmp", "whole.json")
                        self.assertEqual(run(self.sweep, "--faults", "absent", "--json", shard).returncode, 0)
                    paths = self.place_old(case)
                    args = ["--merge", shard] if mode == "merge" else ["--faults", "absent,nack-reg"]
                    with open("/dev/full", "w") as full:
                        r = run(self.sweep, *args, "--json", paths["json"], "--junit", paths["junit"],
                                stdout=full)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("standard output: cannot write (No space left on device)", r.stderr)
                    self.assert_as_before(case, paths)

    def test_reports_written_whole_in_place_of_old_ones(self):
        paths = self.place_old("kept")
        os.chmod(paths["json"], 0o640)
        r = run(self.sweep, "--faults", "absent", "--json", paths["json"], "--junit", "/dev/null")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(paths["json"]) as f:
            self.assertEqual(len(json.load(f)["runs"]), 1)
        self.assertEqual(os.stat(paths["json"]).st_mode & 0o777, 0o640)
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["kept.json", "kept.junit"])
        # A symbolic link keeps pointing where it did, at the new report.
        os.mkdir(self.path("reports"))
        os.rename(paths["junit"], self.path("reports", "r.xml"))
        os.symlink(os.path.join("reports", "r.xml"), paths["junit"])
        r = run(self.sweep, "--faults", "absent", "--junit", paths["junit"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(paths["junit"]), os.path.join("reports", "r.xml"))
        with open(self.path("reports", "r.xml")) as f:
            self.assertIn('<testsuite name="humitrace-sweep" tests="1"', f.read())
        self.assertEqual(os.listdir(self.path("reports")), ["r.xml"])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--arm", required=True)
    ap.add_argument("--source", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.host, ARGS.arm, ARGS.source = (os.path.abspath(p) for p in (ARGS.host, ARGS.arm, ARGS.source))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

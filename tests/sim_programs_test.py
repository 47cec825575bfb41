#!/usr/bin/env python3
"""humitrace-sim's two programs: the native one, which loads none of the
emulator's libraries, and humitrace-sim-image beside it, which it runs for
every command line naming --image.

  libraries     the native program loads neither unicorn nor libdw nor
                libelf (the image program does, so the check can see them);
  hand-over     humitrace-sim with --image writes what humitrace-sim-image
                writes, byte for byte: stdout, stderr, exit status, files,
                standard input passed on; its lines are the native run's;
  usage         the native program's usage errors are the image program's;
  missing       without humitrace-sim-image beside it, --image is exit 2
                with the path it looked at; a symlink to humitrace-sim
                still finds it.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def program(name):
    return os.path.join(ARGS.host, name)


def run(path, *args, cwd=None, stdin=None, env=None):
    return subprocess.run([path, *args], capture_output=True, cwd=cwd, input=stdin, env=env, timeout=120)


def image():
    return os.path.join(ARGS.arm, "humitrace.elf")


def loaded_libraries(path):
    # The dynamic loader lists what it maps for the program, its
    # libraries' own libraries included, and runs nothing of it.
    r = run(path, env={**os.environ, "LD_TRACE_LOADED_OBJECTS": "1"})
    if r.returncode != 0:
        raise AssertionError(f"{path}: the loader's list failed: {r.stderr.decode()}")
    return [line.split()[0] for line in r.stdout.decode().splitlines() if line.strip()]


ENGINE_LIBRARIES = ("libunicorn", "libdw", "libelf")


class Libraries(unittest.TestCase):
    def test_native_program_loads_none_of_the_emulators_libraries(self):
        loaded = loaded_libraries(program("humitrace-sim"))
        self.assertTrue(any(name.startswith("libc.so") for name in loaded), loaded)
        for lib in ENGINE_LIBRARIES:
            self.assertFalse([name for name in loaded if name.startswith(lib)], f"{lib} in {loaded}")

    def test_image_program_loads_them(self):
        loaded = loaded_libraries(program("humitrace-sim-image"))
        for lib in ENGINE_LIBRARIES:
            self.assertTrue([name for name in loaded if name.startswith(lib)], f"no {lib} in {loaded}")


class Scratch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sim-programs-")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def folder(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        return path


class HandOver(Scratch):
    def assertSameRun(self, args, stdin=None, files=()):
        # Each program in a folder of its own, so that the files a run
        # writes can be compared too.
        native = run(program("humitrace-sim"), *args, cwd=self.folder("sim"), stdin=stdin)
        whole = run(program("humitrace-sim-image"), *args, cwd=self.folder("sim-image"), stdin=stdin)
        self.assertEqual(native.returncode, whole.returncode, native.stderr.decode())
        self.assertEqual(native.stdout, whole.stdout)
        self.assertEqual(native.stderr, whole.stderr)
        for name in files:
            with open(os.path.join(self.dir, "sim", name), "rb") as a, \
                    open(os.path.join(self.dir, "sim-image", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        return native

    def test_image_run_prints_the_native_runs_lines(self):
        native = run(program("humitrace-sim"))
        self.assertEqual(native.returncode, 0, native.stderr.decode())
        self.assertEqual(native.stdout.count(b"\n"), 69)
        for form in (["--image", image()], ["--image=" + image()]):
            on_image = run(program("humitrace-sim"), *form)
            self.assertEqual(on_image.returncode, 0, on_image.stderr.decode())
            self.assertEqual(on_image.stdout, native.stdout, form)

    def test_image_runs_are_the_image_programs(self):
        self.assertSameRun(["--image", image(), "--timing"])
        r = self.assertSameRun(["--image", image(), "--fault", "nack-reg@5", "--bus-log", "bus.log", "--vcd",
                                "run.vcd", "--wait-states", "2"], files=("bus.log", "run.vcd"))
        self.assertEqual(r.returncode, 0, r.stderr.decode())

    def test_image_failures_are_the_image_programs(self):
        r = self.assertSameRun(["--image", image(), "--run-limit", "0.001"])
        self.assertEqual(r.returncode, 1)
        r = self.assertSameRun(["--image", os.path.join(self.dir, "none.elf")])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        r = self.assertSameRun(["--image", image(), "--wait-states", "16"])
        self.assertEqual(r.returncode, 2)

    def test_standard_input_is_passed_on(self):
        with open(os.path.join(ARGS.source, "tests", "data", "default.i2cdump"), "rb") as f:
            dump = f.read()
        r = self.assertSameRun(["--image", image(), "--registers", "-", "--rh", "25"], stdin=dump)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        native = run(program("humitrace-sim"), "--registers", "-", "--rh", "25", stdin=dump)
        self.assertEqual(r.stdout, native.stdout)

    def test_native_usage_errors_are_the_image_programs(self):
        for args in (["--wait-states", "3"], ["--gdb", "1"], ["--profile", "p.folded"], ["--imag", "x"],
                     ["--rh", "wet"], ["--help"], ["--version"]):
            r = self.assertSameRun(args)
            if args[0] not in ("--help", "--version"):
                self.assertEqual(r.returncode, 2, args)
                self.assertEqual(r.stdout, b"", args)
                self.assertTrue(r.stderr.startswith(b"humitrace-sim: "), r.stderr)


class ServeRuns(Scratch):
    """humitrace-sim-image --serve-runs, the sweep's many runs to a process:
    each run's status, stdout, stderr and files are those of the same
    command line run as a process of its own (with nothing on stdin)."""

    STIMULI = [
        [],
        ["--fault", "stretch@5:1500", "--fault", "nack-read@9", "--timing"],
        ["--image", "IMAGE", "--timing"],
        ["--image", "IMAGE", "--wait-states", "2", "--fault", "arbitration@3", "--timing"],
        ["--image", "IMAGE", "--reset-at", "7000", "--fault", "sda-low@2"],
        ["--image", "IMAGE", "--run-limit", "0.001"],
        ["--absent"],
        ["--registers", "-"],
        ["--wait-states", "3"],
        ["--bogus"],
        ["--image", "IMAGE", "--set", "0x28=0xFF", "--timing"],
    ]

    def request(self, args, out, err):
        text = f"{len(args)}\n".encode()
        for a in args:
            b = a.encode()
            text += f"{len(b)}\n".encode() + b + b"\n"
        return text + out.encode() + b"\n" + err.encode() + b"\n"

    def test_each_run_is_the_process_run(self):
        served = self.folder("served")
        runs, requests = [], b""
        for i, stimulus in enumerate(self.STIMULI):
            args = [a.replace("IMAGE", image()) for a in stimulus]
            args += ["--bus-log", os.path.join(served, f"{i}.log"), "--vcd", os.path.join(served, f"{i}.vcd")]
            runs.append(args)
            requests += self.request(["humitrace-sim", *args], os.path.join(served, f"{i}.out"),
                                     os.path.join(served, f"{i}.err"))
        server = run(program("humitrace-sim-image"), "--serve-runs", stdin=requests)
        self.assertEqual(server.returncode, 0, server.stderr.decode())
        statuses = server.stdout.decode().split()
        self.assertEqual(len(statuses), len(runs))
        for i, args in enumerate(runs):
            with self.subTest(args=" ".join(args)):
                own = [a.replace(os.path.join(served, ""), os.path.join(self.folder("own"), "")) for a in args]
                alone = run(program("humitrace-sim"), *own, stdin=b"")
                self.assertEqual(int(statuses[i]), alone.returncode)
                with open(os.path.join(served, f"{i}.out"), "rb") as f:
                    self.assertEqual(f.read(), alone.stdout)
                with open(os.path.join(served, f"{i}.err"), "rb") as f:
                    self.assertEqual(f.read().replace(served.encode(), self.folder("own").encode()), alone.stderr)
                for ext in ("log", "vcd"):
                    a, b = os.path.join(served, f"{i}.{ext}"), os.path.join(self.dir, "own", f"{i}.{ext}")
                    self.assertEqual(os.path.exists(a), os.path.exists(b), ext)
                    if os.path.exists(a):
                        with open(a, "rb") as fa, open(b, "rb") as fb:
                            self.assertEqual(fa.read(), fb.read(), ext)
        self.assertGreater(sum(1 for s in statuses if s == "0"), 3)

    def test_a_request_it_cannot_read_ends_it(self):
        for bad in (b"x\n", b"1x\n13\nhumitrace-sim\n", b"0\n", b"2\n5\nabc\n", b"1\n13\nhumitrace-sim\n"):
            r = run(program("humitrace-sim-image"), "--serve-runs", stdin=bad)
            self.assertEqual(r.returncode, 2, bad)
            self.assertEqual(r.stdout, b"")
        self.assertEqual(run(program("humitrace-sim-image"), "--serve-runs", stdin=b"").returncode, 0)

    def test_a_counted_argument_must_end_at_its_newline(self):
        # The byte after an argument's counted bytes is its newline; any other
        # byte there means the count and the text disagree, so nothing runs.
        folder = self.folder("ends")
        for end, status in ((b"X", 2), (b"\n", 0)):
            with self.subTest(end=end):
                out, err = os.path.join(folder, f"{end[0]}.out"), os.path.join(folder, f"{end[0]}.err")
                request = b"1\n13\nhumitrace-sim" + end + out.encode() + b"\n" + err.encode() + b"\n"
                r = run(program("humitrace-sim-image"), "--serve-runs", stdin=request)
                self.assertEqual(r.returncode, status, r.stderr.decode())
                if status:
                    self.assertEqual(r.stdout, b"")
                    self.assertFalse(os.path.exists(out))
                    self.assertFalse(os.path.exists(err))
                else:
                    self.assertEqual(r.stdout, b"0\n")
                    with open(out, "rb") as f:
                        self.assertEqual(f.read().count(b"\n"), 69)


class Missing(Scratch):
    def test_without_the_image_program_image_is_refused(self):
        alone = self.folder("alone")
        shutil.copy2(program("humitrace-sim"), alone)
        sim = os.path.join(alone, "humitrace-sim")
        r = run(sim, "--image", image())
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        looked = os.path.join(os.path.realpath(alone), "humitrace-sim-image")
        self.assertEqual(r.stderr.decode(), "humitrace-sim: --image needs the image program beside this one, "
                         f"which cannot be run: {looked}: No such file or directory\n")
        native = run(sim)
        self.assertEqual(native.returncode, 0, native.stderr.decode())
        self.assertEqual(native.stdout.count(b"\n"), 69)

    def test_a_symlink_finds_it_beside_the_program(self):
        link = os.path.join(self.folder("links"), "humitrace-sim")
        os.symlink(program("humitrace-sim"), link)
        r = run(link, "--image", image())
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout, run(program("humitrace-sim")).stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the folder of humitrace-sim and humitrace-sim-image")
    parser.add_argument("--arm", required=True, help="the arm preset's build folder (humitrace.elf)")
    parser.add_argument("--source", required=True, help="the top of the tree")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

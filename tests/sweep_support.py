"""What the sweep's tests share (imported from beside them, as
scripts/debug_session.py imports qemu_control)."""

import argparse
import os
import subprocess
import sys
import time
import unittest


def stop_sweep(test, sweep, image, sig, tmp, *args):
    """Runs `sweep` on `image` with TMPDIR `tmp` and 30001 resets on two
    jobs (far more than it can finish before the signal) and ARGS; once it
    has made its temporary folder in `tmp` and its runs are under way,
    sends it `sig`, which it must end by within 20 s. The sweep never
    outlives the call."""
    p = subprocess.Popen([sweep, "--image", image, "--resets", "0:30000:1", "--jobs", "2", *args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=tmp))
    try:
        deadline = time.monotonic() + 60
        while not os.listdir(tmp) and time.monotonic() < deadline:
            time.sleep(0.02)
        test.assertTrue(os.listdir(tmp), "the sweep made no temporary folder")
        time.sleep(0.3)  # runs under way
        p.send_signal(sig)
        try:
            p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            test.fail("the sweep did not end on " + sig.name)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    test.assertEqual(p.returncode, -sig)


def run_tests(module):
    """Runs the test script `module`'s tests on the build folders it is
    given (--host and --arm, kept as the module's ARGS); the rest of the
    command line is unittest's."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--arm", required=True)
    module.ARGS, rest = ap.parse_known_args()
    unittest.main(module=module, argv=[sys.argv[0], *rest], verbosity=2)

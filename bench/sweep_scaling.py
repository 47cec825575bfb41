#!/usr/bin/env python3
"""How humitrace-sweep scales with its workers: one campaign at 1 and 2 jobs
and at every core, its runs/s from the summary's `time:` line, and the share
of linear scaling each reaches.

  bench/sweep_scaling.py [--host build/host] [--image build/arm/humitrace.elf] [AXIS ...]

The campaign is 300 random resets on the image unless axis options follow.
Figures from a machine doing other work say little.
"""

import argparse
import os
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default="build/host")
    ap.add_argument("--image", default="build/arm/humitrace.elf")
    args, axes = ap.parse_known_args()
    axes = axes or ["--resets", "random:300:9"]
    cores = len(os.sched_getaffinity(0))
    base = None
    for jobs in sorted({1, 2, cores}):
        r = subprocess.run([os.path.join(args.host, "humitrace-sweep"), "--image", args.image, "--jobs", str(jobs),
                            *axes], capture_output=True, text=True)
        m = re.search(r"^time: ([\d.]+) s wall, [\d.]+ s CPU, (\d+) runs/s", r.stdout, re.M)
        if r.returncode != 0 or not m:
            sys.exit(f"humitrace-sweep --jobs {jobs}: exit status {r.returncode}\n{r.stdout}{r.stderr}")
        rate = int(m.group(2))
        base = base or rate
        print(f"{jobs:3} jobs: {rate:5} runs/s, {float(m.group(1)):6.1f} s wall, "
              f"{100 * rate / (base * jobs):3.0f} % of linear")


if __name__ == "__main__":
    main()

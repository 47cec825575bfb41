#!/usr/bin/env python3
"""How many shards per CPU keep a cluster busy when one node is slow.

  bench/shard_balance.py [--host build/host] [--image build/arm/humitrace.elf]
                         [--cpus 8,9,10,11] [--per-cpu 1,2,4,8] [--campaign FILE]

A cluster of one-CPU nodes, as a scheduler runs an array job: each CPU of
--cpus is a node that takes the next shard (`--shard K/N --jobs 1`) as it
ends its last, N being the CPUs times the shards per CPU. The first CPU is
the slow node: a busy loop runs there beside its shards, which run at
nice 5, so that they get about a quarter of it. A strided split gives
every shard the same work, so the campaign waits for the last shard the
slow node took. For each count of shards per CPU: the wall time, and how
busy the fast nodes were (their shards' wall time over the wall time).

The campaign is campaigns/ci-sample.toml unless --campaign names another.
"""

import argparse
import os
import subprocess
import sys
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--host", default="build/host")
    ap.add_argument("--image", default="build/arm/humitrace.elf")
    ap.add_argument("--campaign", default=os.path.join(here, "..", "campaigns", "ci-sample.toml"))
    ap.add_argument("--cpus", default="8,9,10,11")
    ap.add_argument("--per-cpu", default="1,2,4,8")
    args = ap.parse_args()
    cpus = [int(c) for c in args.cpus.split(",")]
    sweep = os.path.join(args.host, "humitrace-sweep")
    # The load on the slow node: a busy loop, pinned there, at nice 0.
    load = subprocess.Popen(["taskset", "-c", str(cpus[0]), sys.executable, "-c", "while True: pass"])
    try:
        print(f"{len(cpus)} one-CPU nodes (CPUs {args.cpus}), the first at a quarter speed; "
              f"campaign {os.path.basename(args.campaign)}")
        for per in (int(p) for p in args.per_cpu.split(",")):
            n = per * len(cpus)
            queue = list(range(1, n + 1))
            running = {}  # cpu -> (process, start)
            busy = {c: 0.0 for c in cpus}
            start = time.monotonic()
            while queue or running:
                for c in cpus:
                    if c not in running and queue:
                        k = queue.pop(0)
                        cmd = ["taskset", "-c", str(c), sweep, "--image", args.image, "--campaign", args.campaign,
                               "--shard", f"{k}/{n}", "--jobs", "1"]
                        if c == cpus[0]:
                            cmd = ["nice", "-n", "5", *cmd]
                        running[c] = (subprocess.Popen(cmd, stdout=subprocess.DEVNULL), time.monotonic())
                for c, (p, t) in list(running.items()):
                    if p.poll() is not None:
                        if p.returncode not in (0, 1):
                            sys.exit(f"shard on CPU {c}: exit status {p.returncode}")
                        busy[c] += time.monotonic() - t
                        del running[c]
                time.sleep(0.01)
            wall = time.monotonic() - start
            fast = sum(busy[c] for c in cpus[1:]) / (len(cpus) - 1)
            print(f"{per} shard{'s' if per > 1 else ' '} per CPU ({n:2} shards): {wall:6.1f} s wall, "
                  f"fast nodes busy {100 * fast / wall:3.0f} %, the slow node {busy[cpus[0]]:6.1f} s")
    finally:
        load.kill()
        load.wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A campaign on a Slurm cluster of one node, through scripts/slurm/.

The test starts its own cluster: munged with a key and socket of its own,
slurmctld and slurmd on ports free at run time, their state and logs in a
scratch folder, the node named by `hostname -s`; it ends the daemons by
their process ids. On it, a small campaign runs unsharded (one job of
--cpus CPUs) and as an array of --shards shards (one CPU each) with their
merge (after all of them, whatever their ends). The merge must be the
unsharded run record by record (all but wall times). Then one shard is
cancelled while it runs: it leaves no report, the merge names it K/N and
fails (exit 2); run again alone, the merge is whole once more.

Daemons that cannot start fail the test with the reason. Prints the wall
times, unsharded against sharded, on the same CPUs.
"""

import argparse
import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
DAEMONS = ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "scontrol", "sinfo")

CAMPAIGN = """\
[[run]]
name = "faults"
on = "native,image"
faults = "all"
transactions = "1,5,8,13,20,24"
glitch-pulses = "every:16"

[[run]]
name = "resets"
on = "image"
resets = "random:900:3"
"""


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


class Cluster:
    """munged, slurmctld and slurmd in the foreground, children of this."""

    def __init__(self, root, cpus):
        self.root, self.cpus, self.procs = root, cpus, []
        self.node = subprocess.run(["hostname", "-s"], capture_output=True, text=True, check=True).stdout.strip()
        self.conf = os.path.join(root, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        for k in list(self.env):
            if k.startswith(("SLURM_", "SBATCH_", "SQUEUE_")) and k != "SLURM_CONF":
                del self.env[k]

    def path(self, *names):
        return os.path.join(self.root, *names)

    def spawn(self, name, args):
        log = open(self.path("log", name + ".out"), "w")
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=self.env, start_new_session=True)
        log.close()
        self.procs.append((name, p))
        return p

    def why(self, name):
        logs = []
        for f in (name + ".out", name + ".log"):
            p = self.path("log", f)
            if os.path.exists(p):
                with open(p, errors="replace") as fh:
                    logs.append(fh.read()[-2000:])
        return f"{name} did not start: " + " | ".join(logs)

    def start(self):
        for d in ("munge", "state", "spool", "log", "jobs"):
            os.makedirs(self.path(d), mode=0o700)
        key = self.path("munge", "munge.key")
        subprocess.run(["mungekey", "--create", f"--keyfile={key}"], check=True, capture_output=True)
        os.chmod(key, 0o600)
        sock = self.path("munge", "socket")
        self.spawn("munged", ["munged", "--foreground", "--force", f"--socket={sock}", f"--key-file={key}",
                              f"--pid-file={self.path('munge', 'pid')}", f"--log-file={self.path('log', 'munged.log')}",
                              f"--seed-file={self.path('munge', 'seed')}"])
        self.wait_for(lambda: os.path.exists(sock), "munged")
        ctld_port, node_port = free_ports(2)
        user = getpass.getuser()
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=humitrace-test
SlurmctldHost={self.node}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={node_port}
SlurmUser={user}
SlurmdUser={user}
AuthType=auth/munge
AuthInfo=socket={sock}
CredType=cred/munge
StateSaveLocation={self.path('state')}
SlurmdSpoolDir={self.path('spool')}
SlurmctldPidFile={self.path('slurmctld.pid')}
SlurmdPidFile={self.path('slurmd.pid')}
SlurmctldLogFile={self.path('log', 'slurmctld.log')}
SlurmdLogFile={self.path('log', 'slurmd.log')}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
# The node is what this file says, not what slurmd finds: a two-core machine still offers the four CPUs
# the shards ask for (they then share the cores), instead of the node being refused as "Low CPUs".
SlurmdParameters=config_overrides
SchedulerParameters=batch_sched_delay=0
MinJobAge=600
KillWait=5
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName={self.node} NodeAddr=127.0.0.1 CPUs={self.cpus} State=UNKNOWN
PartitionName=test Nodes={self.node} Default=YES MaxTime=30 State=UP
""")
        self.spawn("slurmctld", ["slurmctld", "-D", "-f", self.conf])
        self.wait_for(lambda: self.run("scontrol", "ping").stdout.find("UP") >= 0, "slurmctld")
        self.spawn("slurmd", ["slurmd", "-D", "-f", self.conf])
        self.wait_for(lambda: self.run("sinfo", "-h", "-o", "%t").stdout.strip() in ("idle", "mix", "alloc"),
                      "slurmd")

    def wait_for(self, ready, name, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for n, p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError(self.why(n) + f" (exit {p.returncode})")
            if ready():
                return
            time.sleep(0.1)
        raise RuntimeError(self.why(name) + f" (not ready in {seconds} s)")

    def run(self, *args):
        return subprocess.run(args, capture_output=True, text=True, env=self.env, timeout=60)

    def stop(self):
        # Each by its id, the last started first; a daemon that outlives
        # SIGTERM by 10 s is killed.
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []

    def sbatch(self, *args):
        r = self.run("sbatch", "--parsable", "--chdir", self.path("jobs"), *args)
        if r.returncode != 0:
            raise RuntimeError("sbatch " + " ".join(args) + ": " + r.stderr)
        return r.stdout.strip().split(";")[0]

    def state(self, job):
        """The job's state and exit code, as slurmctld keeps them."""
        out = self.run("scontrol", "-o", "show", "job", job).stdout
        fields = dict(kv.split("=", 1) for kv in out.split() if "=" in kv)
        return fields.get("JobState"), fields.get("ExitCode")

    def wait_idle(self, seconds=60):
        """Until the node has ended its last job's cleanup and takes one."""
        deadline = time.monotonic() + seconds
        while self.run("sinfo", "-h", "-o", "%t").stdout.strip() != "idle":
            if time.monotonic() > deadline:
                raise AssertionError(f"the node not idle after {seconds} s")
            time.sleep(0.05)

    def wait_done(self, job, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self.run("squeue", "-h", "-j", job, "-o", "%i").stdout.strip():
                return time.monotonic()
            time.sleep(0.05)
        raise AssertionError(f"job {job} still queued or running after {seconds} s")


def text(path):
    with open(path, errors="replace") as f:
        return f.read()


def records(path):
    with open(path) as f:
        return [{k: v for k, v in r.items() if k != "wall_ms"} for r in json.load(f)["runs"]]


class Slurm(unittest.TestCase):
    def setUp(self):
        missing = [d for d in DAEMONS if not shutil.which(d)]
        self.assertEqual(missing, [], "Slurm or munge is not installed (scripts/install-deps.sh installs them)")
        self.tmp = tempfile.TemporaryDirectory(prefix="slurm-test-")
        self.cluster = Cluster(self.tmp.name, ARGS.cpus)
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.cluster.stop)
        try:
            self.cluster.start()
        except (RuntimeError, subprocess.SubprocessError, OSError) as e:
            self.fail(f"the cluster did not start: {e}")

    def test_array_and_merge_are_the_unsharded_campaign(self):
        c = self.cluster
        campaign = c.path("campaign.toml")
        with open(campaign, "w") as f:
            f.write(CAMPAIGN)
        sweep = os.path.join(ARGS.host, "humitrace-sweep")
        options = ["--image", os.path.join(ARGS.arm, "humitrace.elf"), "--campaign", campaign]
        scripts = os.path.join(ARGS.source, "scripts", "slurm")
        shard_script, merge_script = (os.path.join(scripts, s) for s in ("sweep-shard.sbatch", "sweep-merge.sbatch"))
        n, out = ARGS.shards, c.path("out")

        # A first job, so that neither measured one pays for the node's
        # first start of a job.
        c.wait_done(c.sbatch("-o", "/dev/null", "--wrap", "true"), 60)
        c.wait_idle()

        # Unsharded: one job on all the node's CPUs.
        whole = c.path("whole.json")
        start = time.monotonic()
        job = c.sbatch("-c", str(ARGS.cpus), "-o", c.path("jobs", "whole.out"), "--wrap",
                       " ".join([sweep, *options, "--jobs", str(ARGS.cpus), "--json", whole]))
        unsharded = c.wait_done(job, 240) - start
        self.assertEqual(c.state(job)[0], "COMPLETED", text(c.path("jobs", "whole.out")))

        # The array and its merge.
        c.wait_idle()
        start = time.monotonic()
        array = c.sbatch("--array", f"1-{n}", "-c", "1", shard_script, str(n), out, sweep, *options)
        merge = c.sbatch("--dependency", f"afterany:{array}", "-o", c.path("jobs", "merge-1.out"), merge_script,
                         str(n), out, sweep)
        sharded = c.wait_done(array, 240) - start
        c.wait_done(merge, 60)
        log = text(c.path("jobs", "merge-1.out"))
        self.assertEqual(c.state(merge), ("COMPLETED", "0:0"), log)
        self.assertEqual(records(os.path.join(out, "merged.json")), records(whole))
        reports = []
        for p in (whole, os.path.join(out, "merged.json")):
            with open(p) as f:
                reports.append(json.load(f))
        print(f"\n{len(reports[0]['runs'])} runs on {ARGS.cpus} CPUs, submit to end: unsharded {unsharded:.1f} s, "
              f"{n} shards {sharded:.1f} s; the sweeps' own: unsharded {reports[0]['wall_s']:.1f} s wall, "
              f"{reports[0]['cpu_s']:.1f} s CPU; the slowest shard {reports[1]['wall_s']:.1f} s wall, the shards' "
              f"CPU {reports[1]['cpu_s']:.1f} s", file=sys.stderr)

        # One shard cancelled while it runs: no report of it, and the
        # merge names it.
        for f in os.listdir(out):
            os.unlink(os.path.join(out, f))
        k = min(3, n)
        array = c.sbatch("--array", f"1-{n}", "-c", "1", shard_script, str(n), out, sweep, *options)
        merge = c.sbatch("--dependency", f"afterany:{array}", "-o", c.path("jobs", "merge-2.out"), merge_script,
                         str(n), out, sweep)
        task = f"{array}_{k}"
        deadline = time.monotonic() + 120
        while c.run("squeue", "-h", "-j", task, "-o", "%T").stdout.strip() != "RUNNING":
            self.assertLess(time.monotonic(), deadline, f"shard {k} never ran")
            time.sleep(0.02)
        time.sleep(0.5)  # its runs under way
        self.assertEqual(c.run("scancel", task).returncode, 0)
        c.wait_done(array, 240)
        c.wait_done(merge, 60)
        self.assertEqual(c.state(task)[0], "CANCELLED")
        self.assertFalse(os.path.exists(os.path.join(out, f"shard-{k}-of-{n}.json")))
        self.assertEqual([f for f in os.listdir(out) if f.startswith(".")], [], "a cut report left behind")
        log = text(c.path("jobs", "merge-2.out"))
        self.assertEqual(c.state(merge), ("FAILED", "2:0"), log)
        self.assertIn(f"shard {k}/{n} is in no file given", log)

        # The shard again, alone, and the merge is whole.
        again = c.sbatch("--array", str(k), "-c", "1", shard_script, str(n), out, sweep, *options)
        merge = c.sbatch("--dependency", f"afterany:{again}", "-o", c.path("jobs", "merge-3.out"), merge_script,
                         str(n), out, sweep)
        c.wait_done(merge, 240)
        self.assertEqual(c.state(merge), ("COMPLETED", "0:0"), text(c.path("jobs", "merge-3.out")))
        self.assertEqual(records(os.path.join(out, "merged.json")), records(whole))


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--arm", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--cpus", type=int, default=4)
    ARGS, rest = ap.parse_known_args()
    ARGS.host, ARGS.arm, ARGS.source = (os.path.abspath(p) for p in (ARGS.host, ARGS.arm, ARGS.source))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The debug targets of the Makefile: gdb-multiarch against the image, never against a stranger.

  sim          (make debug-sim) humitrace-sim --image ELF --gdb 0 [ARGS] in the
               background, its serial bytes in SERIAL; gdb on the port it names,
               stopped at main
  qemu         (make debug) QEMU halted at reset in the background, its serial
               bytes in SERIAL, and gdb on PORT stopped at main
  qemu-server  (make debug-server) QEMU alone in the foreground, on PORT

PORT must be free on 127.0.0.1 before QEMU starts, and QEMU must hold it
once started; otherwise the session ends with a message and a non-zero
status, and no gdb is started.
"""

import argparse
import errno
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

GDB = "gdb-multiarch"
START_S = 10  # for the server to listen
END_S = 30    # for the simulator to finish its run after gdb let it go


def say(text):
    print(f"debug: {text}", file=sys.stderr, flush=True)


def port_free(port):
    """Whether 127.0.0.1:port can be listened on (nothing listens there now)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
        except OSError as e:
            return False, os.strerror(e.errno or errno.EADDRINUSE)
    return True, ""


def listening(port):
    """Whether something listens on 127.0.0.1:port, from /proc (a connection would be taken as
    the stub's one client)."""
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if fields[1] == f"0100007F:{port:04X}" and fields[3] == "0A":
                return True
    return False


def gdb(elf, port):
    """gdb on the terminal; the terminal's Ctrl-C is gdb's alone."""
    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return subprocess.call([GDB, "-q", elf, "-ex", f"target remote 127.0.0.1:{port}",
                                "-ex", "break main", "-ex", "continue"])
    finally:
        signal.signal(signal.SIGINT, old)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def session_sim(args):
    serial = open(args.serial, "wb")
    # Its own session: the terminal's Ctrl-C is for gdb, not for the run.
    sim = subprocess.Popen([args.sim, "--image", args.elf, "--gdb", "0"] + args.rest, stdin=subprocess.DEVNULL,
                           stdout=serial, stderr=subprocess.PIPE, start_new_session=True)
    found = threading.Event()
    port = []

    def relay():
        # The stub's words and the run's messages, on our standard error.
        for line in iter(sim.stderr.readline, b""):
            sys.stderr.buffer.write(line)
            sys.stderr.flush()
            m = re.match(rb"gdb: listening on 127\.0\.0\.1:(\d+)$", line.rstrip())
            if m and not port:
                port.append(int(m.group(1)))
                found.set()
        found.set()

    reader = threading.Thread(target=relay, daemon=True)
    reader.start()
    found.wait(START_S)
    if not port:
        stop(sim)
        reader.join(5)
        say(f"humitrace-sim did not start its gdb server (exit status {sim.returncode})")
        return 1
    say(f"the run's serial bytes go to {args.serial}")
    status = gdb(args.elf, port[0])
    try:
        sim.wait(timeout=END_S)
    except subprocess.TimeoutExpired:
        say(f"the run did not end within {END_S} s of gdb's end; stopped")
        stop(sim)
    reader.join(5)
    return status


def check_port(port):
    free, why = port_free(port)
    if not free:
        say(f"127.0.0.1:{port} is taken ({why}); GDB_PORT=... names another port")
    return free


def session_qemu(args):
    if not check_port(args.port):
        return 1
    qemu = subprocess.Popen(args.rest + ["-display", "none", "-monitor", "none", "-serial", f"file:{args.serial}",
                                         "-gdb", f"tcp:127.0.0.1:{args.port}", "-S"],
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + START_S
        while time.monotonic() < deadline and qemu.poll() is None and not listening(args.port):
            time.sleep(0.05)
        # A QEMU that found the port taken after all ends at once.
        time.sleep(0.2)
        if qemu.poll() is not None or not listening(args.port):
            say(f"QEMU did not start its gdb stub on 127.0.0.1:{args.port}")
            return 1
        say(f"the image's serial bytes go to {args.serial}")
        return gdb(args.elf, args.port)
    finally:
        stop(qemu)


def session_qemu_server(args):
    if not check_port(args.port):
        return 1
    say(f"QEMU halted at reset, gdb stub on 127.0.0.1:{args.port}; Ctrl-A X quits")
    os.execvp(args.rest[0], args.rest + ["-nographic", "-gdb", f"tcp:127.0.0.1:{args.port}", "-S"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("mode", choices=["sim", "qemu", "qemu-server"])
    ap.add_argument("--elf")
    ap.add_argument("--sim", help="humitrace-sim (mode sim)")
    ap.add_argument("--serial", help="where the serial bytes go")
    ap.add_argument("--port", type=int, help="the gdb port (QEMU)")
    ap.epilog = "After --: humitrace-sim's options (sim), or QEMU's command line."
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = ap.parse_args(argv[:cut])
    args.rest = argv[cut + 1:]
    if args.mode == "sim":
        return session_sim(args)
    if args.mode == "qemu":
        return session_qemu(args)
    return session_qemu_server(args)


if __name__ == "__main__":
    sys.exit(main())

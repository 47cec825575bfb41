#!/usr/bin/env python3
"""The debug targets of the Makefile: gdb-multiarch against the image, never against a stranger.

  sim          (make debug-sim) humitrace-sim --image ELF --gdb 0 [ARGS] in the
               background, its serial bytes in SERIAL; gdb on the port it names,
               stopped at main
  qemu         (make debug) QEMU halted at reset in the background, its serial
               bytes in SERIAL, and gdb on PORT stopped at main; when gdb ends
               (its quit detaches, and QEMU runs on), the image's run is let
               reach its idle loop, then QEMU is told to quit over its QMP
               socket (a SIGTERM only if it does not), so that it ends without
               a word. A run not over within --finish-within seconds is
               stopped there, and the session says so; so is one cut by a
               SIGTERM or a hang-up of the session
  qemu-server  (make debug-server) QEMU alone in the foreground, on PORT

PORT must be free on 127.0.0.1 before QEMU starts, and QEMU must hold it
once started; otherwise the session ends with a message and a non-zero
status, and no gdb is started.
"""

import argparse
import errno
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from qemu_control import Qmp, Symbols, idle_at

GDB = "gdb-multiarch"
START_S = 10  # for the server to listen
END_S = 30    # for the simulator, or the image on QEMU, to finish its run after gdb let it go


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
    proc = None
    try:
        proc = subprocess.Popen([GDB, "-q", elf, "-ex", f"target remote 127.0.0.1:{port}",
                                 "-ex", "break main", "-ex", "continue"])
        return proc.wait()
    finally:
        signal.signal(signal.SIGINT, old)
        if proc is not None:
            # As a closed terminal ends it: gdb lets the target go and quits.
            stop(proc, signal.SIGHUP)


def end_on_signal(signum, frame):
    """SIGTERM or a hang-up ends the session as gdb's end does: the finally clauses stop what
    it started, so no QEMU or simulator is left behind."""
    raise SystemExit(128 + signum)


def stop(proc, signum=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(signum)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def qmp_quit(path, timeout):
    """Asks QEMU to quit over its QMP socket: it ends without a word, where a SIGTERM has it
    print "terminating on signal 15". False if QEMU could not be asked."""
    deadline = time.monotonic() + timeout
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(path)
            reader = s.makefile("rb")

            def reply():
                # The greeting, or a command's answer; events in between are skipped.
                while time.monotonic() < deadline:
                    line = reader.readline()
                    if not line:
                        raise ConnectionError("QMP closed")
                    msg = json.loads(line)
                    if "event" not in msg:
                        return msg
                raise TimeoutError("QMP gave no answer")

            reply()
            for command in ("qmp_capabilities", "quit"):
                s.sendall(json.dumps({"execute": command}).encode() + b"\n")
                if "error" in reply():
                    return False
        return True
    except (OSError, ValueError, ConnectionError):
        return False


def stop_qemu(qemu, qmp_path):
    """QEMU ended as a user ends it, by the monitor's quit; a signal only if that fails. gdb's
    quit detaches and leaves QEMU running; its kill ends QEMU itself."""
    if qemu.poll() is None and qmp_quit(qmp_path, 5):
        try:
            qemu.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    stop(qemu)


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
    try:
        status = gdb(args.elf, port[0])
        try:
            sim.wait(timeout=END_S)
        except subprocess.TimeoutExpired:
            say(f"the run did not end within {END_S} s of gdb's end; stopped")
    finally:
        stop(sim)
    reader.join(5)
    return status


def check_port(port):
    free, why = port_free(port)
    if not free:
        say(f"127.0.0.1:{port} is taken ({why}); GDB_PORT=... names another port")
    return free


def serial_holds(path):
    """What the serial file holds, for the session's last word."""
    try:
        with open(path, "rb") as f:
            lines = f.read().count(b"\n")
    except OSError:
        lines = 0
    return f"{path} holds {lines} line{'s' if lines != 1 else ''}"


def finish_run(qemu, qmp_path, args):
    """After gdb: QEMU runs on, and the image's run is let reach its idle loop (as `make qemu`
    ends a run), the processor stopped there. False when it is not there within the time: the
    session has said where it was."""
    if qemu.poll() is not None:
        say(f"QEMU ended with gdb (its kill); {serial_holds(args.serial)}")
        return True
    deadline = time.monotonic() + args.finish_within
    try:
        symbols = Symbols(args.nm, args.elf)
        qmp = Qmp(qmp_path, deadline)
        try:
            # A gdb gone without detaching leaves the processor halted: it runs on too.
            if qmp.command("query-status").get("status") != "running":
                qmp.command("cont")
            while True:
                qmp.command("stop")
                pc = qmp.pc()
                if idle_at(symbols, pc) or time.monotonic() >= deadline:
                    break
                qmp.command("cont")
                time.sleep(0.05)
        finally:
            qmp.close()
    except (OSError, ValueError, ConnectionError, RuntimeError, subprocess.CalledProcessError) as e:
        say(f"QEMU's run could not be followed to its end ({e}); QEMU stopped: {serial_holds(args.serial)}")
        return False
    if idle_at(symbols, pc):
        say(f"the image's run is over (its idle loop); {serial_holds(args.serial)}")
        return True
    say(f"the image's run was not over {args.finish_within:g} s after gdb's end (PC 0x{pc:08x} in "
        f"{symbols.name_of(pc)}); QEMU stopped: {serial_holds(args.serial)}")
    return False


def session_qemu(args):
    if not check_port(args.port):
        return 1
    tmp = tempfile.TemporaryDirectory(prefix="humitrace-debug-")
    qmp_path = os.path.join(tmp.name, "qmp")
    debugging = False  # gdb started, and its run not yet let finish
    qemu = subprocess.Popen(args.rest + ["-display", "none", "-monitor", "none", "-serial", f"file:{args.serial}",
                                         "-qmp", f"unix:{qmp_path},server=on,wait=off",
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
        debugging = True
        status = gdb(args.elf, args.port)
        debugging = False
        finish_run(qemu, qmp_path, args)
        return status
    finally:
        if debugging and qemu.poll() is None:
            say(f"QEMU stopped with the session; {serial_holds(args.serial)}")
        stop_qemu(qemu, qmp_path)
        tmp.cleanup()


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
    ap.add_argument("--nm", default="arm-none-eabi-nm", help="to find the image's idle loop (QEMU)")
    ap.add_argument("--finish-within", type=float, default=END_S, metavar="S",
                    help=f"seconds for the image's run to end after gdb's (QEMU; default {END_S})")
    ap.epilog = "After --: humitrace-sim's options (sim), or QEMU's command line."
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = ap.parse_args(argv[:cut])
    args.rest = argv[cut + 1:]
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, end_on_signal)
    if args.mode == "sim":
        return session_sim(args)
    if args.mode == "qemu":
        return session_qemu(args)
    return session_qemu_server(args)


if __name__ == "__main__":
    sys.exit(main())

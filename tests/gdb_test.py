#!/usr/bin/env python3
"""humitrace-sim --gdb: gdb-multiarch in batch mode, and raw packets, against the image's run.

Each case starts `humitrace-sim --image ELF --gdb 0`, reads the port from its
standard error and drives it. Every process and socket has a time-out, so a
stub that stops answering fails the case instead of hanging it.

  finish      --fault arbitration@5 (and nack-reg@5): read_reg's 5th call
              returns the failure value
  watch       a write watchpoint on humitrace_run's uartline stops in the
              first snprintf into it
  step-over   `next` over I2C_I2CMasterSendStart: `monitor time` grows by
              the call's duration
  interrupt   a Ctrl-C stops the spinning core; a breakpoint on the spin loop
              hits; `kill` ends the run (exit 1, its files removed)
  detach      a detach in mid-run: stdout, VCD and bus log as without --gdb
  halt        2 s of wall time halted between two steps: --timing and every
              output as without --gdb
  packets     raw packets gdb never sends: s, vCont;s, vCont;S, a bad
              checksum, an overlong packet, an unknown one, memory outside the
              map, m at the packet size, X with a lone escape, a monitor reply
              longer than a packet, device reads without side effects
  running     bytes while the core runs: a Ctrl-C after a stray $, a flood
              that costs no memory, a packet after the 0x03 kept
  points      Z0 at an odd (Thumb) address, Z0 and Z1 at one address, the
              breakpoint and watchpoint limits
  watch-range write and read watchpoints on UART0's registers, ranges that
              end or begin at a register's edge, ranges at the top of the map
  exit        the exit reply: W00 after an idle run, W01 after a fault, sent
              after the fault's message
  registers   every register written (P) and read back (p, g); code in RAM
              that ran, overwritten by a debugger's 4-byte write: the new
              pair runs, at its own cycles, using R12 as written
  time        `monitor time` and `monitor reset` after a sleep to a
              --reset-at: virtual time, sleep included
  bus         `monitor bus` at read_reg's first calls, without a fault and
              with a rival that wins transaction 1: each transaction before
              the call is over, numbered as --fault counts them
"""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from decimal import Decimal

TIMEOUT_S = 60
FAILURE_VALUE = 0xFFFFFFFF  # what a failed read returns: all ones
# A register read whose address the sensor refuses reads the bus's idle
# level for the data byte: 0xFF.
NACK_VALUE = 0xFF

# The protocol's least for I2C_I2CMasterSendStart: the whole-bit watch
# for a free bus (10 us), the START hold (4.05 us) and the address byte with
# its acknowledge, nine SCL periods of at least 4.75 low + 4.05 high.
SEND_START_MIN_NS = 10_000 + 4_050 + 9 * (4_750 + 4_050)
# A few instructions around the call: the argument set-up before it and
# the return after it, under a microsecond (48 cycles).
GLUE_MAX_NS = 1_000


class Failure(Exception):
    pass


class Sim:
    """humitrace-sim --gdb 0 in the background; its standard error is collected as it comes."""

    def __init__(self, args, elf, extra, folder):
        self.stdout_path = os.path.join(folder, "stdout.txt")
        self.out = open(self.stdout_path, "wb")
        cmd = [args.sim, "--image", elf, "--gdb", "0"] + extra
        self.proc = subprocess.Popen(cmd, cwd=folder, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.err = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = self._port()

    def _read(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            with self.lock:
                self.err += chunk

    def stderr(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def _port(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            m = re.search(r"^gdb: listening on 127\.0\.0\.1:(\d+)$", self.stderr(), re.M)
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise Failure(f"no 'gdb: listening on 127.0.0.1:PORT' on stderr: {self.stderr()!r}")

    def wait(self):
        try:
            status = self.proc.wait(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.stop()
            raise Failure(f"humitrace-sim did not end within {TIMEOUT_S} s")
        self.reader.join(timeout=5)
        self.out.close()
        with open(self.stdout_path, "rb") as f:
            return status, f.read()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()


def gdb_batch(args, elf, port, commands, interrupt_at=None):
    """gdb-multiarch -batch with `commands`, on a pseudo-terminal (so that what it says comes
    as it says it); with interrupt_at, a SIGINT to gdb (its Ctrl-C) once it has said that."""
    cmd = [args.gdb, "-batch", "-nx", "-q", elf, "-ex", "set confirm off", "-ex", "set width 0",
           "-ex", f"target remote 127.0.0.1:{port}"]
    for c in commands:
        cmd += ["-ex", c]
    master, slave = pty.openpty()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + TIMEOUT_S
    sent = False
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"gdb did not finish within {TIMEOUT_S} s; it said:\n{out.decode(errors='replace')}")
            ready, _, _ = select.select([master], [], [], min(left, 0.1))
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: gdb has closed the terminal
                    chunk = b""
                if not chunk:
                    break
                out += chunk
            if interrupt_at and not sent and interrupt_at.encode() in out:
                # Long enough for the core to be well inside its run.
                time.sleep(0.3)
                proc.send_signal(signal.SIGINT)
                sent = True
        proc.wait(timeout=10)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return out.decode(errors="replace").replace("\r\n", "\n")


def plain_run(args, elf, extra, folder):
    """The same run without --gdb: its stdout, stderr and files."""
    done = subprocess.run([args.sim, "--image", elf] + extra, cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT_S)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def timing_lines(stderr):
    """What --timing writes: standard error but for the stub's own words."""
    return [line for line in stderr.splitlines() if not line.startswith("gdb: ")]


def expect(cond, what):
    if not cond:
        raise Failure(what)


def image(args, name):
    path = os.path.join(args.arm, name)
    expect(os.path.exists(path), f"{path} does not exist")
    return path


# ---- the cases driven by gdb ---------------------------------------------------

def case_finish(args, folder):
    elf = image(args, "humitrace.elf")
    for fault, expected in (("arbitration@5", FAILURE_VALUE), ("nack-reg@5", NACK_VALUE)):
        sim = Sim(args, elf, ["--fault", fault], folder)
        out = gdb_batch(args, elf, sim.port, ["break read_reg"] + ["continue"] * 5 +
                        ["finish", 'printf "returned=%#lx\\n", $', "detach"])
        status, _ = sim.wait()
        print(out)
        hits = re.findall(r"^Breakpoint 1, .*read_reg", out, re.M)
        expect(len(hits) == 5, f"{fault}: {len(hits)} stops in read_reg, expected 5")
        m = re.search(r"^returned=(0x[0-9a-f]+|0)$", out, re.M)
        expect(m is not None, f"{fault}: finish showed no returned value")
        expect(int(m.group(1), 16) == expected,
               f"{fault}: read_reg's 5th call returned {m.group(1)}, expected {expected:#x}")
        expect(status == 0, f"{fault}: exit status {status} after the detach, expected 0")


def case_watch(args, folder):
    elf = image(args, "humitrace.elf")
    sim = Sim(args, elf, [], folder)
    out = gdb_batch(args, elf, sim.port, ["break humitrace_run", "continue", "watch uartline", "continue",
                                          "bt", "detach"])
    status, stdout = sim.wait()
    print(out)
    expect(re.search(r"^Hardware watchpoint 2: uartline$", out, re.M) is not None,
           "gdb set no hardware watchpoint on uartline")
    stop = out.find("\nHardware watchpoint 2: uartline\n\nOld value")
    expect(stop >= 0, "the watchpoint never triggered")
    trace = out[stop:]
    frames = [name.split("::")[-1]
              for name in re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(", trace, re.M)]
    expect("snprintf" in frames, f"the stop is not inside snprintf: {frames}")
    # The first snprintf into it is put_int's of the first value line.
    expect("put_int" in frames[frames.index("snprintf"):] and "humitrace_run" in frames,
           f"the stop is not in put_int's snprintf from humitrace_run: {frames}")
    expect(status == 0 and stdout.count(b"\n") == 69, f"the run after the detach: exit {status}")


def bus_log_times(path):
    """(time in ns, call) of each line of a --bus-log."""
    rows = []
    for line in open(path):
        m = re.match(r"\s*(\d+)\.(\d{3}) us  (\w+)\(", line)
        if m:
            rows.append((int(m.group(1)) * 1000 + int(m.group(2)), m.group(3)))
    return rows


def case_step_over(args, folder):
    elf = image(args, "humitrace.elf")
    log = os.path.join(folder, "bus.log")
    sim = Sim(args, elf, ["--bus-log", log], folder)
    out = gdb_batch(args, elf, sim.port, ["break read_reg", "continue", "monitor time", "next", "monitor time",
                                          "detach"])
    status, _ = sim.wait()
    print(out)
    expect(status == 0, f"exit status {status}")
    times = [int(a) * 1000 + int(b) for a, b in re.findall(r"^time (\d+)\.(\d{3}) us, \d+ cycles$", out, re.M)]
    expect(len(times) == 2, f"{len(times)} answers to monitor time, expected 2")
    expect(re.search(r"I2C_I2CMasterWriteByte", out) is not None, "next did not stop at the WriteByte line")
    before, after = times
    calls = bus_log_times(log)
    i = next(i for i, c in enumerate(calls) if c[1] == "I2C_I2CMasterSendStart")
    call_at, next_at = calls[i][0], calls[i + 1][0]
    expect(calls[i + 1][1] == "I2C_I2CMasterWriteByte", f"the call after SendStart is {calls[i + 1][1]}")
    print(f"monitor time {before} -> {after} ns; the bus log's SendStart at {call_at}, WriteByte at {next_at}")
    expect(before <= call_at and call_at - before <= GLUE_MAX_NS,
           "the time before `next` is not just before the call's")
    expect(after <= next_at and next_at - after <= GLUE_MAX_NS,
           "the time after `next` is not just before the next call's")
    expect(after - before >= SEND_START_MIN_NS,
           f"`next` took {after - before} ns, less than the START's least {SEND_START_MIN_NS} ns")


def case_interrupt(args, folder):
    elf = image(args, "gdb-spin.elf")
    vcd = os.path.join(folder, "spin.vcd")
    sim = Sim(args, elf, ["--vcd", vcd], folder)
    out = gdb_batch(args, elf, sim.port, ["echo RUNNING\\n", "continue", 'printf "stopped=%#x\\n", $pc',
                                          "break *$pc", "continue", 'printf "again=%#x\\n", $pc',
                                          "info symbol $pc", "kill"],
                    interrupt_at="RUNNING\r\n")
    status, stdout = sim.wait()
    print(out + sim.stderr())
    expect(re.search(r"received signal SIGINT", out) is not None, "gdb's Ctrl-C did not stop the core")
    stopped = re.search(r"^stopped=(0x[0-9a-f]+)$", out, re.M)
    again = re.search(r"^again=(0x[0-9a-f]+)$", out, re.M)
    expect(stopped and again and stopped.group(1) == again.group(1),
           "the breakpoint on the spin loop did not stop it there again")
    expect(re.search(r"^Breakpoint 1, ", out, re.M) is not None, "the breakpoint on the spin loop never hit")
    expect(re.search(r"^main( \+ \d+)? in section \.text", out, re.M) is not None, "the spin loop is not in main")
    expect(status == 1, f"exit status {status} after kill, expected 1")
    expect("humitrace-sim: killed by the debugger" in sim.stderr(), "no 'killed by the debugger' on stderr")
    expect("no idle loop" not in sim.stderr(), "the run went on to its limit")
    for f in (vcd, vcd[:-4] + ".gtkw"):
        expect(not os.path.exists(f), f"{os.path.basename(f)} is left after the kill")


def same_outputs(args, elf, extra, gdb_commands, folder, compare_timing):
    """The run under gdb and the plain run, one after the other in the same folder, write the
    same bytes."""
    runs = []
    for mode in ("plain", "gdb"):
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        if mode == "plain":
            status, stdout, stderr = plain_run(args, elf, extra, folder)
        else:
            sim = Sim(args, elf, extra, folder)
            print(gdb_batch(args, elf, sim.port, gdb_commands))
            status, stdout = sim.wait()
            stderr = sim.stderr()
            print(stderr)
        files = {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))
                 if name != "stdout.txt"}
        runs.append((status, stdout, timing_lines(stderr), files))
    (s0, o0, t0, f0), (s1, o1, t1, f1) = runs
    expect(s0 == 0 and s1 == 0, f"exit status {s0} without gdb, {s1} with it")
    expect(o0.count(b"\n") == 69, "the plain run did not print 69 lines")
    expect(o1 == o0, "standard output differs from the run without --gdb")
    expect(sorted(f1) == sorted(f0), f"files {sorted(f1)} against {sorted(f0)}")
    for name in f0:
        expect(f1[name] == f0[name], f"{name} differs from the run without --gdb")
    if compare_timing:
        expect(t0 and t1 == t0, "--timing differs:\n" + "\n".join(t0) + "\nagainst\n" + "\n".join(t1))


OUTPUTS = ["--vcd", "run.vcd", "--bus-log", "run.log"]


def case_detach(args, folder):
    elf = image(args, "humitrace.elf")
    same_outputs(args, elf, OUTPUTS, ["break read_reg", "continue", "continue", "detach"], folder, False)


def case_halt(args, folder):
    elf = image(args, "humitrace.elf")
    same_outputs(args, elf, OUTPUTS + ["--timing"],
                 ["break read_reg", "continue", "stepi", "shell sleep 2", "stepi", "delete", "continue"],
                 folder, True)


# ---- raw packets ------------------------------------------------------------

class Link:
    """A gdb connection by hand: packets out, acknowledges and replies in."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.settimeout(10)
        # As gdb does: an acknowledge and the next packet go out at once.
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def raw(self, data):
        self.s.sendall(data)

    def byte(self):
        while not self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise Failure("the stub closed the connection")
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    @staticmethod
    def frame(body, checksum=None):
        cs = sum(body) % 256 if checksum is None else checksum
        return b"$" + body + b"#" + b"%02x" % cs

    def reply(self):
        """The next packet from the stub (acknowledged); acknowledges before it are skipped."""
        while self.byte() != b"$":
            pass
        body = b""
        while (c := self.byte()) != b"#":
            body += c
        cs = self.byte() + self.byte()
        expect(int(cs, 16) == sum(body) % 256, f"the stub's checksum of {body!r} is wrong")
        self.raw(b"+")
        return body

    def ack(self):
        return self.byte()

    def ask(self, body):
        self.raw(Link.frame(body))
        a = self.ack()
        expect(a == b"+", f"{body[:40]!r}: acknowledged {a!r}, expected +")
        return self.reply()

    def pc(self):
        return int.from_bytes(bytes.fromhex(self.ask(b"pf").decode()), "little")

    def halfword(self, address):
        return int.from_bytes(bytes.fromhex(self.ask(b"m%x,2" % address).decode()), "little")

    def monitor(self, command, packet_size=None):
        """A monitor command's output; with packet_size, each of its packets within it."""
        self.raw(Link.frame(b"qRcmd," + command.encode().hex().encode()))
        expect(self.ack() == b"+", "qRcmd not acknowledged")
        text = b""
        while (r := self.reply()) != b"OK":
            expect(r.startswith(b"O"), f"qRcmd answered {r[:40]!r}")
            expect(packet_size is None or len(r) <= packet_size,
                   f"monitor {command[:20]}...: a reply of {len(r)} bytes, over the PacketSize {packet_size}")
            text += bytes.fromhex(r[1:].decode())
        return text.decode()

    def resume(self, packet=b"c"):
        """Sends a packet that resumes the core; its acknowledge is taken."""
        self.raw(Link.frame(packet))
        expect(self.ack() == b"+", f"{packet!r} not acknowledged")

    def stop(self):
        """A Ctrl-C, and the stop reply to it."""
        self.raw(b"\x03")
        return self.reply()


def thumb_size(hw):
    return 4 if hw >> 11 in (0x1D, 0x1E, 0x1F) else 2


def is_branch(hw):
    return (hw & 0xF000) == 0xD000 or (hw & 0xF800) == 0xE000 or (hw & 0xFF00) == 0x4700 or \
        (hw & 0xFE00) == 0xBC00 and hw & 0x100 or thumb_size(hw) == 4


def case_packets(args, folder):
    elf = image(args, "humitrace.elf")
    sim = Sim(args, elf, [], folder)
    link = Link(sim.port)
    try:
        rows = []  # (what, outcome): one line per packet of the table
        supported = link.ask(b"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm").decode()
        for feature in ("PacketSize=", "qXfer:features:read+", "swbreak+", "hwbreak+"):
            expect(feature in supported, f"qSupported has no {feature}: {supported}")
        expect(link.ask(b"?") == b"S05", "not halted at the start")

        # Steps: each executes the one instruction at the PC; a signal given
        # with it is dropped (the model takes none).
        for packet in (b"s", b"S05", b"vCont;s", b"vCont;S05", b"vCont;s:1;c"):
            pc = link.pc()
            hw = link.halfword(pc)
            expect(not is_branch(hw), f"{packet!r}: the instruction at {pc:#x} ({hw:#06x}) is not a plain one")
            stop = link.ask(packet)
            expect(stop.startswith(b"T05"), f"{packet!r}: stop reply {stop!r}")
            expect(link.pc() == pc + thumb_size(hw), f"{packet!r}: PC {link.pc():#x}, expected {pc + 2:#x}")
            rows.append(f"{packet.decode()}: {pc:#x} -> {link.pc():#x}")

        # A bad checksum gets `-`; the packet resent whole is taken.
        link.raw(Link.frame(b"pf", checksum=(sum(b"pf") + 1) % 256))
        expect(link.ack() == b"-", "a bad checksum was not refused with -")
        pc_text = link.ask(b"pf")
        expect(int.from_bytes(bytes.fromhex(pc_text.decode()), "little") == link.pc(), "the resent packet's reply")
        rows.append("bad checksum: -, then taken when resent")

        # Overlong: refused (an error reply), the link goes on.
        size = int(re.search(r"PacketSize=([0-9a-fA-F]+)", supported).group(1), 16)
        r = link.ask(b"q" + b"x" * size)
        expect(r.startswith(b"E"), f"a packet of {size + 1} bytes answered {r[:20]!r}, expected an error")
        expect(link.ask(b"?").startswith(b"T05"), "the link is not usable after an overlong packet")
        rows.append(f"overlong ({size + 1} bytes): {r.decode()}")

        # Unknown: an empty reply.
        expect(link.ask(b"qNoSuchThing") == b"", "an unknown packet was answered")
        expect(link.ask(b"vNoSuchThing") == b"", "an unknown v packet was answered")
        rows.append("unknown: empty")

        # Memory: outside the map, an error; across its end, an error.
        for address, length in ((0x30000000, 4), (0x20003FFE, 4), (0x00020000, 1), (0x40005000, 4),
                                (0xFFFFFFFF, 2)):
            r = link.ask(b"m%x,%x" % (address, length))
            expect(r.startswith(b"E"), f"m{address:x},{length:x} answered {r!r}, expected an error")
            rows.append(f"m{address:x},{length:x}: {r.decode()}")
        # Flash does not change, so a write there is refused too.
        r = link.ask(b"M0,2:0000")
        expect(r.startswith(b"E"), f"a write to flash answered {r!r}")
        rows.append(f"M0,2 (flash): {r.decode()}")

        # m at the packet size: half of it in bytes is the most a reply holds
        # (two hex digits a byte), the image's own bytes; a byte more is
        # refused, in flash and at the end of RAM alike.
        flash = read(os.path.join(args.arm, "humitrace.bin"))
        most = size // 2
        r = link.ask(b"m0,%x" % most)
        expect(len(r) == size and bytes.fromhex(r.decode()) == flash[:most],
               f"m0,{most:x}: {len(r)} digits, not the image's first {most} bytes")
        for address, length, whole in ((0, most + 1, False), (RAM_END - most, most, True),
                                       (RAM_END - most + 1, most, False), (RAM_END - most - 1, most + 1, False)):
            r = link.ask(b"m%x,%x" % (address, length))
            expect(len(r) == 2 * length if whole else r.startswith(b"E"),
                   f"m{address:x},{length:x} answered {r[:12]!r}..., expected {'the bytes' if whole else 'an error'}")
            rows.append(f"m{address:x},{length:x}: {'the bytes' if whole else r.decode()}")

        # X: binary data, `}` escaping the next byte; a `}` with nothing after
        # it is a malformed packet and writes nothing.
        for body, wrote in ((b"X20000100,2:AB", b"AB"), (b"X20000100,1:}]", b"}"), (b"X20000100,1:}", None),
                            (b"X20000100,2:C}", None), (b"X20000100,0:", b"")):
            before = link.ask(b"m20000100,2")
            r = link.ask(body)
            after = bytes.fromhex(link.ask(b"m20000100,2").decode())
            if wrote is None:
                expect(r.startswith(b"E") and after == bytes.fromhex(before.decode()),
                       f"{body!r} answered {r!r}, memory {after!r}: expected an error and no change")
            else:
                expect(r == b"OK" and after[:len(wrote)] == wrote, f"{body!r} answered {r!r}, memory {after!r}")
            rows.append(f"{body.decode()}: {r.decode()}")

        # An unknown monitor command is quoted back, in packets of at most
        # the PacketSize however long it is.
        long_command = "x" * (size // 2 - 16)
        said = link.monitor(long_command, packet_size=size)
        expect(long_command in said and "monitor help" in said, f"monitor {long_command[:10]}...: {said[:80]!r}")
        rows.append(f"monitor of {len(long_command)} bytes: quoted back within the PacketSize")

        # Device registers read as peeked: CPUID, and each read the same
        # twice, time standing still.
        cpuid = int.from_bytes(bytes.fromhex(link.ask(b"me000ed00,4").decode()), "little")
        expect(cpuid == 0x410CC200, f"CPUID reads {cpuid:#x}")
        for address in (0xE000E010, 0xE000E018, 0x40004004, 0x4002A000):
            a, b = (link.ask(b"m%x,4" % address) for _ in range(2))
            expect(not a.startswith(b"E") and a == b, f"{address:#x} read {a!r} then {b!r}")
        t0, t1 = link.monitor("time"), link.monitor("time")
        expect(t0 == t1 and t0.startswith("time "), f"monitor time {t0!r} then {t1!r}")
        expect("monitor reset" in link.monitor("help"), "monitor help does not list reset")
        # A reset clears R0-R12 and LR, takes SP and PC from the vector
        # table and leaves xPSR its Thumb bit alone. Each register holds a
        # value of its own first, so that one the reset forgets shows.
        for n in list(range(13)) + [14]:
            value = (0x01010101 * (n + 1)).to_bytes(4, "little").hex().encode()
            expect(link.ask(b"P%x=%s" % (n, value)) == b"OK", f"P{n:x} refused")
        expect(link.monitor("reset").startswith("core reset at "), "monitor reset")
        words = lambda hexed: [int.from_bytes(bytes.fromhex(hexed[i:i + 8].decode()), "little")
                               for i in range(0, len(hexed), 8)]
        sp0, pc0 = words(link.ask(b"m0,8"))
        regs = words(link.ask(b"g"))
        want = [0] * 13 + [sp0 & ~3, 0, pc0 & ~1, 1 << 24]
        expect(regs == want, f"after monitor reset: {[hex(r) for r in regs]}, expected {[hex(r) for r in want]}")
        rows.append("monitor reset: R0-R12 and LR 0, SP and PC from the vectors, xPSR 0x01000000")
        expect(link.ask(b"qAttached") == b"1", "qAttached")
        expect(link.ask(b"vCont?") == b"vCont;c;C;s;S", "vCont? does not list c, C, s and S")
        link.ask(b"D")
    finally:
        link.s.close()
    status, stdout = sim.wait()
    print("\n".join(rows))
    expect(status == 0 and stdout.count(b"\n") == 69, f"the run after the detach: exit {status}")


# The end of RAM, and UART0's registers as the image's board support has
# them: DATA (written per character), STATE (read in the poll before each
# character), CTRL (written first, at init), BAUDDIV.
RAM_END = 0x20004000
UART_DATA, UART_STATE, UART_CTRL = 0x40004000, 0x40004004, 0x40004008


def spinning(args, folder):
    """gdb-spin.elf under the stub, halted at its start: the Sim and a Link to it."""
    sim = Sim(args, image(args, "gdb-spin.elf"), [], folder)
    link = Link(sim.port)
    expect(link.ask(b"?") == b"S05", "not halted at the start")
    return sim, link


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def case_running(args, folder):
    """While the core runs, gdb sends nothing but a 0x03: any other byte is dropped as it comes,
    and no byte hides a later Ctrl-C. The spin runs to its limit (an exit reply) when a Ctrl-C is
    missed."""
    rows = []
    sim, link = spinning(args, folder)
    try:
        # A stray `$`, then a Ctrl-C.
        link.resume()
        time.sleep(0.1)
        link.raw(b"$")
        time.sleep(0.1)
        r = link.stop()
        expect(r == b"S02", f"a Ctrl-C after a stray $ answered {r!r}, expected S02")
        rows.append(f"$ then Ctrl-C: {r.decode()}")

        # A stray packet's start with part of a body, a flood of other bytes, then a Ctrl-C: the
        # flood costs the stub no memory.
        flood = 8 << 20
        before = peak_kb(sim.proc.pid)
        link.resume()
        link.raw(b"$m0,4")
        link.raw(b"x" * flood)
        r = link.stop()
        grown = peak_kb(sim.proc.pid) - before
        expect(r == b"S02", f"a Ctrl-C after {flood} bytes answered {r!r}, expected S02")
        expect(grown < 3 << 10, f"{flood >> 20} MB sent while running raised the stub's peak memory by {grown} kB")
        rows.append(f"{flood >> 20} MB then Ctrl-C: {r.decode()}, peak memory +{grown} kB")

        # What follows the 0x03 is for the halted core.
        link.resume()
        time.sleep(0.05)
        link.raw(b"\x03" + Link.frame(b"qAttached"))
        r = link.reply()
        expect(r == b"S02", f"the Ctrl-C answered {r!r}")
        expect(link.ack() == b"+" and link.reply() == b"1", "the packet sent with the Ctrl-C was lost")
        rows.append("Ctrl-C and a packet in one write: S02, then the packet answered")
        link.ask(b"D")
    finally:
        link.s.close()
        sim.stop()
    print("\n".join(rows))


def case_points(args, folder):
    rows = []
    sim, link = spinning(args, folder)
    try:
        link.resume()
        time.sleep(0.1)
        expect(link.stop() == b"S02", "the spin did not stop on a Ctrl-C")
        loop = link.pc()
        # A Z0 at the Thumb address (bit 0 set) is the halfword's breakpoint: the core stops at the
        # even address, as a software breakpoint; z0 at the odd address removes it.
        expect(link.ask(b"Z0,%x,2" % (loop | 1)) == b"OK", "Z0 at an odd address refused")
        link.resume()
        r = link.reply()
        expect(r == b"T05swbreak:;" and link.pc() == loop,
               f"Z0,{loop | 1:x}: stop {r!r} at {link.pc():#x}, expected T05swbreak:; at {loop:#x}")
        rows.append(f"Z0,{loop | 1:x}: {r.decode()} at {loop:#x}")
        expect(link.ask(b"z0,%x,2" % (loop | 1)) == b"OK", "z0 at an odd address refused")
        link.resume()
        time.sleep(0.1)
        r = link.stop()
        expect(r == b"S02", f"after z0 at the odd address the core stopped with {r!r}: the breakpoint stayed")
        rows.append(f"z0,{loop | 1:x}: removed (the next stop is the Ctrl-C's)")

        # Z0 and Z1 at one address: taking one away leaves the other.
        for packet, stop in ((b"Z0,%x,2", b"T05swbreak:;"), (b"Z1,%x,2", b"T05swbreak:;"),
                             (b"z0,%x,2", b"T05hwbreak:;"), (b"z1,%x,2", b"S02")):
            expect(link.ask(packet % loop) == b"OK", f"{packet % loop!r} refused")
            link.resume()
            if stop == b"S02":
                time.sleep(0.1)
                r = link.stop()
            else:
                r = link.reply()
            expect(r == stop, f"after {packet % loop!r} the core stopped with {r!r}, expected {stop!r}")
            rows.append(f"{(packet % loop).decode()}: then {r.decode()}")

        # The limits: 4096 breakpoints and 64 watchpoints; one more is refused, one already set
        # is taken again, and one taken away leaves room.
        for kind, limit, make in ((b"0", 4096, lambda i: b"Z0,%x,2" % (0x1000 + 2 * i)),
                                  (b"2", 64, lambda i: b"Z2,%x,4" % (0x20001000 + 4 * i))):
            answers = [link.ask(make(i)) for i in range(limit)]
            expect(answers == [b"OK"] * limit, f"Z{kind.decode()}: {limit} not all taken")
            more = link.ask(make(limit))
            again = link.ask(make(0))
            link.ask(b"z" + make(1)[1:])
            room = link.ask(make(limit))
            expect(more.startswith(b"E") and again == b"OK" and room == b"OK",
                   f"Z{kind.decode()} past {limit}: {more!r}, again {again!r}, after a z {room!r}")
            rows.append(f"Z{kind.decode()} x {limit}: OK; one more {more.decode()}; again OK; after a z OK")
        link.ask(b"D")
    finally:
        link.s.close()
        sim.stop()
    print("\n".join(rows))


# (Z packet kind, address, length, where it fires or None): writes and reads of UART0's registers.
# ABOVE: at the first access at or above the range's start, whichever the image makes first.
ABOVE = -1
WATCH_RANGES = [
    ("2", UART_DATA, 4, UART_DATA),            # the data register itself
    ("2", UART_DATA - 4, 4, None),             # ends where it begins
    ("2", UART_DATA - 3, 4, UART_DATA),        # its last byte is the register's first
    ("2", UART_DATA + 3, 1, UART_DATA + 3),    # the register's last byte
    ("2", UART_STATE, 4, None),                # STATE is only read
    ("2", UART_STATE, 5, UART_CTRL),           # one byte into CTRL, written first of all
    ("3", UART_STATE, 4, UART_STATE),          # the poll's read
    ("3", UART_DATA, 4, None),                 # DATA is only written
    ("4", UART_DATA + 2, 4, UART_STATE),       # access: the poll's read comes before any DATA write
    ("2", UART_DATA, 0x100000000 - UART_DATA, ABOVE),  # up to the very top of the map
]


def case_watch_range(args, folder):
    elf = image(args, "humitrace.elf")
    rows = []
    for kind, address, length, fires in WATCH_RANGES:
        sim = Sim(args, elf, [], folder)
        link = Link(sim.port)
        try:
            link.ask(b"?")
            packet = b"Z%s,%x,%x" % (kind.encode(), address, length)
            expect(link.ask(packet) == b"OK", f"{packet!r} refused")
            link.resume()
            r = link.reply()
            name = {"2": "watch", "3": "rwatch", "4": "awatch"}[kind]
            if fires is None:
                expect(r == b"W00", f"{packet!r}: {r!r}, expected no stop (W00)")
            else:
                m = re.fullmatch(rb"T05(\w+):([0-9a-f]+);", r)
                at = int(m.group(2), 16) if m else None
                expect(m is not None and m.group(1).decode() == name and
                       (at == fires or fires == ABOVE and at >= address),
                       f"{packet!r}: {r!r}, expected a {name} stop at {'or above ' if fires == ABOVE else ''}"
                       f"{address if fires == ABOVE else fires:x}")
                link.ask(b"D")
            rows.append(f"{packet.decode()}: {r.decode()}")
        finally:
            link.s.close()
        sim.wait()
    # At the top of the map: a range up to 0xFFFFFFFF is taken, one past it refused (it would
    # wrap to address 0); an empty one is malformed.
    sim = Sim(args, elf, [], folder)
    link = Link(sim.port)
    try:
        link.ask(b"?")
        for address, length, taken in ((0xFFFFFFFC, 4, True), (0xFFFFFFFD, 4, False), (0xFFFFFFFF, 1, True),
                                       (0xFFFFFFFF, 2, False), (0x20000000, 0, False)):
            for kind in b"234":
                r = link.ask(b"Z%c,%x,%x" % (kind, address, length))
                expect((r == b"OK") == taken, f"Z{chr(kind)},{address:x},{length:x} answered {r!r}")
            rows.append(f"Z2..4,{address:x},{length:x}: {'OK' if taken else r.decode()}")
        link.ask(b"D")
    finally:
        link.s.close()
    sim.wait()
    print("\n".join(rows))


def case_exit(args, folder):
    for name, reply, status_expected in (("humitrace.elf", b"W00", 0), ("strict-unmapped_jump.elf", b"W01", 1)):
        elf = image(args, name)
        sim = Sim(args, elf, [], folder)
        link = Link(sim.port)
        try:
            link.ask(b"?")
            link.raw(Link.frame(b"c"))
            expect(link.ack() == b"+", "c not acknowledged")
            got = link.reply()
        finally:
            link.s.close()
        status, _ = sim.wait()
        said = sim.stderr()
        print(said)
        expect(got == reply, f"{name}: exit reply {got!r}, expected {reply!r}")
        expect(status == status_expected, f"{name}: exit status {status}")
        # The stub says the run is over once it has sent the exit reply.
        over = said.find("gdb: the run is over")
        expect(over >= 0, f"{name}: the stub did not say the run is over")
        if status_expected:
            fault = re.search(r"^humitrace-sim: .*unmapped", said, re.M)
            expect(fault is not None and fault.start() < over,
                   f"{name}: the fault's message did not come before the exit reply")


def case_bus(args, folder):
    elf = image(args, "humitrace.elf")
    # read_reg's k-th call comes before transaction k's START, after
    # transaction k-1 ended: with its STOP, or (arbitration@1, the rival's
    # 0 against our 1) with the rival's STOP, our master having let go.
    want = ["no transaction yet", "transaction 1 over", "transaction 2 over", "transaction 3 over"]
    for extra in ([], ["--fault", "arbitration@1"]):
        sim = Sim(args, elf, extra, folder)
        out = gdb_batch(args, elf, sim.port, ["break read_reg", "continue", "monitor bus"] +
                        ["continue", "monitor bus"] * 3 + ["detach"])
        status, _ = sim.wait()
        print(out)
        said = re.findall(r"^SCL (?:high|low), SDA (?:high|low); ([^;]*); sensor ", out, re.M)
        expect(said == want, f"{extra}: monitor bus said {said}, expected {want}")
        expect(status == 0, f"{extra}: exit status {status} after the detach, expected 0")


def words(hexed):
    """A reply of hex digits as little-endian 32-bit words."""
    return [int.from_bytes(bytes.fromhex(hexed[i:i + 8].decode()), "little") for i in range(0, len(hexed), 8)]


def monitor_cycles(link):
    m = re.fullmatch(r"time [0-9.]+ us, (\d+) cycles\n", link.monitor("time"))
    expect(m is not None, "monitor time: not 'time US us, N cycles'")
    return int(m.group(1))


def case_registers(args, folder):
    elf = image(args, "humitrace.elf")
    sim = Sim(args, elf, [], folder)
    link = Link(sim.port)
    code, data = 0x20002000, 0x20002100
    try:
        expect(link.ask(b"?") == b"S05", "not halted at the start")
        # Every register gdb has, written with P and read back with p and g.
        # SP's bits [1:0] are zero whatever is written to it; the PC is an
        # instruction's address; xPSR with N, Z, C, V and the Thumb bit.
        written = {n: 0x01010101 * (n + 1) for n in list(range(13)) + [14]}
        written.update({13: 0x20003FF7, 15: code, 16: 0xF1000000})
        want = {**written, 13: 0x20003FF4}
        for n, value in sorted(written.items()):
            expect(link.ask(b"P%x=%s" % (n, value.to_bytes(4, "little").hex().encode())) == b"OK", f"P{n:x} refused")
        for n in sorted(want):
            got = words(link.ask(b"p%x" % n))[0]
            expect(got == want[n], f"register {n}: p reads {got:#x} after P of {written[n]:#x}, expected {want[n]:#x}")
        regs = words(link.ask(b"g"))
        expect(regs == [want[n] for n in range(17)], f"g after P: {[hex(r) for r in regs]}")

        # Code in RAM: MOVS R0,#1; MOVS R1,#2; B . (a stop should a step run on).
        # It runs, so that the cycle model has decoded it; then gdb writes a
        # new pair over both halfwords at once: MOV R0,R12; LDR R1,[R0]. The
        # core must run the new pair with R12 as written, at the new pair's
        # cost: MOV 1 cycle, LDR 2.
        expect(link.ask(b"M%x,6:01200221fee7" % code) == b"OK", "M of the first code refused")
        expect(link.ask(b"M%x,4:42eeffc0" % data) == b"OK", "M of the data word refused")
        for packet in (b"s", b"s"):
            expect(link.ask(packet).startswith(b"T05"), "a step in RAM code did not stop")
        regs = words(link.ask(b"g"))
        expect(regs[:2] == [1, 2] and regs[15] == code + 4, f"the first code ran to {regs[15]:#x}, r0 r1 {regs[:2]}")
        expect(link.ask(b"M%x,4:60460168" % code) == b"OK", "M of the new pair refused")
        expect(link.ask(b"Pc=%s" % data.to_bytes(4, "little").hex().encode()) == b"OK", "P of r12 refused")
        expect(link.ask(b"Pf=%s" % code.to_bytes(4, "little").hex().encode()) == b"OK", "P of the PC refused")
        costs = []
        for _ in range(2):
            before = monitor_cycles(link)
            expect(link.ask(b"s").startswith(b"T05"), "a step in the new code did not stop")
            costs.append(monitor_cycles(link) - before)
        regs = words(link.ask(b"g"))
        expect(regs[0] == data and regs[1] == 0xC0FFEE42 and regs[15] == code + 4,
               f"the new pair gave r0 {regs[0]:#x}, r1 {regs[1]:#x}, PC {regs[15]:#x}; expected r0 {data:#x}, "
               f"r1 0xc0ffee42, PC {code + 4:#x}")
        expect(costs == [1, 2], f"the new pair took {costs} cycles, expected [1, 2] (MOV, LDR)")
        # Back to the image's own run.
        expect(link.monitor("reset").startswith("core reset at "), "monitor reset")
        link.ask(b"D")
    finally:
        link.s.close()
    status, stdout = sim.wait()
    expect(status == 0 and stdout.count(b"\n") == 69, f"the run after the detach: exit {status}")


# The core's clock (the image's --timing says it: cycles at 48 MHz).
CPU_MHZ = 48


def case_time(args, folder):
    # The run idles (WFI) after its last line, about 0.1 s in; the reset at
    # 0.5 s comes while it sleeps, and main's second start is as far after
    # it as the first was after power-on.
    reset_us = 500_000
    elf = image(args, "humitrace.elf")
    sim = Sim(args, elf, ["--reset-at", str(reset_us)], folder)
    out = gdb_batch(args, elf, sim.port, ["break main", "continue", "monitor time", "continue", "monitor time",
                                          "monitor reset", "delete", "detach"])
    status, _ = sim.wait()
    print(out)
    times = [(Decimal(us), int(c)) for us, c in re.findall(r"^time ([0-9.]+) us, (\d+) cycles$", out, re.M)]
    reset = re.findall(r"^core reset at ([0-9.]+) us", out, re.M)
    expect(len(times) == 2 and len(reset) == 1, "no two monitor time lines and one core reset line")
    (us1, c1), (us2, c2) = times
    expect(us2 - us1 == reset_us and c2 - c1 == reset_us * CPU_MHZ,
           f"main at {us1} us ({c1} cycles), then after the reset at {us2} us ({c2} cycles): "
           f"expected {reset_us} us later, sleep included")
    expect(Decimal(reset[0]) == us2, f"monitor reset said {reset[0]} us, monitor time {us2} us")
    expect(status == 0, f"exit status {status} after the detach")


CASES = {"finish": case_finish, "watch": case_watch, "step-over": case_step_over, "interrupt": case_interrupt,
         "detach": case_detach, "halt": case_halt, "packets": case_packets, "exit": case_exit,
         "running": case_running, "points": case_points, "watch-range": case_watch_range,
         "bus": case_bus, "registers": case_registers, "time": case_time}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--sim", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--arm", required=True, help="the arm preset's build directory")
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="gdb-test-")
    try:
        CASES[args.case](args, folder)
    except (Failure, OSError, subprocess.TimeoutExpired) as e:
        print(f"FAIL: {args.case}: {e}")
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

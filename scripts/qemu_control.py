"""QEMU driven from outside, for `make qemu`, `make debug` and the tests: its machine protocol
(QMP) on a unix socket, and the image's function symbols, to name where the processor is and
whether it has come to rest in the idle loop.
"""

import json
import socket
import subprocess
import time

# The function the image ends its run in (platform/common/startup.h).
IDLE_LOOP = "idle_forever"


class Symbols:
    """Function symbols of the image, to name the address the processor stopped at."""

    def __init__(self, nm, elf):
        text = subprocess.run([nm, "-C", "-S", "-n", elf], check=True, capture_output=True, text=True).stdout
        self.entries = []
        for line in text.splitlines():
            parts = line.split(None, 3)
            if len(parts) == 4 and parts[2].lower() == "t":
                self.entries.append((int(parts[0], 16), int(parts[1], 16), parts[3]))

    def name_of(self, address):
        for start, size, name in self.entries:
            if start <= address < start + size:
                return name
        return "?"


class Qmp:
    """The QEMU machine protocol on a unix socket: one command at a time."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(max(1.0, deadline - time.monotonic()))
        self.buf = b""
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                msg = json.loads(line)
                if "event" not in msg:
                    return msg
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("QMP connection closed")
            self.buf += chunk

    def command(self, name, **arguments):
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        reply = self._read()
        if "error" in reply:
            raise RuntimeError(f"QMP {name}: {reply['error']}")
        return reply.get("return")

    def pc(self):
        text = self.command("human-monitor-command", **{"command-line": "info registers"})
        for token in text.replace("\n", " ").split():
            if token.startswith("R15="):
                return int(token[4:], 16)
        raise RuntimeError("no R15 in: " + text)

    def word(self, address):
        """The 32-bit word at a physical address, through the monitor (a device register too)."""
        text = self.command("human-monitor-command", **{"command-line": f"xp /1wx 0x{address:08x}"})
        # "00000000: 0x12345678"
        try:
            return int(text.split(":", 1)[1].split()[0], 16)
        except (IndexError, ValueError):
            raise RuntimeError(f"no word at 0x{address:08x} in: {text!r}")

    def close(self):
        self.sock.close()


def idle_at(symbols, pc):
    """Whether `pc` is inside the image's idle loop."""
    return any(IDLE_LOOP in name and start <= pc < start + size for start, size, name in symbols.entries)

"""The C mesh node of the cross-process tests (tests/c/mesh_peer_c11.c), a
child process driven one line at a time over its standard input."""

import json
import os
import random
import signal
import socket
import subprocess
import time

from build_tree import built


def child_path():
    return built("tests", "orv_c11_mesh_peer")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Sockets of the other protocol on the ports restartable_port chose: held for
# this process's life, they keep every test that picks ports this way (here
# and in the C++ suites) off a port while its process is down.
_held = []


def restartable_port(kind=socket.SOCK_DGRAM):
    """A free port on 127.0.0.1 for a process that is killed and started
    again on it. It lies below the kernel's ephemeral range, so no socket
    bound to port 0 and no connection's local port (of this test or of any
    other running beside it) takes it over while its process is down."""
    other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    rng = random.SystemRandom()
    for _ in range(1000):
        port = rng.randrange(10000, max(first_ephemeral, 10001))
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        hold = socket.socket(socket.AF_INET, other)
        try:
            hold.bind(("127.0.0.1", port))
        except OSError:
            hold.close()
            continue
        _held.append(hold)
        return port
    raise RuntimeError("no free port below the ephemeral range")


def restartable_udp_port():
    return restartable_port(socket.SOCK_DGRAM)


class LineChild:
    """A child process answering one line per command line on its standard
    input; `proc` is set by the subclass."""

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self):
        return self.proc.stdout.readline().rstrip("\n")

    def ask(self, line):
        self.send(line)
        return self.answer()

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def quit(self):
        if self.proc.poll() is None:
            self.send("quit")
            self.proc.wait(30)


class CNode(LineChild):
    def __init__(self, psk, heartbeat_ms, session_timeout_ms, identity_seed_hex=None):
        self.port = free_udp_port()
        document = {"bind_addr": f"127.0.0.1:{self.port}", "psk_hex": psk, "heartbeat_ms": heartbeat_ms,
                    "session_timeout_ms": session_timeout_ms, "num_shards": 2}
        if identity_seed_hex is not None:
            document["identity_seed_hex"] = identity_seed_hex
        self.proc = subprocess.Popen([str(child_path()), json.dumps(document)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.entity_hex = int(ready[1]), ready[2], ready[3]
        self.addr = f"127.0.0.1:{self.port}"

    def received(self, want, wait=10.0):
        """The events (JSON records) this node took from its two shards until
        `want` arrived or `wait` seconds passed."""
        seen = []
        deadline = time.monotonic() + wait
        while len(seen) < want and time.monotonic() < deadline:
            for shard in range(2):
                seen += json.loads(self.ask(f"recv {shard} 100").split(" ", 1)[1])
            time.sleep(0.02)
        return seen

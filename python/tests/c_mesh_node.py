"""The C mesh node of the cross-process tests (tests/c/mesh_peer_c11.c), a
child process driven one line at a time over its standard input."""

import json
import os
import signal
import socket
import subprocess
import time

from build_tree import built
from processes import OWN_GROUP


def child_path():
    return built("tests", "orv_c11_mesh_peer")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        # The port is free when picked; another process may bind it before
        # the child does (-110, its address taken): then another port.
        for _ in range(5):
            self.port = free_udp_port()
            document = {"bind_addr": f"127.0.0.1:{self.port}", "psk_hex": psk, "heartbeat_ms": heartbeat_ms,
                        "session_timeout_ms": session_timeout_ms, "num_shards": 2}
            if identity_seed_hex is not None:
                document["identity_seed_hex"] = identity_seed_hex
            self.proc = subprocess.Popen([str(child_path()), json.dumps(document)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, bufsize=1, **OWN_GROUP)
            ready = self.proc.stdout.readline().split()
            if ready[:2] != ["error", "-110"]:
                break
            self.proc.wait(10)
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

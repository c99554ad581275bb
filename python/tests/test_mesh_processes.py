"""Two processes, both faces: a C node (tests/c/mesh_peer_c11.c, driven over
its standard input) and an OrvMesh in this process pair up in either
direction, stay up on heartbeats alone, and the Python node lets the C node
go once it was killed."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time

import pytest

import mesh_peer
import orv
from orv import OrvMesh

PSK = "5a" * 32
HEARTBEAT_MS = 50
SESSION_TIMEOUT_MS = 200


def _child_path():
    build = os.environ.get("ORV_BUILD_DIR")
    base = pathlib.Path(build) if build else pathlib.Path(orv._orv.__file__).resolve().parents[2]
    path = base / "tests" / "orv_c11_mesh_peer"
    assert path.exists(), f"{path} is not built"
    return path


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CNode:
    def __init__(self):
        self.port = _free_udp_port()
        document = {"bind_addr": f"127.0.0.1:{self.port}", "psk_hex": PSK, "heartbeat_ms": HEARTBEAT_MS,
                    "session_timeout_ms": SESSION_TIMEOUT_MS, "num_shards": 2}
        self.proc = subprocess.Popen([str(_child_path()), json.dumps(document)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.entity_hex = int(ready[1]), ready[2], ready[3]
        self.addr = f"127.0.0.1:{self.port}"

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


@pytest.fixture
def c_node():
    node = CNode()
    yield node
    node.kill()


def _python_node():
    return OrvMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=HEARTBEAT_MS, session_timeout_ms=SESSION_TIMEOUT_MS)


def _stays_up(py, c):
    """Five session timeouts on heartbeats alone."""
    time.sleep(5 * SESSION_TIMEOUT_MS / 1000)
    assert py.peer_count() == 1
    assert c.proc.poll() is None
    assert c.ask("recv 0 10") == "events []"


def _evicted_after_kill(py, c):
    c.kill()
    # A failed peer keeps its session for a while (liveness reports it, then
    # the idle limit of thirty session timeouts evicts it).
    time.sleep(1.0)
    assert py.peer_count() == 1
    deadline = time.monotonic() + 30 * SESSION_TIMEOUT_MS / 1000 + 10
    while py.peer_count() != 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert py.peer_count() == 0


def test_c_accepts_while_python_connects(c_node):
    py = _python_node()
    try:
        assert c_node.node_id == mesh_peer.node_id_of(bytes.fromhex(c_node.entity_hex))
        assert py.node_id == mesh_peer.node_id_of(py.entity_id)
        c_node.send(f"accept {py.node_id}")
        py.connect(c_node.addr, c_node.public_key, c_node.node_id)
        assert c_node.answer() == f"accepted {py.local_addr}"
        assert py.peer_count() == 1
        py.start()
        assert c_node.ask("start") == "started 0"
        _stays_up(py, c_node)
        _evicted_after_kill(py, c_node)
    finally:
        py.shutdown()


def test_python_accepts_while_c_connects(c_node):
    py = _python_node()
    try:
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("addr", py.accept(c_node.node_id)))
        t.start()
        time.sleep(0.05)
        assert c_node.ask(f"connect {py.local_addr} {py.public_key} {py.node_id}") == "connected"
        t.join(30)
        assert got["addr"] == c_node.addr
        assert py.peer_count() == 1
        py.start()
        assert c_node.ask("start") == "started 0"
        _stays_up(py, c_node)
        assert c_node.ask("shutdown") == "shutdown 0"
        assert c_node.ask("shutdown") == "shutdown 0"
        assert c_node.ask("start").startswith("started -8")
        c_node.quit()
        assert c_node.proc.returncode == 0
    finally:
        py.shutdown()


def test_c_refusals(c_node):
    # Accept after start is refused at once; a malformed address or key is -111.
    assert c_node.ask("start") == "started 0"
    assert c_node.ask("accept 5") == "error -114"
    assert c_node.ask("connect nowhere 00 5") == "error -111"
    assert c_node.ask("recv 0 0") == "events []"

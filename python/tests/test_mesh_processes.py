"""Two processes, both faces: a C node (tests/c/mesh_peer_c11.c, driven over
its standard input) and an OrvMesh in this process pair up in either
direction, stay up on heartbeats alone, and the Python node lets the C node
go once it was killed."""

import threading
import time

import pytest

import c_mesh_node
import mesh_peer
from orv import OrvMesh

PSK = "5a" * 32
HEARTBEAT_MS = 50
SESSION_TIMEOUT_MS = 200


def CNode():
    return c_mesh_node.CNode(PSK, HEARTBEAT_MS, SESSION_TIMEOUT_MS)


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
        assert c_node.ask("start") == "started 0"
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

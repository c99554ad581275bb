"""Three nodes in three processes: two C nodes (tests/c/mesh_peer_c11.c) and
an OrvMesh in this process, all paired with each other. An island one face
publishes is matched by the other, in both directions, and a reservation
made in one process is seen and respected in the others."""

import functools
import json
import threading
import time

import pytest

import c_mesh_node
from orv import OrvMesh
from mesh_helpers import eventually

PSK = "3c" * 32
FAR = int(time.time() * 1e6) + 3600 * 10**6


_eventually = functools.partial(eventually, timeout=15.0, step=0.05)


def _doc(value):
    return json.dumps(value, separators=(",", ":"))


@pytest.fixture
def trio():
    c1 = c_mesh_node.CNode(PSK, 200, 5000)
    c2 = c_mesh_node.CNode(PSK, 200, 5000)
    py = OrvMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=200, session_timeout_ms=5000)
    try:
        # c1 and c2 accept the Python node; c2 accepts c1.
        for c in (c1, c2):
            c.send(f"accept {py.node_id}")
            py.connect(c.addr, c.public_key, c.node_id)
            assert c.answer() == f"accepted {py.local_addr}"
        c2.send(f"accept {c1.node_id}")
        assert c1.ask(f"connect {c2.addr} {c2.public_key} {c2.node_id}") == "connected"
        assert c2.answer() == f"accepted {c1.addr}"
        py.start()
        for c in (c1, c2):
            assert c.ask("start") == "started 0"
        # Signed announcements: each node learns the others' entities.
        for c in (c1, c2):
            assert c.ask('announce {"tags":["island-host"]}') == "announced 0"
        py.announce_capabilities({"tags": ["island-host"]})
        everyone = sorted([c1.node_id, c2.node_id, py.node_id])
        assert _eventually(lambda: py.find_nodes({}) == everyone)
        for c in (c1, c2):
            assert _eventually(lambda: c.ask("find {}") == "nodes " + _doc(everyone))
        yield c1, c2, py
    finally:
        py.shutdown()
        c1.kill()
        c2.kill()


def test_islands_cross_faces_and_processes(trio):
    c1, c2, py = trio
    record = {"id": 7, "units": [3, 1, 3, 2], "capabilities": ["model:ab"], "load": 0.5}
    assert c1.ask("island " + _doc(record)) == "island 0 2"
    assert _eventually(lambda: py.match_islands([], min_units=3) == [7])
    assert py.match_islands([], min_units=4) == []
    assert py.match_islands([], require_all=["model:ab"], max_load=0.5) == [7]
    assert _eventually(lambda: c2.ask('match {"min_units":3}') == "islands 0 [7]")

    # The other way: the Python node publishes, the C nodes match.
    assert py.publish_island_topology(8, [1, 2, 3, 4], ["model:cd"], 0.25, 10) == 2
    for c in (c1, c2):
        assert _eventually(lambda: c.ask('match {"min_units":4}') == "islands 0 [8]")
        assert c.ask('match {"require_any":["model:cd","model:ab"]}') == "islands 0 [8,7]"

    # A reservation in one process holds in the others. After each, its
    # node publishes a marker island: a node that has the marker has the
    # reservation too (one path, one send queue).
    def c_marker(c, n):
        assert c.ask("island " + _doc({"id": 100 + n, "capabilities": [f"marker:{n}"], "load": 1.0})) == "island 0 2"

    def py_has(n):
        assert _eventually(lambda: py.match_islands([], require_all=[f"marker:{n}"]) == [100 + n])

    def c_has(c, n):
        assert _eventually(lambda: c.ask('match {"require_all":["marker:%d"]}' % n) == f"islands 0 [{100 + n}]")

    assert c2.ask(f"reserve 7 {FAR}") == "reserved 0 0"
    c_marker(c2, 1)
    py_has(1)
    c_has(c1, 1)
    assert py.reserve_island(7, FAR) == "lost"
    assert c1.ask(f"reserve 7 {FAR}") == "reserved 0 1"

    assert py.claim_island([], FAR, max_load=0.9) == 8
    assert py.publish_island_topology(102, [], ["marker:2"], 1.0, 0) == 2
    c_has(c1, 2)
    assert c1.ask(f"reserve 8 {FAR}") == "reserved 0 1"

    assert c1.ask("release 7") == "released 0 1"
    assert c2.ask("release 7") == "released 0 0"
    c_marker(c2, 3)
    py_has(3)
    assert py.reserve_island(7, FAR) == "won"

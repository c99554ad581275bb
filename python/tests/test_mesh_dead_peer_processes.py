"""A dead peer across two processes, both faces: a C node (through the C
face, tests/c/mesh_peer_c11.c) and an OrvMesh in this process. Once one of
them stops, the other drops it from discovery and from its channel's
subscribers as soon as the peer is declared failed (three session timeouts
of silence), long before the session itself is evicted; a node that comes
back with its identity is found again on its first announcement."""

import functools
import time

import c_mesh_node
from orv import OrvMesh
from mesh_helpers import eventually

PSK = "7c" * 32
HEARTBEAT_MS = 50
SESSION_TIMEOUT_MS = 300

_eventually = functools.partial(eventually, timeout=10.0, step=0.05)


def _dial(py, c):
    c.send(f"accept {py.node_id}")
    py.connect(c.addr, c.public_key, c.node_id)
    assert c.answer().startswith("accepted ")


def _pair(identity_seed_hex=None):
    py = OrvMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=HEARTBEAT_MS, session_timeout_ms=SESSION_TIMEOUT_MS)
    c = c_mesh_node.CNode(PSK, HEARTBEAT_MS, SESSION_TIMEOUT_MS, identity_seed_hex)
    _dial(py, c)
    py.start()
    assert c.ask("start") == "started 0"
    return py, c


def test_a_killed_c_node_leaves_discovery_and_subscribers_of_the_python_node():
    py, c = _pair()
    try:
        assert c.ask('announce {"tags":["model:c"]}') == "announced 0"
        assert _eventually(lambda: py.find_nodes({"require_tags": ["model:c"]}) == [c.node_id])
        py.register_channel("news")
        assert c.ask(f"subscribe {py.node_id} news") == "subscribed 0"
        assert py.publish("news", b"hi") == {"attempted": 1, "delivered": 1, "errors": []}
        c.kill()
        killed = time.monotonic()
        assert _eventually(lambda: py.find_nodes({"require_tags": ["model:c"]}) == [])
        # Gone from discovery within a few session timeouts, the session
        # still there: eviction waits thirty of them.
        assert time.monotonic() - killed < 30 * SESSION_TIMEOUT_MS / 1000
        assert py.peer_count() == 1
        assert py.publish("news", b"hi") == {"attempted": 0, "delivered": 0, "errors": []}
    finally:
        c.kill()
        py.shutdown()


def test_a_python_node_shut_down_leaves_discovery_and_subscribers_of_the_c_node():
    py, c = _pair()
    try:
        py.announce_capabilities({"tags": ["model:py"]})
        want = f"nodes [{py.node_id}]"
        assert _eventually(lambda: c.ask('find {"require_tags":["model:py"]}') == want)
        assert c.ask("register {\"name\":\"news\"}") == "registered 0"
        py.subscribe_channel(c.node_id, "news")
        assert c.ask("publish news hi") == 'report {"attempted":1,"delivered":1,"errors":[]}'
        py.shutdown()
        assert _eventually(lambda: c.ask('find {"require_tags":["model:py"]}') == "nodes []")
        assert c.ask("publish news hi") == 'report {"attempted":0,"delivered":0,"errors":[]}'
    finally:
        c.kill()
        py.shutdown()


def test_a_killed_c_node_restarted_with_its_identity_is_found_again():
    seed = "5e" * 32
    py, c = _pair(seed)
    again = None
    try:
        assert c.ask('announce {"tags":["model:back"]}') == "announced 0"
        assert _eventually(lambda: py.find_nodes({"require_tags": ["model:back"]}) == [c.node_id])
        c.kill()
        assert _eventually(lambda: py.find_nodes({"require_tags": ["model:back"]}) == [])
        # The new process numbers its announcements from the start again.
        again = c_mesh_node.CNode(PSK, HEARTBEAT_MS, SESSION_TIMEOUT_MS, seed)
        assert again.node_id == c.node_id
        _dial(py, again)
        assert again.ask("start") == "started 0"
        assert again.ask('announce {"tags":["model:back"]}') == "announced 0"
        assert _eventually(lambda: py.find_nodes({"require_tags": ["model:back"]}) == [again.node_id])
    finally:
        c.kill()
        if again is not None:
            again.kill()
        py.shutdown()

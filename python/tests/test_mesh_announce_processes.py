"""Announcements across processes and faces: A (this process, through its
Python face) announces along a line A-B-C-D whose other nodes are C
processes, and D finds it; the same content announced as a C document and as
a Python dict is indexed as the same tag set at a third node."""

import functools
import json

import c_mesh_node
from orv import OrvMesh
from mesh_helpers import eventually

PSK = "6b" * 32
HEARTBEAT_MS = 100
SESSION_TIMEOUT_MS = 2000


def _c_node():
    return c_mesh_node.CNode(PSK, HEARTBEAT_MS, SESSION_TIMEOUT_MS)


def _py_node():
    return OrvMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=HEARTBEAT_MS, session_timeout_ms=SESSION_TIMEOUT_MS)


_eventually = functools.partial(eventually, timeout=15.0, step=0.05)


def _c_dials_c(dialer, acceptor):
    acceptor.send(f"accept {dialer.node_id}")
    assert dialer.ask(f"connect {acceptor.addr} {acceptor.public_key} {acceptor.node_id}") == "connected"
    assert acceptor.answer().startswith("accepted ")


def _py_dials_c(py, c):
    c.send(f"accept {py.node_id}")
    py.connect(c.addr, c.public_key, c.node_id)
    assert c.answer().startswith("accepted ")


CAPS = {
    "tags": ["model:llama", "scope:tenant:t1", "heat:dropped", "gpu-box"],
    "hardware": {"memory_gb": 64},
    "models": [{"model_id": "llama-3", "family": "llama", "context_length": 8192}],
    "tools": [{"tool_id": "search", "name": "Search", "version": "2.0.0"}],
}


def test_a_python_announcement_floods_along_a_line_of_c_processes():
    a = _py_node()
    b, c, d = _c_node(), _c_node(), _c_node()
    try:
        _py_dials_c(a, b)
        _c_dials_c(b, c)
        _c_dials_c(c, d)
        for n in (b, c, d):
            assert n.ask("start") == "started 0"
        a.start()
        a.announce_capabilities({"tags": ["model:llama"], "hardware": {"memory_gb": 64}})
        want = f"nodes [{a.node_id}]"
        assert _eventually(lambda: d.ask('find {"require_tags":["model:llama"]}') == want)
        assert d.ask('best {"filter":{"min_memory_gb":32}}') == f"best 1 {a.node_id}"
        assert d.ask('best {"filter":{"min_memory_gb":128}}') == "best 0 0"
    finally:
        for n in (b, c, d):
            n.kill()
        a.shutdown()


def test_one_content_through_both_faces_is_one_indexed_set():
    observer = _py_node()
    py = _py_node()
    cn = _c_node()
    try:
        _py_dials_c(observer, cn)
        _py_dials_c(py, cn)
        assert cn.ask("start") == "started 0"
        observer.start()
        py.start()
        assert cn.ask("announce " + json.dumps(CAPS, separators=(",", ":"))) == "announced 0"
        py.announce_capabilities(CAPS)
        # py reaches the observer through the C node: both are indexed there.
        assert _eventually(lambda: observer._test_indexed_tags(py.node_id) is not None)
        assert _eventually(lambda: observer._test_indexed_tags(cn.node_id) is not None)
        from_c = observer._test_indexed_tags(cn.node_id)
        from_py = observer._test_indexed_tags(py.node_id)
        assert "model:llama" in from_c
        assert not any(t.startswith("heat:") for t in from_c)
        assert from_c == from_py
    finally:
        cn.kill()
        observer.shutdown()
        py.shutdown()


def test_a_restarted_node_is_found_by_what_it_announces_after_the_restart():
    # A restarts under the same identity before B notices it went: B and
    # the observer behind B still hold its last announcement, and must take
    # the new one rather than refuse it as old.
    seed = "5e" * 32
    a = c_mesh_node.CNode(PSK, HEARTBEAT_MS, SESSION_TIMEOUT_MS, identity_seed_hex=seed)
    b = _c_node()
    observer = _py_node()
    restarted = None
    try:
        _c_dials_c(a, b)
        _py_dials_c(observer, b)
        for n in (a, b):
            assert n.ask("start") == "started 0"
        observer.start()
        assert a.ask('announce {"tags":["before:restart"]}') == "announced 0"
        assert _eventually(lambda: observer.find_nodes({"require_tags": ["before:restart"]}) == [a.node_id])
        a.kill()
        restarted = c_mesh_node.CNode(PSK, HEARTBEAT_MS, SESSION_TIMEOUT_MS, identity_seed_hex=seed)
        assert restarted.node_id == a.node_id
        _c_dials_c(b, restarted)  # the started node dials the one not yet started
        assert restarted.ask("start") == "started 0"
        assert restarted.ask('announce {"tags":["after:restart"]}') == "announced 0"
        want = f"nodes [{a.node_id}]"
        assert _eventually(lambda: b.ask('find {"require_tags":["after:restart"]}') == want)
        assert _eventually(lambda: observer.find_nodes({"require_tags": ["after:restart"]}) == [a.node_id])
        assert observer.find_nodes({"require_tags": ["before:restart"]}) == []
    finally:
        for n in (a, b) + ((restarted,) if restarted else ()):
            n.kill()
        observer.shutdown()

"""Announcements and node search from Python: a dict announced by one node
reaches the far end of a line of real nodes; search ids come ascending, the
best node ties to the lowest id and node 0 is a real answer; scopes and
refusals; the awaitable twin announces as the blocking class does."""

import asyncio
import re

import pytest

from orv import OrvMesh
from orv._orv import AsyncOrvMesh
from mesh_helpers import pair as _pair, eventually as _eventually

PSK = "cd" * 32


@pytest.fixture
def line():
    """Three started nodes in a line: the ends reach each other only
    through the middle one."""
    nodes = [OrvMesh("127.0.0.1:0", PSK) for _ in range(3)]
    try:
        _pair(nodes[1], nodes[0])
        _pair(nodes[2], nodes[1])
        for n in nodes:
            n.start()
        yield nodes
    finally:
        for n in nodes:
            n.shutdown()


def test_a_dict_announced_at_one_end_is_found_at_the_other(line):
    a, _, c = line
    # A reserved-prefix tag is left out, as the C face leaves it out;
    # a tenant scope tag is kept.
    a.announce_capabilities({"tags": ["model:llama", "heat:x", "scope:tenant:t1"], "hardware": {"memory_gb": 64}})
    assert a.find_nodes({"require_tags": ["model:llama"]}) == [a.node_id]
    assert _eventually(lambda: c.find_nodes({"require_tags": ["model:llama"]}) == [a.node_id])
    assert c.find_nodes({"require_tags": ["heat:x"]}) == []
    assert c.find_nodes_scoped({}, {"kind": "tenant", "tenant": "t1"}) == [a.node_id]
    assert c.find_nodes_scoped({}, {"kind": "tenant", "tenant": "t2"}) == []
    assert c.find_best_node({"filter": {"min_memory_gb": 32}}) == a.node_id
    assert c.find_best_node({"filter": {"min_memory_gb": 128}}) is None


def test_the_largest_set_a_node_accepts_reaches_the_nodes_past_its_peers(line):
    # Relays add the hop count to the copy they send: a set that fits one
    # packet only without it would reach the direct peers and no one else.
    a, b, c = line

    def caps(pad):
        return {"tags": ["probe:far", "pad:" + "p" * pad]}

    with pytest.raises(RuntimeError) as refused:
        a.announce_capabilities(caps(9000))
    found = re.search(r"the announcement is (\d+) bytes of JSON, more than the (\d+) bytes", str(refused.value))
    assert found, str(refused.value)
    largest = 9000 - (int(found.group(1)) - int(found.group(2)))
    with pytest.raises(RuntimeError):
        a.announce_capabilities(caps(largest + 1))
    a.announce_capabilities(caps(largest))
    assert _eventually(lambda: b.find_nodes({"require_tags": ["probe:far"]}) == [a.node_id])
    assert _eventually(lambda: c.find_nodes({"require_tags": ["probe:far"]}) == [a.node_id])


def test_ids_ascending_ties_to_the_lowest_and_node_zero():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        assert mesh.find_nodes({}) == []
        for i in (9, 3, 7):
            mesh._test_inject_synthetic_peer(i)
        assert mesh.find_nodes({}) == [3, 7, 9]
        mesh._test_inject_synthetic_peer_with_tags(0, ["model:a", ""])
        mesh._test_inject_synthetic_peer_with_tags(5, ["model:a"])
        assert mesh.find_best_node({"filter": {"require_tags": ["model:a"]}}) == 0
        assert mesh.find_best_node({"filter": {"require_tags": ["model:b"]}}) is None
        assert mesh.find_best_node_scoped({}, {"kind": "any"}) == 0
        with pytest.raises(TypeError):
            mesh._test_inject_synthetic_peer_with_tags(1, "model:a")
        with pytest.raises(OverflowError):
            mesh._test_inject_synthetic_peer(-1)
    finally:
        mesh.shutdown()


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda m: m.find_nodes([]), TypeError),
        (lambda m: m.find_nodes(None), TypeError),
        (lambda m: m.find_nodes({"require_modalities": ["smell"]}), ValueError),
        (lambda m: m.find_nodes_scoped({}, {"kind": "tenant", "tenant": ""}), ValueError),
        (lambda m: m.find_nodes_scoped({}, {"kind": "nowhere"}), ValueError),
        (lambda m: m.announce_capabilities({"models": [{"modalities": ["smell"]}]}), ValueError),
    ],
)
def test_refusals(call, exc):
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        with pytest.raises(exc):
            call(mesh)
    finally:
        mesh.shutdown()


def test_a_shut_down_node_refuses_before_reading_the_dict():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    for call in (
        lambda: mesh.find_nodes({"require_modalities": ["smell"]}),
        lambda: mesh.announce_capabilities({}),
        lambda: mesh._test_inject_synthetic_peer(1),
    ):
        with pytest.raises(RuntimeError, match="MeshNode has been shut down"):
            call()


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: m.find_nodes([]), "filter"),
        (lambda m: m.find_nodes_scoped({}, None), "scope"),
        (lambda m: m.find_best_node(["filter"]), "requirement"),
        (lambda m: m.find_best_node_scoped({}, []), "scope"),
        (lambda m: m.announce_capabilities(None), "caps"),
        (lambda m: m._test_inject_synthetic_peer("7"), "node_id"),
        (lambda m: m._test_inject_synthetic_peer_with_tags(1, "model:a"), "tags"),
    ],
)
def test_a_shut_down_node_still_names_an_argument_of_the_wrong_type(call, name):
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    with pytest.raises(TypeError) as e:
        call(mesh)
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])


def test_the_awaitable_twin_announces_and_searches():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        twin = AsyncOrvMesh(mesh)

        async def run():
            await twin.announce_capabilities({"tags": ["model:q"]})

        asyncio.run(run())
        assert twin.find_nodes({"require_tags": ["model:q"]}) == [mesh.node_id]
        assert twin.find_best_node({}) == mesh.node_id
        assert twin.find_nodes_scoped({"require_tags": ["model:q"]}, {}) == [mesh.node_id]
        assert twin.find_best_node_scoped({"filter": {"require_tags": ["model:z"]}}, {"kind": "any"}) is None
        assert isinstance(twin.discovered_nodes(), int)

        async def refusals():
            # Refused at the call, before any awaitable exists.
            with pytest.raises(TypeError, match="models items must be dicts"):
                twin.announce_capabilities({"models": ["m"]})
            with pytest.raises(TypeError) as e:
                twin.announce_capabilities([])
            assert "while processing 'caps'" in e.value.__notes__

        asyncio.run(refusals())
        with pytest.raises(RuntimeError):
            twin.announce_capabilities({})  # no running event loop
        for call, name in ((lambda: twin.find_nodes([]), "filter"), (lambda: twin.find_nodes_scoped({}, []), "scope")):
            with pytest.raises(TypeError) as e:
                call()
            assert f"while processing '{name}'" in e.value.__notes__
    finally:
        mesh.shutdown()

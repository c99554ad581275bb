"""OrvMesh NAT traversal: the reflex override and the reads it changes, a
probe between two connected nodes, the counters' keys, the rendezvous
locator, the direct connect's argument and traversal errors, and a direct
connect that reaches a peer at the address it announced."""

import pytest

from orv import OrvMesh
from mesh_helpers import pair as _pair, eventually as _eventually

PSK = "ab" * 32

STATS_KEYS = [
    "punches_attempted",
    "punches_succeeded",
    "punches_failed",
    "relay_fallbacks",
    "punch_timeouts",
    "punch_rejections",
    "rendezvous_no_relay",
    "upgrades_attempted",
    "upgrades_succeeded",
    "upgrades_deferred_busy",
    "port_mapping_active",
    "port_mapping_external",
    "port_mapping_renewals",
]


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def test_override_and_reads(mesh):
    assert mesh.reflex_addr() is None
    assert mesh.nat_type() == "unknown"
    assert mesh.reclassify_nat() is None
    assert mesh.peer_nat_type(99) == "unknown"
    mesh.set_reflex_override("203.0.113.7:40000")
    assert mesh.reflex_addr() == "203.0.113.7:40000"
    assert mesh.nat_type() == "open"
    mesh.set_reflex_override("[2001:db8::1]:9000")
    assert mesh.reflex_addr() == "[2001:db8::1]:9000"
    for bad in ["host:1", "10.0.0.1", "10.0.0.1:70000", " 10.0.0.1:1"]:
        with pytest.raises(ValueError, match="^invalid reflex override: invalid socket address syntax$"):
            mesh.set_reflex_override(bad)
    assert mesh.reflex_addr() == "[2001:db8::1]:9000"
    mesh.clear_reflex_override()
    assert mesh.reflex_addr() is None
    assert mesh.nat_type() == "unknown"
    mesh.clear_reflex_override()
    assert mesh.nat_type() == "unknown"


def test_stats_keys_and_locator(mesh):
    stats = mesh.traversal_stats()
    assert list(stats) == STATS_KEYS
    assert stats["port_mapping_active"] is False
    assert stats["port_mapping_external"] is None
    assert all(stats[k] == 0 for k in STATS_KEYS if k not in ("port_mapping_active", "port_mapping_external"))
    assert mesh.rendezvous_string() == f"{mesh.local_addr}|{mesh.public_key}|{mesh.node_id}"


def test_probe_between_connected_nodes():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    try:
        _pair(a, b)
        a.start()
        b.start()
        assert b.probe_reflex(a.node_id) == b.local_addr
        with pytest.raises(RuntimeError, match="^traversal: peer-not-reachable$"):
            b.probe_reflex(12345)
    finally:
        a.shutdown()
        b.shutdown()


@pytest.mark.parametrize(
    "key, message",
    [
        ("z" * 64, "invalid hex: Invalid character 'z' at position 0"),
        ("abc", "invalid hex: Odd number of digits"),
        ("", "public key must be 32 bytes"),
        ("ab" * 31, "public key must be 32 bytes"),
        ("0x" + "ab" * 31, "invalid hex: Invalid character 'x' at position 1"),
    ],
)
def test_connect_direct_key_errors(mesh, key, message):
    with pytest.raises(ValueError) as e:
        mesh.connect_direct(5, key, 6)
    assert str(e.value) == message
    with pytest.raises(ValueError):
        mesh.connect_direct_auto(5, key)


def test_connect_direct_traversal_errors(mesh):
    mesh.start()
    # Never classified, peer never announced: tried directly, no address.
    with pytest.raises(RuntimeError, match="^traversal: peer-not-reachable$"):
        mesh.connect_direct_auto(5, "AB" * 32)
    # A pair that needs a coordinator, with nobody to ask.
    mesh.set_reflex_override("127.0.0.1:1")
    mesh._test_inject_synthetic_peer_with_tags(5, ["nat:symmetric"])
    assert mesh.peer_nat_type(5) == "symmetric"
    with pytest.raises(RuntimeError, match="^traversal: rendezvous-no-relay$"):
        mesh.connect_direct_auto(5, "ab" * 32)
    assert mesh.traversal_stats()["rendezvous_no_relay"] == 1


def test_connect_direct_reaches_the_address_a_peer_announced():
    # a and b know each other only through c. b announces itself open at its
    # own address; a (unclassified) shakes hands there directly, with an
    # upper-case key, and needs neither a punch nor c.
    a, b, c = (OrvMesh("127.0.0.1:0", PSK) for _ in range(3))
    try:
        _pair(c, a)
        _pair(c, b)
        for n in (a, b, c):
            n.start()
        b.set_reflex_override(b.local_addr)
        b.announce_capabilities({"tags": ["role:b"]})
        assert _eventually(lambda: a.peer_nat_type(b.node_id) == "open")
        assert a.peer_count() == 1
        assert a.connect_direct(b.node_id, b.public_key.upper(), c.node_id) is None
        assert a.peer_count() == 2
        stats = a.traversal_stats()
        assert (stats["punches_attempted"], stats["relay_fallbacks"], stats["punch_rejections"]) == (0, 0, 0)
    finally:
        for n in (a, b, c):
            n.shutdown()


def test_shut_down_node(mesh):
    mesh.shutdown()
    with pytest.raises(ValueError):
        mesh.connect_direct(5, "zz", 6)  # the key is checked first
    with pytest.raises(RuntimeError, match="MeshNode has been shut down"):
        mesh.reflex_addr()

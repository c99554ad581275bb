"""Islands from Python: the record bytes on the wire against an encoder
written here from the format alone (and the signature against the
`cryptography` package's Ed25519), reservations and claims between two
nodes, and the conversions and refusals of the five methods."""

import struct
import threading
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import mesh_peer
from orv import OrvMesh
from orv._orv import AsyncOrvMesh
from mesh_helpers import pair as _pair, eventually as _eventually

PSK = "1e" * 32
FAR = int(time.time() * 1e6) + 3600 * 10**6
ISLAND_TRAFFIC = 0x1000


def _varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _text(s):
    b = s.encode()
    return _varint(len(b)) + b


def _head(kind, node_id, generation, issued_at_us):
    # kind, aux 0, publisher, generation, issued at, ttl absent, flags 0
    return _varint(kind) + b"\x00" + _varint(node_id) + _varint(generation) + _varint(issued_at_us) + b"\x00\x00"


def _read_varint(data, at):
    v, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, at


def _issued_at(envelope):
    at = 0
    for _ in range(4):
        _, at = _read_varint(envelope, at)
    return _read_varint(envelope, at)[0]


def _addr(mesh):
    host, port = mesh.local_addr.rsplit(":", 1)
    return host, int(port)


def _verify(entity_id, signing, signature):
    Ed25519PublicKey.from_public_bytes(entity_id).verify(signature, signing)  # raises when it does not hold


def test_records_on_the_wire_match_an_independent_encoder():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    peer = mesh_peer.Peer()
    try:
        t = threading.Thread(target=lambda: mesh.accept(peer.node_id))
        t.start()
        time.sleep(0.05)
        peer.handshake(_addr(mesh), mesh.node_id, mesh.public_key, PSK)
        t.join(30)
        mesh.start()
        me = mesh.node_id

        assert mesh.publish_island_topology(7, [3, 1, 3, 2], ["model:ab"], 0.5, 40) == 1
        (island,) = peer.next_message(ISLAND_TRAFFIC)
        payload = (_varint(7) + _varint(3) + bytes([1, 2, 3]) + _varint(me) + _varint(1) + _text("model:ab")
                   + struct.pack("<f", 0.5) + _varint(40))
        assert struct.pack("<f", 0.5) == bytes([0x00, 0x00, 0x00, 0x3F])
        signing = _head(4, me, 1, _issued_at(island)) + payload
        assert island == signing + b"\x40" + island[-64:]
        _verify(mesh.entity_id, signing, island[-64:])

        assert mesh.reserve_island(7, 1000) == "won"
        (reservation,) = peer.next_message(ISLAND_TRAFFIC)
        signing = _head(3, me, 1, _issued_at(reservation)) + _varint(7) + b"\x01" + _varint(me) + _varint(1000)
        assert _varint(1000) == bytes([0xE8, 0x07])
        assert reservation == signing + b"\x40" + reservation[-64:]
        _verify(mesh.entity_id, signing, reservation[-64:])
    finally:
        peer.close()
        mesh.shutdown()


@pytest.fixture
def pair():
    a, b = OrvMesh("127.0.0.1:0", PSK), OrvMesh("127.0.0.1:0", PSK)
    _pair(a, b)
    a.start()
    b.start()
    # Signed announcements tell each node the other's entity, which island
    # records are checked against.
    a.announce_capabilities({"tags": ["island-host"]})
    b.announce_capabilities({"tags": ["island-host"]})
    assert _eventually(lambda: a.find_nodes({}) == sorted([a.node_id, b.node_id]))
    assert _eventually(lambda: b.find_nodes({}) == sorted([a.node_id, b.node_id]))
    yield a, b
    a.shutdown()
    b.shutdown()


def test_match_reserve_release_and_claim_between_two_nodes(pair):
    a, b = pair
    assert b.match_islands([]) == []
    assert b.claim_island([], FAR) is None
    assert a.publish_island_topology(7, [3, 1, 3, 2], ["model:ab"], 0.5, 40) == 1
    assert a.publish_island_topology(8, [1], [], 0.9, 40) == 1
    assert _eventually(lambda: b.match_islands([]) == [7, 8])
    assert b.match_islands([], min_units=3) == [7]
    assert b.match_islands([], min_units=4) == []
    assert b.match_islands([], selection="pack") == [8, 7]
    assert b.match_islands(["island-host"], require_all=["model:ab"]) == [7]
    assert b.match_islands([], max_load=float("nan")) == []
    # Groups are of host tags: each holds when the host carries one of them.
    assert b.match_islands([], tag_groups_all=[["island-host"]]) == [7, 8]
    assert b.match_islands([], tag_groups_all=[["absent", "island-host"], []]) == [7, 8]
    assert b.match_islands([], tag_groups_all=[["island-host"], ["absent"]]) == []
    assert b.claim_island([], FAR, tag_groups_all=[["absent"]]) is None

    assert a.reserve_island(7, FAR) == "won"
    # A record a publishes after the reservation: once b has it, b has the
    # reservation too (one path, one send queue).
    assert a.publish_island_topology(50, [], ["sentinel"], 1.0, 0) == 1
    assert _eventually(lambda: b.match_islands([], require_all=["sentinel"]) == [50])
    assert b.reserve_island(7, FAR) == "lost"
    assert b.release_island(7) == "lost"
    # The claim skips the held island; positionally its second argument is
    # the deadline and its third tags_any.
    assert b.claim_island([], FAR, [], max_load=0.95) == 8
    assert b.release_island(8) == "won"
    assert b.release_island(8) == "lost"
    assert a.release_island(7) == "won"


def test_a_failing_exchange_raises_with_the_gang_prefix(pair):
    a, b = pair
    assert a.publish_island_topology(9, [1], [], 0.1, 0) == 1
    assert _eventually(lambda: b.match_islands([]) == [9])
    b._test_fail_island_exchange("hook")
    for call in (lambda: b.reserve_island(9, FAR), lambda: b.claim_island([], FAR),
                 lambda: b.publish_island_topology(10, [], [], 0.0, 0)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) in ("gang: connection error: reservation: sign failed: hook",
                                   "gang: connection error: island: sign failed: hook")
    assert b.release_island(9) == "lost"  # not the holder: no exchange at all


@pytest.mark.parametrize("call, exc, text", [
    (lambda m: m.match_islands([], selection="Pack"), ValueError, 'unknown selection policy "Pack"'),
    (lambda m: m.match_islands([], selection=" pack"), ValueError, 'unknown selection policy " pack"'),
    (lambda m: m.match_islands([], selection='a"b\\'), ValueError, 'unknown selection policy "a\\"b\\\\"'),
    (lambda m: m.match_islands("gpu"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: m.match_islands([], tags_any=None), TypeError, None),
    (lambda m: m.match_islands([], max_p50_latency_us=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda m: m.match_islands([], min_units=-1), OverflowError, None),
    (lambda m: m.match_islands([], max_load="x"), TypeError, None),
    (lambda m: m.match_islands([1]), TypeError, None),
    (lambda m: m.publish_island_topology(1, [2**32], [], 0.0, 0), OverflowError, None),
    (lambda m: m.publish_island_topology(1, [-1], [], 0.0, 0), OverflowError, None),
    (lambda m: m.publish_island_topology(1, "12", [], 0.0, 0), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: m.publish_island_topology(1, [], "cap", 0.0, 0), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: m.publish_island_topology(1, [], [], None, 0), TypeError, None),
    (lambda m: m.reserve_island(-1, 0), OverflowError, None),
    (lambda m: m.claim_island([], None), TypeError, None),
])
def test_refusals(call, exc, text):
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        with pytest.raises(exc) as info:
            call(mesh)
        if text is not None:
            assert str(info.value) == text
    finally:
        mesh.shutdown()


def test_accepted_edges_and_defaults():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        mesh.announce_capabilities({"tags": ["island-host"]})
        assert mesh.publish_island_topology(1, (), (), 0.75, 0) == 0
        assert mesh.publish_island_topology(2, [5], [], 0.25, 0) == 0
        assert mesh.publish_island_topology(3, [], [], 0.5, 0) == 0
        assert mesh.match_islands(()) == [2, 3, 1]
        assert mesh.match_islands((), selection="least_loaded") == mesh.match_islands(())
        assert mesh.match_islands([], selection="load_band") == [3, 1, 2]
        assert mesh.match_islands([], selection="load_band", load_band_target=0.8) == [1, 3, 2]
        assert mesh.match_islands([], selection="pack", load_band_target=0.8) == [1, 3, 2]
        assert mesh.match_islands([], min_units=None) == mesh.match_islands([], min_units=0)
        assert mesh.match_islands([], max_p50_latency_us=2**32 - 1) == [2, 3, 1]
        assert mesh.match_islands(("island-host",), prefer_capability="none") == [2, 3, 1]
        with pytest.raises(TypeError):  # a bad load_band_target fails even with pack
            mesh.match_islands([], selection="pack", load_band_target=[])
        assert mesh.reserve_island(1, 0) == "won"  # a past deadline is the core's business
    finally:
        mesh.shutdown()


def test_shut_down_only_after_every_conversion():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        mesh.match_islands([], selection="no such policy")
    with pytest.raises(TypeError):
        mesh.match_islands([], tags_any=None)
    with pytest.raises(OverflowError):
        mesh.publish_island_topology(1, [2**32], [], 0.0, 0)
    for call in (lambda: mesh.reserve_island(1, 2), lambda: mesh.release_island(1),
                 lambda: mesh.claim_island([], 2), lambda: mesh.publish_island_topology(1, [], [], 0.0, 0)):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


def test_the_awaitable_twin_has_no_island_methods():
    for name in ("match_islands", "claim_island", "reserve_island", "release_island", "publish_island_topology"):
        assert hasattr(OrvMesh, name)
        assert not hasattr(AsyncOrvMesh, name)

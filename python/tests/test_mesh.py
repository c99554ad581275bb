"""OrvMesh: construction and its refusals, ids, accept and connect, handshake
failures, shutdown against a blocked accept, per-shard polling fed by an
independent peer, and the subnet provisioning functions."""

import gc
import os
import socket
import threading
import time

import pytest

import mesh_peer
from orv import Identity, IdentityError, OrvMesh, SubnetProvisionError
from orv._orv import apply_subnet_control_fact, declare_subnet_boundaries, install_subnet_gateway_credentials
from mesh_helpers import eventually, pair as _pair

PSK = "ab" * 32


def _socket_set():
    """The sockets the process holds, by inode."""
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:"):
            out.add(target)
    return out


def _sockets():
    return len(_socket_set())


def _fds():
    """Every descriptor the process holds that is not older than the call."""
    return _socket_set()


def _no_new(before):
    return not (_fds() - before)


def _addr(mesh):
    host, port = mesh.local_addr.rsplit(":", 1)
    return host, int(port)


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_defaults_and_two_sockets():
    # A node of an earlier test still held in a reference cycle would close
    # its sockets whenever the collector runs, perhaps in the middle.
    gc.collect()
    before = _sockets()
    mesh = OrvMesh("127.0.0.1:0", "0" * 64)
    try:
        assert _sockets() == before + 2
        assert mesh.num_shards() == 4
        assert mesh.peer_count() == 0
        assert mesh.discovered_nodes() == 0
        assert mesh.nat_type() == "unknown"
        assert mesh.local_addr.startswith("127.0.0.1:")
        assert len(mesh.public_key) == 64 and int(mesh.public_key, 16) >= 0
        assert len(mesh.entity_id) == 32
        assert repr(mesh) == f"OrvMesh(addr={mesh.local_addr}, peers=0, nodes=0)"
    finally:
        mesh.shutdown()
    assert repr(mesh) == "OrvMesh(shutdown)"


REFUSALS = [
    (("127.0.0.1:0", "0" * 63), {}, ValueError, "invalid PSK hex: Odd number of digits"),
    (("127.0.0.1:0", "0" * 62), {}, ValueError, "PSK must be 32 bytes (64 hex chars)"),
    (("127.0.0.1:0", "0g" + "0" * 62), {}, ValueError, "invalid PSK hex: Invalid character 'g' at position 1"),
    (("localhost:9000", "0" * 64), {}, ValueError, "invalid address: invalid socket address syntax"),
    (("127.0.0.1:0", "0" * 64), {"reflex_override": "nowhere"}, ValueError,
     "invalid reflex_override: invalid socket address syntax"),
    (("127.0.0.1:0", "0" * 64), {"identity_seed": bytes(31)}, ValueError, "identity_seed must be 32 bytes, got 31"),
    (("127.0.0.1:0", "0" * 64), {"heartbeat_interval_ms": 0}, ValueError, "heartbeat_interval_ms must be > 0"),
    (("127.0.0.1:0", "0" * 64), {"session_timeout_ms": 0}, ValueError, "session_timeout_ms must be > 0"),
    (("127.0.0.1:0", "0" * 64), {"num_shards": 65536}, OverflowError, None),
    (("127.0.0.1:0", "0" * 64), {"try_port_mapping": 1}, TypeError, None),
    (("127.0.0.1:0", "0" * 64), {"subnet_exports": ({"name": "a"},)}, TypeError, None),
    (("127.0.0.1:0", "0" * 64), {"subnet_attachment": [1, 2, 3, 4, 5]}, SubnetProvisionError, "subnet:path_too_deep"),
    (("127.0.0.1:0", "0" * 64), {"subnet_attachment": [256]}, SubnetProvisionError, "subnet:invalid_path_level"),
    (("127.0.0.1:0", "0" * 64), {"subnet": [1, 2, 3, 4, 5]}, IdentityError,
     "identity: subnet: levels must have at most 4 entries, got 5"),
]


@pytest.mark.parametrize("args,kwargs,exc,text", REFUSALS)
def test_construction_refusals_leave_nothing(args, kwargs, exc, text):
    before = _fds()
    with pytest.raises(exc) as info:
        OrvMesh(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert _no_new(before)


def test_seed_of_the_wrong_type_names_the_parameter():
    with pytest.raises(TypeError) as info:
        OrvMesh("127.0.0.1:0", "0" * 64, identity_seed="0" * 32)
    assert any("identity_seed" in n for n in getattr(info.value, "__notes__", []))


def test_subnet_given_as_a_tuple():
    mesh = OrvMesh("127.0.0.1:0", "0" * 64, subnet=(1, 2))
    mesh.shutdown()


def test_none_is_the_same_as_absent_and_try_port_mapping_changes_nothing():
    mesh = OrvMesh("127.0.0.1:0", "0" * 64, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None,
                   identity_seed=None, subnet=None, try_port_mapping=True)
    assert mesh.num_shards() == 4
    mesh.shutdown()


def test_taken_port_is_a_bind_failure_and_leaves_no_descriptor():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        before = _fds()
        with pytest.raises(RuntimeError) as info:
            OrvMesh(f"127.0.0.1:{port}", "0" * 64)
        assert str(info.value).startswith("MeshNode: connection error: bind failed: "), str(info.value)
        assert _no_new(before)


def _export(name, access="same_org", authority="11" * 32, levels=(1,)):
    return {"name": name, "access": access,
            "binding": {"subnet": {"authority_hex": authority, "path": {"levels": list(levels)}}, "topology_epoch": 1}}


def test_duplicate_export_is_refused_before_any_socket():
    port = _free_udp_port()
    before = _fds()
    with pytest.raises(SubnetProvisionError) as info:
        OrvMesh(f"127.0.0.1:{port}", "0" * 64, subnet_exports=[_export("svc"), _export("svc")])
    assert str(info.value) == "subnet:duplicate_export_name"
    assert info.value.kind == "duplicate_export_name"
    assert _no_new(before)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", port))  # nothing was bound there


@pytest.mark.parametrize("exports,exc,text", [
    ([_export("")], SubnetProvisionError, "subnet:empty_export_name"),
    ([_export("a", access="SameOrg")], SubnetProvisionError, "subnet:invalid_access"),
    ([_export("a", authority="1" * 63)], SubnetProvisionError, "subnet:invalid_id_hex"),
    ([{"name": "a", "access": "bad"}], KeyError, "export missing 'binding'"),
])
def test_export_refusals(exports, exc, text):
    with pytest.raises(exc) as info:
        OrvMesh("127.0.0.1:0", "0" * 64, subnet_exports=exports)
    assert (info.value.args[0] if exc is KeyError else str(info.value)) == text


def test_authority_refusals():
    root = "22" * 32
    entry = {"authority_hex": "ab" * 32, "root_hexes": [root], "maximum_grant_lifetime_secs": 60}
    with pytest.raises(SubnetProvisionError) as info:
        OrvMesh("127.0.0.1:0", "0" * 64, subnet_authorities=[entry, dict(entry, authority_hex="AB" * 32)])
    assert info.value.kind == "duplicate_authority"
    with pytest.raises(SubnetProvisionError) as info:
        OrvMesh("127.0.0.1:0", "0" * 64, subnet_authorities=[dict(entry, root_hexes=[])])
    assert info.value.kind == "empty_authority_roots"
    with pytest.raises(SubnetProvisionError) as info:
        OrvMesh("127.0.0.1:0", "0" * 64, subnet_authorities=[dict(entry, maximum_grant_lifetime_secs=0)])
    assert info.value.kind == "zero_grant_lifetime"
    with pytest.raises(KeyError) as info:
        OrvMesh("127.0.0.1:0", "0" * 64, subnet_authorities=[{"authority_hex": "ab" * 32}])
    assert info.value.args[0] == "missing 'root_hexes'"


def test_seeded_identity_and_node_id():
    seed = bytes(range(32))
    a = OrvMesh("127.0.0.1:0", PSK, identity_seed=seed)
    b = OrvMesh("127.0.0.1:0", PSK, identity_seed=seed)
    try:
        ident = Identity.from_seed(seed)
        assert a.entity_id == ident.entity_id == b.entity_id
        assert a.node_id == b.node_id == ident.node_id
        assert a.node_id == mesh_peer.node_id_of(a.entity_id)
    finally:
        a.shutdown()
        b.shutdown()
    c = OrvMesh("127.0.0.1:0", PSK)
    assert c.node_id == mesh_peer.node_id_of(c.entity_id)
    c.shutdown()


def test_accept_and_connect_between_two_nodes():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    try:
        assert _pair(a, b) == b.local_addr
        assert a.peer_count() == 1 and b.peer_count() == 1
        a.start()
        b.start()
        a.start()  # again: nothing more
        time.sleep(0.2)
        assert a.peer_count() == 1 and b.peer_count() == 1
        # The new session's pingwaves made b known without a heartbeat.
        assert eventually(lambda: a.discovered_nodes() == 1, timeout=5)
        assert repr(a) == f"OrvMesh(addr={a.local_addr}, peers=1, nodes=1)"
    finally:
        a.shutdown()
        b.shutdown()


def test_connect_argument_refusals():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        with pytest.raises(ValueError, match="^invalid address: invalid socket address syntax$"):
            mesh.connect("localhost:1", "00" * 32, 1)
        with pytest.raises(ValueError, match="^invalid hex: Odd number of digits$"):
            mesh.connect("127.0.0.1:1", "0" * 63, 1)
        with pytest.raises(ValueError, match="^public key must be 32 bytes$"):
            mesh.connect("127.0.0.1:1", "00" * 31, 1)
        with pytest.raises(ValueError, match="^invalid address: invalid socket address syntax$"):
            mesh.add_route(1, "nowhere")
        mesh.add_route(1, "127.0.0.1:9")
    finally:
        mesh.shutdown()


def test_handshake_datagrams_on_the_wire():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    peer = mesh_peer.Peer()
    try:
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("addr", mesh.accept(peer.node_id)))
        t.start()
        time.sleep(0.05)
        first = peer.handshake(_addr(mesh), mesh.node_id, mesh.public_key, PSK)
        t.join(30)
        assert got["addr"] == "127.0.0.1:%d" % peer.sock.getsockname()[1]
        for datagram in (first, peer.answer):
            assert len(datagram) == 116
            assert datagram[:4] == bytes([0x52, 0x4F, 0x01, 0x10])
        assert mesh.peer_count() == 1
    finally:
        peer.close()
        mesh.shutdown()


def test_accept_after_start_is_refused():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        mesh.start()
        with pytest.raises(RuntimeError) as info:
            mesh.accept(7)
        text = str(info.value)
        assert text.startswith("accept: fatal error: ")
        assert len(text.encode()) - len("accept: fatal error: ") == 186
    finally:
        mesh.shutdown()


def test_silent_peer_and_wrong_psk_time_out():
    """Both run side by side: three 5 s attempts each."""
    silent = OrvMesh("127.0.0.1:0", PSK)
    wrong = OrvMesh("127.0.0.1:0", PSK)
    stranger = mesh_peer.Peer(host="127.0.0.3")
    results = {}

    def accept(name, mesh, peer_id):
        started = time.monotonic()
        try:
            mesh.accept(peer_id)
            results[name] = ("ok", 0)
        except RuntimeError as e:
            results[name] = (str(e), time.monotonic() - started)

    threads = [threading.Thread(target=accept, args=("silent", silent, 99)),
               threading.Thread(target=accept, args=("wrong", wrong, stranger.node_id))]
    for t in threads:
        t.start()
    try:
        time.sleep(0.2)
        stranger.initiate(_addr(wrong), wrong.node_id, wrong.public_key, "cd" * 32)
        for t in threads:
            t.join(60)
        text, took = results["silent"]
        assert text == "accept: connection error: handshake timeout"
        assert 15.0 <= took < 20.0
        text, _ = results["wrong"]
        port = stranger.sock.getsockname()[1]
        assert text.startswith(f"accept: connection error: handshake timeout (last handshake datagram from "
                               f"127.0.0.3:{port}: "), text
        assert "did not decrypt under this pairing's prologue" in text
        assert silent.peer_count() == 0 and wrong.peer_count() == 0
    finally:
        stranger.close()
        silent.shutdown()
        wrong.shutdown()


def test_shutdown_against_a_blocked_accept_does_not_deadlock():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    peer = mesh_peer.Peer()
    got = {}
    t = threading.Thread(target=lambda: got.setdefault("addr", mesh.accept(peer.node_id)))
    t.start()
    time.sleep(0.1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        mesh.shutdown()
    # Reading members still works beside the blocked call.
    assert mesh.peer_count() == 0
    peer.handshake(_addr(mesh), mesh.node_id, mesh.public_key, PSK)
    t.join(30)
    assert "addr" in got
    mesh.shutdown()
    mesh.shutdown()  # again: nothing
    for call in (lambda: mesh.start(), lambda: mesh.accept(1), lambda: mesh.peer_count(), lambda: mesh.node_id,
                 lambda: mesh.poll(1), lambda: mesh.poll_shard(0, 1), lambda: mesh.connect("127.0.0.1:1", "00" * 32, 1)):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()
    peer.close()


def test_context_manager_shuts_down():
    with OrvMesh("127.0.0.1:0", PSK) as mesh:
        mesh.start()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        mesh.start()


def _built(mesh, other):
    pass


def _started(mesh, other):
    mesh.start()


def _in_use(mesh, other):
    _pair(mesh, other)
    mesh.start()
    inbox = mesh.open_stream_inbox(0x51)
    other.send_blocking(other.open_stream(mesh.node_id, 0x51, reliability="reliable"), [b"before"])
    assert inbox.recv(timeout_ms=5000).payload == b"before"
    mesh.register_channel("news")
    other.subscribe_channel(mesh.node_id, "news")


@pytest.mark.parametrize("use", [_built, _started, _in_use], ids=["built", "started", "in-use"])
def test_a_node_shut_down_gives_its_port_back_for_a_restart(use):
    # A program restarting its node on the same port still holds the old
    # object (`mesh = OrvMesh(port)` again): the new one must be able to bind.
    other = OrvMesh("127.0.0.1:0", PSK)
    other.start()
    mesh = OrvMesh("127.0.0.1:0", PSK)
    port = _addr(mesh)[1]
    use(mesh, other)
    mesh.shutdown()
    mesh.register_channel("after")  # the channel table is the object's own and stays usable
    again = OrvMesh(f"127.0.0.1:{port}", PSK)
    try:
        _pair(again, other)
        again.start()
        inbox = again.open_stream_inbox(0x52)
        other.send_blocking(other.open_stream(again.node_id, 0x52, reliability="reliable"), [b"after"])
        assert inbox.recv(timeout_ms=5000).payload == b"after"
    finally:
        again.shutdown()
        other.shutdown()


class _Fed:
    """A started node with one session from an independent peer."""

    def __init__(self, **kwargs):
        self.mesh = OrvMesh("127.0.0.1:0", PSK, **kwargs)
        self.peer = mesh_peer.Peer()
        t = threading.Thread(target=lambda: self.mesh.accept(self.peer.node_id))
        t.start()
        time.sleep(0.05)
        self.peer.handshake(_addr(self.mesh), self.mesh.node_id, self.mesh.public_key, PSK)
        t.join(30)
        self.mesh.start()
        self.sequence = 0

    def send(self, stream, *events):
        self.peer.sock.sendto(self.peer.packet(0, stream, self.sequence, list(events)), _addr(self.mesh))
        self.sequence += 1

    def close(self):
        self.peer.close()
        self.mesh.shutdown()


def test_poll_shard_oldest_first_then_empty():
    fed = _Fed(num_shards=2)
    try:
        for i in range(5):
            fed.send(2, bytes([i]))  # stream 2 waits on shard 0
        time.sleep(0.3)
        assert fed.mesh.poll_shard(0, 0) == []
        assert fed.mesh.poll_shard(1, 10) == []
        first = fed.mesh.poll_shard(0, 3)
        assert [e.raw for e in first] == ["\x00", "\x01", "\x02"]
        assert all(e.shard_id == 0 for e in first)
        second = fed.mesh.poll_shard(0, 3)
        assert [e.raw for e in second] == ["\x03", "\x04"]
        assert fed.mesh.poll_shard(0, 3) == []
        # An event's id is its packet's sequence number and its index in the
        # packet; the sequence is its insertion timestamp too.
        assert [e.id for e in first + second] == ["0:0", "1:0", "2:0", "3:0", "4:0"]
        fed.peer.sock.sendto(fed.peer.packet(0, 2, 7, [b"a", b"b", b"c"]), _addr(fed.mesh))
        time.sleep(0.3)
        third = fed.mesh.poll_shard(0, 10)
        assert [(e.id, e.insertion_ts, e.raw) for e in third] == [("7:0", 7, "a"), ("7:1", 7, "b"), ("7:2", 7, "c")]
        with pytest.raises(OverflowError):
            fed.mesh.poll_shard(65536, 1)
        with pytest.raises(OverflowError):
            fed.mesh.poll_shard(-1, 1)
        assert fed.mesh.poll_shard(7, 1) == []  # a shard the node does not have
    finally:
        fed.close()


def test_poll_sweeps_every_shard():
    fed = _Fed(num_shards=4)
    try:
        for stream in range(8):
            fed.send(stream, b"s%d" % stream, b"t%d" % stream)
        time.sleep(0.3)
        got = fed.mesh.poll(5)
        assert len(got) == 5
        got += fed.mesh.poll(100)
        assert sorted(e.raw for e in got) == sorted([f"s{i}" for i in range(8)] + [f"t{i}" for i in range(8)])
        assert {e.shard_id for e in got} == {0, 1, 2, 3}
        assert fed.mesh.poll(100) == []
    finally:
        fed.close()


def test_a_node_without_shards_keeps_every_stream_on_shard_zero():
    fed = _Fed(num_shards=0)
    try:
        assert fed.mesh.num_shards() == 0
        assert fed.mesh.shard_for_stream(7) == 0
        fed.send(7, b"a", b"b")
        fed.send(2, b"c")
        time.sleep(0.3)
        first = fed.mesh.poll_shard(0, 2)
        assert [(e.raw, e.shard_id) for e in first] == [("a", 0), ("b", 0)]
        assert [(e.raw, e.shard_id) for e in fed.mesh.poll(10)] == [("c", 0)]
    finally:
        fed.close()


def test_concurrent_polls_take_disjoint_events():
    fed = _Fed(num_shards=1)
    try:
        for i in range(200):
            fed.send(0, b"%d" % i)
        time.sleep(0.5)
        taken = [[] for _ in range(4)]

        def take(out):
            while True:
                page = fed.mesh.poll_shard(0, 7)
                if not page:
                    return
                out.extend(e.raw for e in page)

        threads = [threading.Thread(target=take, args=(out,)) for out in taken]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        every = [x for out in taken for x in out]
        assert len(every) == len(set(every)) == 200
    finally:
        fed.close()


# ---- subnet provisioning functions ----

def test_declare_boundaries():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        authority = "ab" * 32
        assert declare_subnet_boundaries(mesh, {"authority_hex": authority, "topology_epoch": 1,
                                                "boundaries": []}) is None
        declare_subnet_boundaries(mesh, {"authority_hex": authority.upper(), "topology_epoch": 1,
                                         "boundaries": [[]]})
        declare_subnet_boundaries(mesh, {"authority_hex": authority, "topology_epoch": 2,
                                         "boundaries": [[2], [1], [2]]})
        for boundaries, kind in (([[1, 2, 3, 4, 5]], "path_too_deep"), ([[256]], "invalid_path_level"),
                                 ([[-1]], "invalid_path_level")):
            with pytest.raises(SubnetProvisionError) as info:
                declare_subnet_boundaries(mesh, {"authority_hex": authority, "topology_epoch": 1,
                                                 "boundaries": boundaries})
            assert info.value.kind == kind and str(info.value) == "subnet:" + kind
        with pytest.raises(SubnetProvisionError) as info:
            declare_subnet_boundaries(mesh, {"authority_hex": "a" * 63, "topology_epoch": 1, "boundaries": []})
        assert info.value.kind == "invalid_id_hex"
        with pytest.raises(KeyError) as info:
            declare_subnet_boundaries(mesh, {"authority_hex": authority, "boundaries": "not looked at"})
        assert info.value.args[0] == "missing 'topology_epoch'"
        with pytest.raises(KeyError) as info:
            declare_subnet_boundaries(mesh, {})
        assert info.value.args[0] == "missing 'authority_hex'"
        with pytest.raises(TypeError):
            declare_subnet_boundaries(object(), {})
    finally:
        mesh.shutdown()


def test_control_facts_and_credentials_refusals():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        with pytest.raises(SubnetProvisionError) as info:
            apply_subnet_control_fact(mesh, b"\x00\x01junk")
        assert str(info.value).startswith("subnet:")
        assert info.value.kind
        assert install_subnet_gateway_credentials(mesh, []) is None
        with pytest.raises(SubnetProvisionError) as info:
            install_subnet_gateway_credentials(mesh, [b""])
        assert info.value.kind == "invalid_format"
        with pytest.raises(SubnetProvisionError) as info:
            install_subnet_gateway_credentials(mesh, [bytes([1, 2]) + bytes(197)])
        assert info.value.kind == "invalid_format"
        with pytest.raises(TypeError):
            install_subnet_gateway_credentials(mesh, "not a list")
    finally:
        mesh.shutdown()
    for call in (lambda: declare_subnet_boundaries(mesh, {"authority_hex": "ab" * 32, "topology_epoch": 1,
                                                          "boundaries": []}),
                 # The shut-down node is named before a declaration's keys are read.
                 lambda: declare_subnet_boundaries(mesh, {}),
                 lambda: apply_subnet_control_fact(mesh, b""),
                 lambda: install_subnet_gateway_credentials(mesh, [])):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()

"""RegistryClient and FoldQueryClient between processes: this process's mesh
calls a server process (the core one and the Python one in turn) that
serves "fold.query" and "aggregator.registry" with scripted answers and
counts what reaches it. The C clients, run against the same server program,
return the same contents."""

import ctypes
import json
import threading
import time

import pytest

from build_tree import built
from orv import _orv
from orv import (AsyncFoldQueryClient, AsyncRegistryClient, DuplicateGroupName, FoldQueryClient,
                 FoldQueryClientError, MeshRpc, OrvMesh, RegistryClient, RegistryClientError, SpawnNotSupported,
                 SpawnRejected, UnknownFoldKind, UnknownTemplate)
from mesh_helpers import eventually
from query_clients_support import (KIND_BAD_UTF8, KIND_EMPTY, KIND_HUGE_COUNT, KIND_NUL_NAME, KIND_OTHER_KIND,
                                   KIND_SERVER_DECODE, KIND_SLOW, KIND_TRUNCATED, KIND_UNKNOWN, LISTED, PSK,
                                   SERVERS, QueryServer, group, paired_mesh, summaries)

U64_MAX = 2**64 - 1


@pytest.fixture(scope="module", params=SERVERS)
def served(request):
    """(server process, this process's mesh paired with it)."""
    server = QueryServer(request.param)
    mesh = None
    try:
        mesh = paired_mesh(server)
        yield server, mesh
    finally:
        server.kill()
        if mesh is not None:
            mesh.shutdown()


def outbound_calls(mesh, service):
    snapshot = MeshRpc(mesh).metrics_snapshot()
    return sum(m.calls_total for m in snapshot.services if m.service == service)


# ---- fold query ----


def test_query_latest_is_cached_per_target_and_kind(served):
    server, mesh = served
    client = FoldQueryClient(mesh)
    sid = server.node_id
    first = server.fold_requests() + 1
    got = client.query_latest(sid, 1)
    assert got == summaries(1, first)
    assert [list(d) for d in got] == [["fold_kind", "source_subnet", "generation", "buckets"]] * 2
    assert [list(b) for b in got[0]["buckets"]] == [["name", "count"]] * 2
    assert client.query_latest(target_node_id=sid, kind=1) == summaries(1, first)
    assert server.fold_requests() == first

    # SummarizeNow always goes out and does not refresh the cached entry.
    assert client.query_summarize_now(sid, 1) == summaries(1, first + 1)
    assert server.counts()[:2][0] == first + 1
    assert client.query_latest(sid, 1) == summaries(1, first)

    # Invalidation: another target's leaves the entry, this target's drops
    # every kind of it.
    assert client.query_latest(sid, 2) == summaries(2, first + 2)
    assert client.invalidate_target(server.bare_id) is None
    assert client.query_latest(sid, 1) == summaries(1, first)
    assert server.fold_requests() == first + 2
    client.invalidate_target(sid)
    assert client.query_latest(sid, 1) == summaries(1, first + 3)
    assert client.query_latest(sid, 2) == summaries(2, first + 4)
    client.invalidate_cache()
    assert client.query_latest(sid, 2) == summaries(2, first + 5)
    assert server.fold_requests() == first + 5

    # TTL 0: every call goes out and nothing is stored; the warmed entries
    # serve again once a TTL is set.
    assert client.with_ttl(0) is client
    assert client.query_latest(sid, 2) == summaries(2, first + 6)
    assert client.query_latest(sid, 3) == summaries(3, first + 7)
    client.with_ttl(5000)
    assert client.query_latest(sid, 2) == summaries(2, first + 5)
    assert client.query_latest(sid, 3) == summaries(3, first + 8)
    assert server.fold_requests() == first + 8


def test_an_entry_serves_until_its_ttl_passes(served):
    server, mesh = served
    client = FoldQueryClient(mesh).with_ttl(300)
    sid = server.node_id
    n = server.fold_requests()
    assert client.query_latest(sid, 4) == summaries(4, n + 1)
    stored = time.monotonic()
    assert client.query_latest(sid, 4) == summaries(4, n + 1)
    while time.monotonic() - stored < 0.35:
        time.sleep(0.05)
    assert client.query_latest(sid, 4) == summaries(4, n + 2)


FOLD_FAILURES = [
    # kind, exception class, kind attribute, server_detail
    (KIND_UNKNOWN, UnknownFoldKind, "unknown-kind", "0x000c"),
    (KIND_SERVER_DECODE, FoldQueryClientError, "codec", "server-decode: bad request"),
    (KIND_TRUNCATED, FoldQueryClientError, "codec", "Hit the end of buffer, expected more data"),
    (KIND_HUGE_COUNT, FoldQueryClientError, "codec", "Hit the end of buffer, expected more data"),
    (KIND_BAD_UTF8, FoldQueryClientError, "codec", "Tried to parse invalid utf-8"),
]


@pytest.mark.parametrize("kind,cls,err_kind,detail", FOLD_FAILURES, ids=[str(f[0]) for f in FOLD_FAILURES])
def test_fold_failures_raise_with_kind_and_detail_and_leave_the_cache(served, kind, cls, err_kind, detail):
    server, mesh = served
    client = FoldQueryClient(mesh)
    sid = server.node_id
    n = server.fold_requests()
    assert client.query_latest(sid, 1) == summaries(1, n + 1)
    for query in (client.query_latest, client.query_summarize_now):
        with pytest.raises(FoldQueryClientError) as info:
            query(sid, kind)
        e = info.value
        assert type(e) is cls
        assert (e.kind, e.server_detail) == (err_kind, detail)
        assert str(e) == f"agg:{err_kind}: {detail}"
    # Nothing was stored for the failed kind, and the entry of kind 1 stays.
    with pytest.raises(FoldQueryClientError):
        client.query_latest(sid, kind)
    assert client.query_latest(sid, 1) == summaries(1, n + 1)
    assert server.fold_requests() == n + 4


def test_fold_replies_of_other_shapes(served):
    server, mesh = served
    client = FoldQueryClient(mesh)
    sid = server.node_id
    n = server.fold_requests()
    # The kind a reply carries is not compared with the one asked for.
    assert client.query_latest(sid, KIND_OTHER_KIND) == summaries(KIND_OTHER_KIND, n + 1, answered=99)
    assert client.query_latest(sid, KIND_EMPTY) == []
    # A NUL inside a bucket name is plain text to Python.
    assert client.query_latest(sid, KIND_NUL_NAME) == [
        {"fold_kind": 22, "source_subnet": "global", "generation": 1, "buckets": [{"name": "a\0b", "count": 1}]}]
    assert client.query_latest(sid, 0) == summaries(0, n + 4)
    assert client.query_latest(sid, 65535) == summaries(65535, n + 5)


def test_a_silent_target_fails_as_transport_after_the_deadline_with_the_lock_released(served):
    """The slow kind is answered only after 10 s: the default 3 s deadline
    ends the call, which tells the server with one CANCEL. Meanwhile this
    thread runs Python code (it asks the server for its counts)."""
    server, mesh = served
    client = FoldQueryClient(mesh)
    n, _, _, cancels = server.counts()
    out = {}

    def call():
        start = time.monotonic()
        try:
            client.query_latest(server.node_id, KIND_SLOW)
        except FoldQueryClientError as e:
            out["error"] = e
        out["elapsed"] = time.monotonic() - start

    t = threading.Thread(target=call)
    t.start()
    assert eventually(lambda: server.fold_requests() == n + 1, timeout=30)
    seen_while_waiting = t.is_alive()
    t.join(60)
    assert seen_while_waiting, "the blocking call held the interpreter lock"
    e = out["error"]
    assert type(e) is FoldQueryClientError
    assert e.kind == "transport"
    assert e.server_detail.startswith("timeout after ")
    assert str(e) == "agg:transport: " + e.server_detail
    assert out["elapsed"] >= 2.9
    assert eventually(lambda: server.counts()[3] == cancels + 1, timeout=30)


def test_a_target_without_the_service_fails_as_transport(served):
    server, mesh = served
    client = FoldQueryClient(mesh)
    with pytest.raises(FoldQueryClientError) as info:
        client.query_latest(server.bare_id, 1)
    assert info.value.kind == "transport"
    assert info.value.server_detail
    with pytest.raises(RegistryClientError) as info:
        RegistryClient(mesh).list(server.bare_id)
    assert info.value.kind == "transport"


def test_deadline_setting(served):
    server, mesh = served
    client = FoldQueryClient(mesh)
    assert client.with_deadline(60000) is client
    # A twin's setting is this client's: the slow reply would come within
    # 60 s, the 300 ms deadline ends the call first.
    twin = AsyncFoldQueryClient(client)
    assert twin.with_deadline(300) is twin
    with pytest.raises(OverflowError):
        client.with_deadline(-1)
    with pytest.raises(FoldQueryClientError) as info:
        client.query_summarize_now(server.node_id, KIND_SLOW)
    assert info.value.kind == "transport"
    assert info.value.server_detail.startswith("timeout after ")
    for ms in (0, 1500, U64_MAX):
        assert client.with_deadline(millis=ms) is client
        assert client.with_ttl(millis=ms) is client
    # A zero deadline has passed when the call waits.
    client.with_deadline(0)
    with pytest.raises(FoldQueryClientError) as info:
        client.query_summarize_now(server.node_id, 1)
    assert info.value.kind == "transport"


# ---- registry ----


def test_registry_list_spawn_unregister(served):
    server, mesh = served
    client = RegistryClient(mesh)
    sid = server.node_id
    listed = client.list(sid)
    assert listed == LISTED
    assert [list(g) for g in listed] == [["name", "group_seed_fingerprint_hex", "replicas"]] * 2
    assert list(listed[0]["replicas"][0]) == ["generation", "healthy", "diagnostic", "placement_node_id"]
    assert client.spawn(sid, "t", "g3", 1) == group("g3", 1)
    assert client.spawn(target_node_id=sid, template_name="t", group_name="g4", replica_count=3) == group("g4", 3)
    assert client.spawn(sid, "t", "g5", 0) == group("g5", 0)
    assert client.spawn(sid, "t", "g6", 255)["replicas"][254] == {
        "generation": 257, "healthy": False, "diagnostic": "starting", "placement_node_id": None}
    assert client.spawn(sid, "nul", "x", 1)["name"] == "a\0b"
    assert client.unregister(sid, "g1") is True
    assert client.unregister(sid, group_name="zz") is False


REGISTRY_REFUSALS = [
    # template, class, kind, detail
    ("ro", SpawnNotSupported, "spawn-not-supported", "daemon is read-only"),
    ("unknown", UnknownTemplate, "unknown-template", "unknown"),
    ("dup", DuplicateGroupName, "duplicate-group-name", "grp"),
    ("reject", SpawnRejected, "spawn-rejected", "quota"),
    ("unauth", RegistryClientError, "unauthorized", "caller is not an operator of the target daemon's registry"),
    ("decode", RegistryClientError, "codec", "server-decode: bad"),
    ("scale", RegistryClientError, "scale-not-supported", "daemon doesn't accept dynamic scale"),
    ("scale-reject", RegistryClientError, "scale-rejected", "busy"),
    ("group", RegistryClientError, "unknown-group", "grp"),
    ("wrong", RegistryClientError, "codec", "unexpected response for Spawn: Groups([])"),
]


@pytest.mark.parametrize("template,cls,kind,detail", REGISTRY_REFUSALS, ids=[r[0] for r in REGISTRY_REFUSALS])
def test_registry_refusals(served, template, cls, kind, detail):
    server, mesh = served
    with pytest.raises(RegistryClientError) as info:
        RegistryClient(mesh).spawn(server.node_id, template, "grp", 1)
    e = info.value
    assert type(e) is cls
    assert (e.kind, e.server_detail) == (kind, detail)
    assert e.args == (f"agg:{kind}: {detail}",)


def test_registry_unexpected_reply_to_unregister(served):
    server, mesh = served
    with pytest.raises(RegistryClientError) as info:
        RegistryClient(mesh).unregister(server.node_id, "wrong")
    assert info.value.kind == "codec"
    assert info.value.server_detail.startswith("unexpected response for Unregister: Spawned(RegistryGroupSummary {")


ARGUMENT_ERRORS = [
    # call, exception, argument named
    (lambda c, t: c.spawn(t, "t", "g", 256), OverflowError, "replica_count"),
    (lambda c, t: c.spawn(t, "t", "g", -1), OverflowError, "replica_count"),
    (lambda c, t: c.spawn(t, "t", "g", 2**70), OverflowError, "replica_count"),
    (lambda c, t: c.spawn(t, b"t", "g", 1), TypeError, "template_name"),
    (lambda c, t: c.spawn(t, "t", None, 1), TypeError, "group_name"),
    (lambda c, t: c.spawn(-1, "t", "g", 1), OverflowError, "target_node_id"),
    (lambda c, t: c.list(2**64), OverflowError, "target_node_id"),
    (lambda c, t: c.list("1"), TypeError, "target_node_id"),
    (lambda c, t: c.unregister(t, 5), TypeError, "group_name"),
]


@pytest.mark.parametrize("call,exc,argument", ARGUMENT_ERRORS)
def test_registry_argument_errors_send_nothing(served, call, exc, argument):
    server, mesh = served
    client = RegistryClient(mesh)
    before_calls = outbound_calls(mesh, "aggregator.registry")
    before = server.counts()[2]
    with pytest.raises(exc) as info:
        call(client, server.node_id)
    assert f"while processing '{argument}'" in getattr(info.value, "__notes__", [])
    assert outbound_calls(mesh, "aggregator.registry") == before_calls
    assert server.counts()[2] == before


def test_replica_count_out_of_range_text(served):
    server, mesh = served
    with pytest.raises(OverflowError) as info:
        RegistryClient(mesh).spawn(server.node_id, "t", "g", 256)
    assert str(info.value) == "out of range integral type conversion attempted"


@pytest.mark.parametrize("kind", [-1, 65536])
def test_fold_kind_out_of_range_sends_nothing(served, kind):
    server, mesh = served
    client = FoldQueryClient(mesh)
    before = outbound_calls(mesh, "fold.query")
    with pytest.raises(OverflowError) as info:
        client.query_latest(server.node_id, kind)
    assert str(info.value) == "out of range integral type conversion attempted"
    assert "while processing 'kind'" in info.value.__notes__
    assert outbound_calls(mesh, "fold.query") == before


# ---- construction, sharing, reprs ----


def test_construction_needs_a_live_orv_mesh():
    for cls in (RegistryClient, FoldQueryClient):
        with pytest.raises(TypeError) as info:
            cls(object())
        assert "while processing 'mesh'" in info.value.__notes__
    for cls in (AsyncRegistryClient, AsyncFoldQueryClient):
        with pytest.raises(TypeError):
            cls(object())
        with pytest.raises(TypeError):
            cls.from_mesh(object())
    mesh = OrvMesh("127.0.0.1:0", PSK)
    built = (RegistryClient(mesh), FoldQueryClient(mesh))
    with pytest.raises(TypeError):
        AsyncFoldQueryClient(built[0])
    with pytest.raises(TypeError):
        AsyncRegistryClient(built[1])
    mesh.shutdown()
    for make in (RegistryClient, FoldQueryClient, AsyncRegistryClient.from_mesh, AsyncFoldQueryClient.from_mesh):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            make(mesh)
    # Clients built before the shutdown stay usable objects: their calls fail
    # in the RPC layer.
    with pytest.raises(FoldQueryClientError) as info:
        built[1].with_deadline(500).query_latest(1234, 1)
    assert info.value.kind == "transport"


@pytest.mark.parametrize("which", SERVERS)
def test_a_client_outlives_its_mesh_shutdown(which):
    """Young cached entries are still served; whatever must reach the wire
    fails in the RPC layer."""
    server = QueryServer(which)
    mesh = paired_mesh(server)
    try:
        client = FoldQueryClient(mesh)
        twin = AsyncFoldQueryClient(client)
        registry = RegistryClient(mesh).with_deadline(1000)
        assert client.query_latest(server.node_id, 1) == summaries(1, 1)
        mesh.shutdown()
        assert client.query_latest(server.node_id, 1) == summaries(1, 1)
        for call in (lambda: client.query_latest(server.node_id, 2),
                     lambda: client.query_summarize_now(server.node_id, 1),
                     lambda: registry.list(server.node_id)):
            with pytest.raises((FoldQueryClientError, RegistryClientError)) as info:
                call()
            assert info.value.kind == "transport"
        assert repr(twin).endswith(repr(client)[len("FoldQueryClient"):])
    finally:
        server.kill()
        mesh.shutdown()


def test_reprs_name_the_shared_core():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        for sync_cls, async_cls in ((RegistryClient, AsyncRegistryClient), (FoldQueryClient, AsyncFoldQueryClient)):
            client = sync_cls(mesh)
            twin = async_cls(client)
            fresh = async_cls.from_mesh(mesh)
            address = repr(client)[len(sync_cls.__name__) + len("(inner="):-1]
            assert repr(client) == f"{sync_cls.__name__}(inner={address})"
            assert address.startswith("0x") and int(address, 16) > 0 and address == address.lower()
            assert repr(twin) == f"{async_cls.__name__}(inner={address})"
            assert repr(fresh) != repr(twin)
            assert repr(fresh).startswith(f"{async_cls.__name__}(inner=0x")
            assert repr(sync_cls(mesh)) != repr(client)
    finally:
        mesh.shutdown()


def test_class_surface():
    assert RegistryClient.__module__ == AsyncFoldQueryClient.__module__ == "orv._orv"
    assert RegistryClient.__text_signature__ == "(mesh)"
    assert AsyncRegistryClient.__text_signature__ == "(client)"
    assert FoldQueryClient.__doc__.startswith("Client for the `fold.query` RPC service. Caches recent\n")
    assert RegistryClient.unregister.__doc__ == (
        "Tear down a registered group by name. Returns `True` when\nthe group was found and removed; `False` "
        "when no group\nmatched.")
    assert FoldQueryClient.query_latest.__text_signature__ == "($self, target_node_id, kind)"
    assert AsyncFoldQueryClient.from_mesh.__text_signature__ == "(mesh)"
    names = _orv.__all__
    order = ["RegistryClient", "FoldQueryClient", "AsyncRegistryClient", "AsyncFoldQueryClient",
             "RegistryClientError"]
    assert [n for n in names if n in order] == order


# ---- the C clients against the same server program ----


def _c_library():
    lib = ctypes.CDLL(str(built("lib", "liborv.so")))
    vp, i32p = ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32)
    sigs = {
        "orv_mesh_new": (ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(vp)]),
        "orv_mesh_node_id": (ctypes.c_uint64, [vp]),
        "orv_mesh_connect": (ctypes.c_int32, [vp, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint64]),
        "orv_mesh_start": (ctypes.c_int32, [vp]),
        "orv_mesh_shutdown": (ctypes.c_int32, [vp]),
        "orv_mesh_free": (None, [vp]),
        "orv_fold_query_client_new": (vp, [vp]),
        "orv_fold_query_client_free": (None, [vp]),
        "orv_fold_query_client_query_latest": (vp, [vp, ctypes.c_uint64, ctypes.c_uint16, i32p]),
        "orv_fold_query_client_query_summarize_now": (vp, [vp, ctypes.c_uint64, ctypes.c_uint16, i32p]),
        "orv_registry_client_new": (vp, [vp]),
        "orv_registry_client_free": (None, [vp]),
        "orv_registry_client_list": (vp, [vp, ctypes.c_uint64, i32p]),
        "orv_registry_client_spawn": (vp, [vp, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint8,
                                           i32p]),
        "orv_registry_client_unregister": (ctypes.c_int32, [vp, ctypes.c_uint64, ctypes.c_char_p, i32p]),
        "orv_free_string": (None, [vp]),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


class CClients:
    """The C face's two clients over a C mesh handle paired with `server`."""

    def __init__(self, lib, server):
        self.lib = lib
        doc = json.dumps({"bind_addr": "127.0.0.1:0", "psk_hex": PSK}).encode()
        self.mesh = ctypes.c_void_p()
        assert lib.orv_mesh_new(doc, ctypes.byref(self.mesh)) == 0
        server.send(f"peer {lib.orv_mesh_node_id(self.mesh)}")
        for addr, key, node in ((server.addr, server.key, server.node_id),
                                (server.bare_addr, server.bare_key, server.bare_id)):
            assert lib.orv_mesh_connect(self.mesh, addr.encode(), key.encode(), node) == 0
        assert server.answer() == "served"
        assert lib.orv_mesh_start(self.mesh) == 0
        self.fold = lib.orv_fold_query_client_new(self.mesh)
        self.registry = lib.orv_registry_client_new(self.mesh)

    def _json(self, text, status):
        if status.value != 0:
            return ("status", status.value)
        try:
            return json.loads(ctypes.string_at(text).decode())
        finally:
            self.lib.orv_free_string(text)

    def query_latest(self, target, kind):
        s = ctypes.c_int32(-5)
        return self._json(self.lib.orv_fold_query_client_query_latest(self.fold, target, kind, ctypes.byref(s)), s)

    def query_summarize_now(self, target, kind):
        s = ctypes.c_int32(-5)
        t = self.lib.orv_fold_query_client_query_summarize_now(self.fold, target, kind, ctypes.byref(s))
        return self._json(t, s)

    def list(self, target):
        s = ctypes.c_int32(-5)
        return self._json(self.lib.orv_registry_client_list(self.registry, target, ctypes.byref(s)), s)

    def spawn(self, target, template, name, count):
        s = ctypes.c_int32(-5)
        t = self.lib.orv_registry_client_spawn(self.registry, target, template.encode(), name.encode(), count,
                                               ctypes.byref(s))
        return self._json(t, s)

    def unregister(self, target, name):
        s = ctypes.c_int32(-5)
        existed = self.lib.orv_registry_client_unregister(self.registry, target, name.encode(), ctypes.byref(s))
        return ("status", s.value) if s.value != 0 else bool(existed)

    def close(self):
        self.lib.orv_fold_query_client_free(self.fold)
        self.lib.orv_registry_client_free(self.registry)
        self.lib.orv_mesh_shutdown(self.mesh)
        self.lib.orv_mesh_free(self.mesh)


def _script(clients, sid):
    """One run of calls; its answers depend only on the calls before it."""
    out = []
    for kind in (1, 1, 2, KIND_OTHER_KIND, KIND_EMPTY, 65535):
        out.append(clients.query_latest(sid, kind))
    out.append(clients.query_summarize_now(sid, 1))
    out.append(clients.query_latest(sid, 1))
    out.append(clients.list(sid))
    out.append(clients.spawn(sid, "t", "g3", 2))
    out.append(clients.unregister(sid, "g1"))
    out.append(clients.unregister(sid, "zz"))
    return out


@pytest.mark.parametrize("which", SERVERS)
def test_c_clients_return_the_same_contents(which):
    lib = _c_library()
    runs = {}
    for face in ("c", "python"):
        server = QueryServer(which)
        mesh = c = None
        try:
            if face == "c":
                c = CClients(lib, server)
                runs[face] = _script(c, server.node_id)
            else:
                mesh = paired_mesh(server)
                runs[face] = _script(_PythonClients(mesh), server.node_id)
        finally:
            server.kill()
            if c is not None:
                c.close()
            if mesh is not None:
                mesh.shutdown()
    assert runs["python"] == runs["c"]
    assert runs["python"][0] == summaries(1, 1)
    assert runs["python"][8] == LISTED


class _PythonClients:
    def __init__(self, mesh):
        self.fold, self.registry = FoldQueryClient(mesh), RegistryClient(mesh)
        self.query_latest = self.fold.query_latest
        self.query_summarize_now = self.fold.query_summarize_now
        self.list, self.spawn, self.unregister = self.registry.list, self.registry.spawn, self.registry.unregister

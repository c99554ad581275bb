"""AsyncRegistryClient and AsyncFoldQueryClient against a server process
(the core one and the Python one in turn): the twins share their
synchronous client's settings and cache, argument errors raise at the call
and send nothing, and cancelling an awaited query withdraws the call with
one CANCEL and leaves the cache as it was."""

import asyncio
import threading

import pytest

from orv import (AsyncFoldQueryClient, AsyncRegistryClient, FoldQueryClient, FoldQueryClientError, RegistryClient,
                 RegistryClientError, SpawnNotSupported, UnknownFoldKind)
from mesh_helpers import eventually
from query_clients_support import (KIND_EMPTY, KIND_SLOW, KIND_UNKNOWN, LISTED, SERVERS, QueryServer, group,
                                   paired_mesh, summaries)

pytestmark = pytest.mark.asyncio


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


async def until(check, timeout=30.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while loop.time() < end:
        if check():
            return True
        await asyncio.sleep(0.02)
    return check()


async def test_twin_shares_the_cache_both_ways(served):
    server, mesh = served
    sid = server.node_id
    client = FoldQueryClient(mesh)
    twin = AsyncFoldQueryClient(client)
    n = server.fold_requests()
    assert client.query_latest(sid, 1) == summaries(1, n + 1)
    assert await twin.query_latest(sid, 1) == summaries(1, n + 1)
    assert await twin.query_latest(target_node_id=sid, kind=2) == summaries(2, n + 2)
    assert client.query_latest(sid, 2) == summaries(2, n + 2)
    assert server.fold_requests() == n + 2
    # SummarizeNow on the twin neither reads nor writes the cache.
    assert await twin.query_summarize_now(sid, 1) == summaries(1, n + 3)
    assert await twin.query_latest(sid, 1) == summaries(1, n + 1)
    # An invalidation through either face empties the cache for both.
    assert twin.invalidate_target(sid) is None
    assert client.query_latest(sid, 1) == summaries(1, n + 4)
    client.invalidate_cache()
    assert await twin.query_latest(sid, 1) == summaries(1, n + 5)
    assert twin.invalidate_cache() is None
    assert client.query_latest(sid, 1) == summaries(1, n + 6)
    # The TTL is shared too.
    assert twin.with_ttl(0) is twin
    assert client.query_latest(sid, 1) == summaries(1, n + 7)
    assert server.fold_requests() == n + 7


async def test_from_mesh_builds_a_core_of_its_own(served):
    server, mesh = served
    sid = server.node_id
    client = FoldQueryClient(mesh)
    n = server.fold_requests()
    assert client.query_latest(sid, 3) == summaries(3, n + 1)
    fresh = AsyncFoldQueryClient.from_mesh(mesh)
    assert repr(fresh) != repr(AsyncFoldQueryClient(client))
    assert await fresh.query_latest(sid, 3) == summaries(3, n + 2)


async def test_fold_failures_match_the_blocking_face(served):
    server, mesh = served
    twin = AsyncFoldQueryClient.from_mesh(mesh)
    with pytest.raises(UnknownFoldKind) as info:
        await twin.query_latest(server.node_id, KIND_UNKNOWN)
    assert (info.value.kind, info.value.server_detail) == ("unknown-kind", "0x000c")
    assert str(info.value) == "agg:unknown-kind: 0x000c"
    with pytest.raises(FoldQueryClientError) as info:
        await twin.query_latest(server.bare_id, 1)
    assert info.value.kind == "transport"


async def test_cancelling_an_awaited_query_sends_one_cancel_and_leaves_the_cache(served):
    server, mesh = served
    sid = server.node_id
    twin = AsyncFoldQueryClient.from_mesh(mesh).with_deadline(60000)
    n, _, _, cancels = server.counts()
    assert await twin.query_latest(sid, 1) == summaries(1, n + 1)

    pending = twin.query_latest(sid, KIND_SLOW)
    assert await until(lambda: server.fold_requests() == n + 2)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(pending, 0.2)
    assert await until(lambda: server.counts()[3] == cancels + 1)

    # The entry of kind 1 is still served, and nothing was stored for the
    # cancelled kind: the next query for it goes out.
    assert await twin.query_latest(sid, 1) == summaries(1, n + 1)
    twin.with_deadline(300)
    with pytest.raises(FoldQueryClientError) as info:
        await twin.query_latest(sid, KIND_SLOW)
    assert info.value.kind == "transport"
    c = server.counts()
    assert c[0] == n + 3
    # One CANCEL per withdrawn call: the cancelled one and the timed-out one.
    assert await until(lambda: server.counts()[3] == cancels + 2)


async def test_argument_errors_raise_at_the_call_and_send_nothing(served):
    server, mesh = served
    sid = server.node_id
    registry = AsyncRegistryClient.from_mesh(mesh)
    fold = AsyncFoldQueryClient.from_mesh(mesh)
    before = server.counts()
    narrow = "out of range integral type conversion attempted"
    for call, argument, text in ((lambda: registry.spawn(sid, "t", "g", 256), "replica_count", narrow),
                                 (lambda: registry.spawn(sid, "t", "g", -1), "replica_count", narrow),
                                 (lambda: fold.query_latest(sid, 65536), "kind", narrow),
                                 (lambda: fold.query_summarize_now(-1, 1), "target_node_id",
                                  "can't convert negative int to unsigned")):
        with pytest.raises(OverflowError) as info:
            call()
        assert str(info.value) == text
        assert f"while processing '{argument}'" in info.value.__notes__
    with pytest.raises(TypeError):
        registry.unregister(sid, 7)
    # 0 and the largest values pass unchanged.
    assert await registry.spawn(sid, "t", "g0", 0) == group("g0", 0)
    assert (await registry.spawn(sid, "t", "g255", 255))["replicas"][0] == group("g", 1)["replicas"][0]
    assert await fold.query_latest(sid, 0) == summaries(0, before[0] + 1)
    assert await fold.query_latest(sid, 65535) == summaries(65535, before[0] + 2)
    after = server.counts()
    assert (after[0], after[2]) == (before[0] + 2, before[2] + 2)


async def test_a_call_without_a_running_loop_sends_nothing(served):
    server, mesh = served
    fold = AsyncFoldQueryClient.from_mesh(mesh)
    registry = AsyncRegistryClient.from_mesh(mesh)
    before = server.counts()

    def off_the_loop():
        """A thread with no event loop of its own."""
        raised = []
        for call in (lambda: fold.query_latest(server.node_id, 1), lambda: registry.list(server.node_id)):
            try:
                call()
            except RuntimeError as e:
                raised.append(e)
        return raised

    raised = await asyncio.get_running_loop().run_in_executor(None, off_the_loop)
    assert len(raised) == 2
    assert server.counts() == before


async def test_a_future_never_awaited_still_fills_the_cache(served):
    server, mesh = served
    sid = server.node_id
    client = FoldQueryClient(mesh)
    twin = AsyncFoldQueryClient(client)
    n = server.fold_requests()
    fut = twin.query_latest(sid, 5)
    assert await until(fut.done)
    assert client.query_latest(sid, 5) == summaries(5, n + 1)
    assert server.fold_requests() == n + 1


async def test_registry_twin(served):
    server, mesh = served
    sid = server.node_id
    client = RegistryClient(mesh)
    twin = AsyncRegistryClient(client)
    assert repr(twin) == "AsyncRegistryClient" + repr(client)[len("RegistryClient"):]
    assert await twin.list(sid) == LISTED
    assert await twin.spawn(sid, "t", "g3", 2) == group("g3", 2)
    assert await twin.unregister(sid, "g1") is True
    assert await twin.unregister(target_node_id=sid, group_name="zz") is False
    with pytest.raises(SpawnNotSupported) as info:
        await twin.spawn(sid, "ro", "g", 1)
    assert (info.value.kind, info.value.server_detail) == ("spawn-not-supported", "daemon is read-only")
    assert str(info.value) == "agg:spawn-not-supported: daemon is read-only"
    # A deadline set through the twin is the client's.
    assert twin.with_deadline(0) is twin
    with pytest.raises(RegistryClientError) as info:
        client.list(sid)
    assert info.value.kind == "transport"
    client.with_deadline(3000)
    assert await twin.list(sid) == LISTED


async def test_threads_and_the_loop_share_one_client(served):
    """Eight threads make blocking calls while the loop awaits the twin's;
    every call reaches the server once (SummarizeNow is never cached)."""
    server, mesh = served
    sid = server.node_id
    client = FoldQueryClient(mesh)
    twin = AsyncFoldQueryClient(client)
    n = server.counts()[1]
    errors = []

    def worker():
        try:
            for _ in range(5):
                assert client.query_summarize_now(sid, KIND_EMPTY) == []
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    answers = await asyncio.gather(*(twin.query_summarize_now(sid, KIND_EMPTY) for _ in range(20)))
    for t in threads:
        await asyncio.get_running_loop().run_in_executor(None, t.join)
    assert not errors, errors
    assert answers == [[]] * 20
    assert eventually(lambda: server.counts()[1] == n + 60)

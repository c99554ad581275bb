"""The awaitable twins of the daemon runtime and the migration handle
(asyncio style only): they share the core with the blocking class, raise
argument and binding errors at the call, and resolve to the same values."""

import asyncio

import pytest

from orv import (AsyncDaemonRuntime, AsyncMigrationHandle, CausalEvent, DaemonError, DaemonHandle, DaemonRuntime,
                 Identity, MigrationError, OrvMesh)
from mesh_helpers import pair

pytestmark = pytest.mark.asyncio

PSK = "7b" * 32


class Echo:
    def __init__(self):
        self.n = 0

    def process(self, event):
        self.n += 1
        return [event.payload, b"%d" % self.n]

    def snapshot(self):
        return b"%d" % self.n

    def restore(self, state):
        self.n = int(state)


@pytest.fixture
def two():
    a, b = OrvMesh("127.0.0.1:0", PSK), OrvMesh("127.0.0.1:0", PSK)
    pair(b, a)  # A dials B: it can seal identities for B
    a.start()
    b.start()
    rts = [DaemonRuntime(a), DaemonRuntime(b)]
    for r in rts:
        r.register_factory("echo", Echo)
    yield (a, b), rts
    for r in rts:
        r.shutdown()
    a.shutdown()
    b.shutdown()


async def test_twins_share_the_core(two):
    _, (rt, _) = two
    twin = AsyncDaemonRuntime(rt=rt)
    assert twin.register_factory("echo2", Echo) is None
    assert await twin.start() is None
    assert rt.is_ready() and twin.is_ready() and twin.daemon_count() == 0
    assert repr(twin) == "AsyncDaemonRuntime(ready=true, daemons=0)"
    me = Identity.generate()
    h = await twin.spawn("echo2", me)
    assert isinstance(h, DaemonHandle) and h.origin_hash == me.origin_hash and h.entity_id == me.entity_id
    assert rt.daemon_count() == 1
    assert await twin.deliver(me.origin_hash, CausalEvent(1, 1, b"x")) == [b"x", b"1"]
    assert rt.deliver(me.origin_hash, CausalEvent(1, 2, b"y")) == [b"y", b"2"]
    snap = await twin.snapshot(me.origin_hash)
    assert snap[:4] == b"CDS1"
    await twin.stop(me.origin_hash)
    h2 = await twin.spawn_from_snapshot("echo2", me, snap)
    assert h2.origin_hash == me.origin_hash
    assert await twin.deliver(me.origin_hash, CausalEvent(1, 3, b"z")) == [b"z", b"3"]
    rt.shutdown()
    assert not twin.is_ready()
    with pytest.raises(DaemonError) as e:
        await twin.start()
    assert str(e.value) == "daemon: daemon runtime has been shut down"
    assert await twin.shutdown() is None


async def test_errors_before_the_awaitable_and_from_it(two):
    _, (rt, _) = two
    twin = AsyncDaemonRuntime(rt)
    await twin.start()
    with pytest.raises(DaemonError) as e:
        twin.spawn("nosuch", Identity.generate())  # raised by the call itself
    assert str(e.value) == "daemon: no factory registered for kind 'nosuch'"
    with pytest.raises(TypeError):
        twin.deliver(1, "not an event")
    with pytest.raises(OverflowError):
        twin.stop(-1)
    with pytest.raises(DaemonError) as e:
        twin.start_migration_with(1, 2, 3, {"transport_identity": "yes"})
    assert str(e.value) == "daemon: transport_identity must be bool: TypeError: 'str' object is not an instance of 'bool'"
    with pytest.raises(DaemonError) as e:
        await twin.stop(42)
    assert str(e.value) == "daemon: daemon not found: 0x2a"
    with pytest.raises(DaemonError) as e:
        await twin.snapshot(42)
    assert str(e.value) == "daemon: daemon not found: 0x2a"


async def test_an_awaitable_migration_and_its_handle(two):
    (a, b), (ra, rb) = two
    ta, tb = AsyncDaemonRuntime(ra), AsyncDaemonRuntime(rb)
    await ta.start()
    await tb.start()
    me = Identity.generate()
    await ta.spawn("echo", me)
    await ta.deliver(me.origin_hash, CausalEvent(1, 1, b"x"))
    tb.expect_migration("echo", me.origin_hash, source_node=a.node_id)
    h = await ta.start_migration(me.origin_hash, a.node_id, b.node_id)
    assert isinstance(h, AsyncMigrationHandle)
    assert repr(h) == "AsyncMigrationHandle(origin_hash=%#x, source=%#x, target=%#x)" % (me.origin_hash, a.node_id,
                                                                                          b.node_id)
    # A cancelled wait ends only the waiting.
    waiting = asyncio.ensure_future(h.wait())
    await asyncio.sleep(0)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    assert await h.wait_with_timeout(60_000) is None
    assert await h.wait() is None
    assert h.phase() in ("complete", None) and ta.migration_phase(me.origin_hash) in ("complete", None)
    assert ra.daemon_count() == 0
    assert await tb.deliver(me.origin_hash, CausalEvent(1, 2, b"y")) == [b"y", b"2"]
    assert list(h.phases()) in ([], ["complete"])

    # Nothing expects the next one on A: the target refuses and the wait says so.
    other = Identity.generate()
    await tb.spawn("echo", other)
    h = await tb.start_migration_with(other.origin_hash, b.node_id, a.node_id, {"transport_identity": False})
    with pytest.raises(MigrationError) as e:
        await h.wait_with_timeout(30_000)
    assert str(e.value).startswith("daemon: migration: state-failed: ")
    with pytest.raises(MigrationError) as e:
        await h.cancel()
    assert str(e.value) == "daemon: migration: daemon-not-found: %#x" % other.origin_hash

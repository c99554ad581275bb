"""AsyncOrvMesh: accept and connect awaited together on one loop, connects
cancelled before a pairing, polling, shutdown as an awaitable, and the
refusal of a node already shut down."""

import asyncio
import contextlib
import threading
import time

import pytest

import mesh_peer
from orv import AsyncOrvMesh, OrvMesh
from udp_relay import UdpRelay

pytestmark = pytest.mark.asyncio

PSK = "cd" * 32


async def test_accept_and_connect_together_on_one_loop():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    aa, ab = AsyncOrvMesh(a), AsyncOrvMesh(b)
    assert aa.node_id == a.node_id and aa.entity_id == a.entity_id and aa.public_key == a.public_key
    assert repr(aa) == f"AsyncOrvMesh(addr={a.local_addr}, peers=0, nodes=0)"
    accepted, connected = await asyncio.wait_for(
        asyncio.gather(aa.accept(b.node_id), ab.connect(a.local_addr, a.public_key, a.node_id)), 30)
    assert accepted == b.local_addr
    assert connected is None
    assert aa.peer_count() == 1 and ab.peer_count() == 1
    assert aa.start() is None  # not an awaitable
    assert ab.start() is None
    # The new session's pingwaves make b known without a heartbeat.
    for _ in range(250):
        if aa.discovered_nodes() == 1:
            break
        await asyncio.sleep(0.02)
    assert aa.discovered_nodes() == 1
    assert await aa.shutdown() is None
    assert await aa.shutdown() is None  # again: nothing
    await ab.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        a.start()
    a.shutdown()
    b.shutdown()


class CountingRelay(UdpRelay):
    """Passes everything and counts the handshake datagrams of the client,
    so a test knows when a message 1 has reached the target's socket."""

    def __init__(self, target_port):
        super().__init__(target_port)
        self.handshakes = 0
        self.changed = threading.Condition()
        self.start()

    def from_client(self, data):
        super().from_client(data)
        if self.is_handshake(data):
            with self.changed:
                self.handshakes += 1
                self.changed.notify_all()

    def wait_beyond(self, count):
        with self.changed:
            return self.changed.wait_for(lambda: self.handshakes > count, 30)


async def test_connects_cancelled_after_their_message_1_leave_the_next_pairing_to_succeed():
    # The cancelled connects' messages wait unread in the acceptor's socket,
    # and each accept answers the oldest one first: the connect that runs
    # beside it must still pair the two, round after round on the same pair.
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    relay = CountingRelay(int(a.local_addr.rsplit(":", 1)[1]))
    try:
        aa, ab = AsyncOrvMesh(a), AsyncOrvMesh(b)
        loop = asyncio.get_running_loop()
        for rnd in range(1, 7):
            for _ in range(rnd):
                seen = relay.handshakes
                connect = asyncio.ensure_future(ab.connect(relay.addr, a.public_key, a.node_id))
                assert await loop.run_in_executor(None, relay.wait_beyond, seen)
                connect.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await connect
            accepted, connected = await asyncio.wait_for(
                asyncio.gather(aa.accept(b.node_id), ab.connect(relay.addr, a.public_key, a.node_id)), 60)
            assert accepted == relay.addr, rnd
            assert connected is None
            assert aa.peer_count() == 1 and ab.peer_count() == 1
    finally:
        relay.close()
        a.shutdown()
        b.shutdown()


@contextlib.asynccontextmanager
async def accepted_peer():
    """A two-shard mesh and a wire-level peer handshaken to it, accepted
    through the async face: (AsyncOrvMesh, peer, the mesh's address, the
    accepted address)."""
    mesh = OrvMesh("127.0.0.1:0", PSK, num_shards=2)
    peer = mesh_peer.Peer()
    try:
        am = AsyncOrvMesh(mesh)
        host, port = mesh.local_addr.rsplit(":", 1)
        accept = am.accept(peer.node_id)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, peer.handshake, (host, int(port)), mesh.node_id, mesh.public_key, PSK)
        accepted = await asyncio.wait_for(accept, 30)
        yield am, peer, (host, int(port)), accepted
    finally:
        peer.close()
        mesh.shutdown()


async def test_poll_through_the_async_face():
    async with accepted_peer() as (am, peer, addr, accepted):
        assert accepted == "127.0.0.1:%d" % peer.sock.getsockname()[1]
        am.start()
        for i in range(3):
            peer.sock.sendto(peer.packet(0, i, 0, [b"e%d" % i]), addr)
        got = []
        deadline = time.monotonic() + 10
        while len(got) < 3 and time.monotonic() < deadline:
            got += await am.poll(10)
            await asyncio.sleep(0.02)
        assert sorted(e.raw for e in got) == ["e0", "e1", "e2"]
        assert await am.poll(10) == []


async def test_a_poll_cancelled_after_its_sweep_leaves_the_events_to_the_next():
    async with accepted_peer() as (am, peer, addr, _):
        am.start()
        peer.sock.sendto(peer.packet(0, 0, 0, [b"e0", b"e1", b"e2"]), addr)
        peer.sock.sendto(peer.packet(0, 1, 0, [b"f0"]), addr)
        time.sleep(0.5)  # the events reach their queues
        swept = am.poll(10)
        # The loop is held up: the sweep ends and its outcome waits for the
        # loop, which sees the cancel first.
        time.sleep(0.5)
        swept.cancel()
        got = await am.poll(10)
        assert [e.raw for e in got if e.shard_id == 0] == ["e0", "e1", "e2"]
        assert [e.raw for e in got if e.shard_id == 1] == ["f0"]
        ids = [e.id for e in got if e.shard_id == 0]
        assert len(set(ids)) == 3 and ids == sorted(ids)
        assert await am.poll(10) == []


async def test_a_shut_down_mesh_has_no_async_twin():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^OrvMesh has been shut down$"):
        AsyncOrvMesh(mesh)
    with pytest.raises(TypeError):
        AsyncOrvMesh(object())


async def test_a_poll_whose_loop_closes_before_its_outcome_lands_gives_its_events_back():
    # The sweep ends and its outcome is queued for a loop that is closed
    # before it runs again: the events must go back to the node and the
    # poll's turn must be let go, or every later poll waits forever.
    async with accepted_peer() as (am, peer, addr, _):
        am.start()
        peer.sock.sendto(peer.packet(0, 0, 0, [b"e0", b"e1"]), addr)
        time.sleep(0.5)  # the events reach their queue

        def poll_on_a_loop_that_closes():
            loop = asyncio.new_event_loop()

            async def begin():
                return am.poll(10)

            loop.run_until_complete(begin())
            # The sweep ends and the drain of its outcome is scheduled on
            # the loop, which never runs it.
            deadline = time.monotonic() + 30
            while not loop._ready and time.monotonic() < deadline:
                time.sleep(0.01)
            assert loop._ready
            loop.close()

        await asyncio.to_thread(poll_on_a_loop_that_closes)
        # The events come back once the dropped outcome has let go of them
        # (or reach their queue only now, on a busy machine): later polls
        # must get them, and must not wait for ever.
        got = []
        deadline = time.monotonic() + 10
        while len(got) < 2 and time.monotonic() < deadline:
            got += await asyncio.wait_for(am.poll(10), 10)
            if len(got) < 2:
                await asyncio.sleep(0.02)
        assert [e.raw for e in got] == ["e0", "e1"]
        assert await am.poll(10) == []

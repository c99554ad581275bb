"""A subscriber whose publisher never answers: a UDP relay of this test
between them lets the handshake through, then drops everything the
publisher sends. The subscriber sends exactly three requests (0x0A00),
about 1.67 s apart, then gives up: -115 from a C subscriber (a child
process), ChannelError with the timeout text from a Python one. An awaited
subscribe cancelled after its first request sends no other."""

import asyncio
import struct
import threading
import time

import pytest

import c_mesh_node
from udp_relay import UdpRelay
from orv import AsyncOrvMesh, ChannelError, OrvMesh

PSK = "7c" * 32
MEMBERSHIP = 0x0A00


class MuteRelay(UdpRelay):
    """Forwards the subscriber's datagrams to the publisher and stamps each
    membership request; of the publisher's, only handshakes pass once
    `mute` is set."""

    def __init__(self, target_port):
        super().__init__(target_port)
        self.mute = False
        self.requests = []
        self.start()

    def back_to_client(self, data):
        return self.is_handshake(data) or not self.mute

    def from_client(self, data):
        # The subprotocol (u16 LE) is at byte 8.
        if not self.is_handshake(data) and len(data) >= 10 and struct.unpack_from("<H", data, 8)[0] == MEMBERSHIP:
            self.requests.append(time.monotonic())
        super().from_client(data)


def _port(mesh):
    return int(mesh.local_addr.rsplit(":", 1)[1])


def _assert_three_requests_apart(relay):
    assert len(relay.requests) == 3
    gaps = [b - a for a, b in zip(relay.requests, relay.requests[1:])]
    assert all(g >= 1.4 for g in gaps), gaps


@pytest.fixture
def publisher():
    pub = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    pub.register_channel("x")
    yield pub
    pub.shutdown()


def test_c_subscriber_times_out_with_115(publisher):
    relay = MuteRelay(_port(publisher))
    c = c_mesh_node.CNode(PSK, 200, 30000)
    try:
        t = threading.Thread(target=publisher.accept, args=(c.node_id,))
        t.start()
        time.sleep(0.05)
        assert c.ask(f"connect {relay.addr} {publisher.public_key} {publisher.node_id}") == "connected"
        t.join(30)
        publisher.start()
        assert c.ask("start") == "started 0"
        relay.mute = True
        assert c.ask(f"subscribe {publisher.node_id} x") == "subscribed -115"
        time.sleep(0.3)  # nothing more comes
        _assert_three_requests_apart(relay)
    finally:
        c.kill()
        relay.close()


def test_python_subscriber_times_out_with_the_text(publisher):
    relay = MuteRelay(_port(publisher))
    sub = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    try:
        t = threading.Thread(target=publisher.accept, args=(sub.node_id,))
        t.start()
        time.sleep(0.05)
        sub.connect(relay.addr, publisher.public_key, publisher.node_id)
        t.join(30)
        publisher.start()
        sub.start()
        relay.mute = True
        with pytest.raises(ChannelError) as raised:
            sub.subscribe_channel(publisher.node_id, "x")
        assert str(raised.value) == "channel: connection error: membership ack timeout (5s, 3 attempts) for channel x"
        time.sleep(0.3)
        _assert_three_requests_apart(relay)
    finally:
        sub.shutdown()
        relay.close()


def test_cancelled_awaited_subscribe_stops_its_requests(publisher):
    """Cancelling the awaited subscribe cancels the core exchange: after the
    first request no second one goes out (it would 1.67 s later)."""
    relay = MuteRelay(_port(publisher))
    sub = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    try:
        t = threading.Thread(target=publisher.accept, args=(sub.node_id,))
        t.start()
        time.sleep(0.05)
        sub.connect(relay.addr, publisher.public_key, publisher.node_id)
        t.join(30)
        publisher.start()
        sub.start()
        relay.mute = True

        async def cancel_after_first_request():
            task = asyncio.ensure_future(AsyncOrvMesh(sub).subscribe_channel(publisher.node_id, "x"))
            deadline = time.monotonic() + 30
            while not relay.requests and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            assert relay.requests
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(cancel_after_first_request())
        time.sleep(3)  # a second request would have gone out by now
        assert len(relay.requests) == 1
    finally:
        sub.shutdown()
        relay.close()

"""Streams from Python: handles, sends and their errors, statistics, inboxes
and the async twins between two OrvMesh nodes in this process; and between
processes, a C node (tests/c/mesh_peer_c11.c) sending through a UDP relay of
this test that loses, repeats and reorders packets, and a C sender whose
receiver is stopped with SIGSTOP."""

import asyncio
import json
import struct
import threading
import time

import pytest

import c_mesh_node
import processes
from udp_relay import LossyRelay
from orv import (AsyncOrvMesh, BackpressureError, NotConnectedError, OrvMesh, SessionSupersededError)

PSK = "c3" * 32
STATS_KEYS = ["tx_seq", "rx_seq", "inbound_pending", "last_activity_ns", "active", "backpressure_events",
              "tx_credit_remaining", "tx_window", "credit_grants_received", "credit_grants_sent", "inbound_dropped",
              "tx_given_up"]


def _connect(a, b):
    """a accepts b; b connects to `addr` (a's address unless given)."""
    t = threading.Thread(target=a.accept, args=(b.node_id,))
    t.start()
    time.sleep(0.05)
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(30)


@pytest.fixture
def pair():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    _connect(b, a)
    a.start()
    b.start()
    yield a, b
    a.shutdown()
    b.shutdown()


def test_open_errors_repr_and_stats(pair):
    a, b = pair
    with pytest.raises(RuntimeError) as e:
        a.open_stream(0xABC, 7)
    assert str(e.value) == "open_stream: connection error: open_stream: no session for peer 0xabc"
    with pytest.raises(ValueError) as e:
        a.open_stream(b.node_id, 7, reliability="Reliable")
    assert str(e.value) == 'unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"'
    with pytest.raises(OverflowError):
        a.open_stream(b.node_id, 7, fairness_weight=256)
    with pytest.raises(TypeError):
        a.open_stream(b.node_id, 7, window_bytes=None)
    assert a.stream_stats(b.node_id, 7) is None
    s = a.open_stream(b.node_id, 7, window_bytes=4096, fairness_weight=0)
    assert repr(s) == f"OrvStream(peer_node_id={b.node_id:#x}, stream_id=0x7)"
    assert (s.peer_node_id, s.stream_id) == (b.node_id, 7)
    a.open_stream(b.node_id, 7, window_bytes=1024)
    st = a.stream_stats(b.node_id, 7)
    assert [k for k in type(st).__dict__ if not k.startswith("_")] == STATS_KEYS
    assert st.tx_window == 4096 and st.active is True
    assert a.shard_for_stream(2**64 - 1) == (2**64 - 1) % a.num_shards()
    a.close_stream(b.node_id, 7)
    a.close_stream(b.node_id, 7)
    assert a.stream_stats(b.node_id, 7) is None
    with pytest.raises(NotConnectedError, match="^stream not connected$"):
        a.send_on_stream(s, [b"x"])


def test_stream_methods_convert_their_arguments_before_the_shutdown_check(pair):
    a, b = pair
    s = a.open_stream(b.node_id, 5)
    a.shutdown()
    refusals = [
        (lambda: a.open_stream("x", 5), TypeError),
        (lambda: a.open_stream(b.node_id, 5, window_bytes=None), TypeError),
        (lambda: a.open_stream(b.node_id, 5, fairness_weight=256), OverflowError),
        (lambda: a.close_stream(-1, 5), OverflowError),
        (lambda: a.stream_stats(b.node_id, "x"), TypeError),
        (lambda: a.shard_for_stream(-1), OverflowError),
        (lambda: a.send_on_stream(s, "x"), TypeError),
        # stream, then events, then max_retries
        (lambda: a.send_with_retry("not a stream", [b"x"], max_retries=-1), TypeError),
        (lambda: a.send_with_retry(s, "x", max_retries=-1), TypeError),
        (lambda: a.send_with_retry(s, [b"x"], max_retries=-1), OverflowError),
        (lambda: a.open_stream_inbox(-1), OverflowError),
    ]
    for call, error in refusals:
        with pytest.raises(error):
            call()
    # Valid arguments meet the shut-down node; the reliability word is read
    # after that check.
    for call in [lambda: a.open_stream(b.node_id, 5, reliability="Reliable"), lambda: a.close_stream(b.node_id, 5),
                 lambda: a.stream_stats(b.node_id, 5), lambda: a.send_with_retry(s, [b"x"], max_retries=1)]:
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


def test_sizes_and_inbox(pair):
    a, b = pair
    inbox = b.open_stream_inbox(0x7, capacity=2)
    with pytest.raises(RuntimeError, match=r"^open_stream_inbox: stream 0x7 already has a receiver$"):
        b.open_stream_inbox(7)
    s = a.open_stream(b.node_id, 7)
    with pytest.raises(ValueError) as e:
        a.send_on_stream(s, [b"a", bytes(8105)])
    assert str(e.value) == "stream event of 8105 bytes exceeds the 8104-byte per-event limit; nothing was sent"
    for i in range(5):
        a.send_on_stream(s, [bytes([i]) * 3])
    deadline = time.monotonic() + 10
    while inbox.dropped < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert inbox.dropped == 3
    got = [inbox.recv(timeout_ms=1000), inbox.recv(timeout_ms=0)]
    assert [d.payload for d in got] == [b"\0\0\0", b"\1\1\1"]
    assert got[0].peer_node_id == a.node_id and got[0].stream_id == 7
    assert repr(got[0]) == f"StreamData(peer_node_id={a.node_id:#x}, stream_id=0x7, payload=<3 bytes>)"
    assert inbox.recv(timeout_ms=0) is None
    a.send_on_stream(s, [bytes(8104)])
    assert len(inbox.recv(timeout_ms=5000).payload) == 8104
    assert inbox.close() is True
    assert inbox.close() is False


def test_capacity_zero_holds_one_and_a_closed_inbox_still_hands_out_what_it_queued(pair):
    a, b = pair
    inbox = b.open_stream_inbox(0x31, capacity=0)
    s = a.open_stream(b.node_id, 0x31, reliability="reliable")
    a.send_blocking(s, [b"x1", b"x2"])
    deadline = time.monotonic() + 10
    while inbox.dropped < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert inbox.dropped == 1
    inbox.close()
    # Closed: a receive answers None at once; the event queued before the
    # close is still there for try_recv, then nothing.
    assert inbox.recv(timeout_ms=60_000) is None
    assert inbox.try_recv().payload == b"x1"
    assert inbox.try_recv() is None


def test_inbox_capacity_is_a_bound_not_an_allocation(pair):
    """The largest capacity opens at once and holds what arrives: the queue
    grows with its items."""
    a, b = pair
    inbox = b.open_stream_inbox(0x17, capacity=2**64 - 1)
    with pytest.raises(OverflowError):
        b.open_stream_inbox(0x18, capacity=2**64)
    s = a.open_stream(b.node_id, 0x17)
    for i in range(3):
        a.send_on_stream(s, [bytes([i])])
    assert [inbox.recv(timeout_ms=5000).payload for _ in range(3)] == [b"\0", b"\1", b"\2"]
    assert inbox.dropped == 0
    inbox.close()


def test_recv_ends_soon_after_close_from_another_thread(pair):
    _, b = pair
    inbox = b.open_stream_inbox(9)
    out = {}

    def wait():
        out["got"] = inbox.recv()
        out["at"] = time.monotonic()

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.3)
    closed_at = time.monotonic()
    inbox.close()
    t.join(5)
    assert out["got"] is None
    assert out["at"] - closed_at < 0.2


@pytest.mark.parametrize("timeout_ms", [None, 60_000])
def test_recv_ends_once_the_node_that_fed_the_inbox_shuts_down(pair, timeout_ms):
    # An event queued before the shutdown is still handed out; after it the
    # wait ends at once, timed or not, instead of waiting for events that
    # can no longer arrive.
    a, b = pair
    inbox = b.open_stream_inbox(0x21)
    s = a.open_stream(b.node_id, 0x21)
    a.send_on_stream(s, [b"before"])
    assert inbox.recv(timeout_ms=5000).payload == b"before"
    a.send_on_stream(s, [b"queued"])
    out = {}

    def wait():
        out["first"] = inbox.recv(timeout_ms)
        out["second"] = inbox.recv(timeout_ms)
        out["at"] = time.monotonic()

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.3)
    stopped_at = time.monotonic()
    b.shutdown()
    t.join(10)
    assert not t.is_alive(), "recv went on waiting after the node was shut down"
    assert out["first"] is not None and out["first"].payload == b"queued"
    assert out["second"] is None
    assert out["at"] - stopped_at < 5  # the node's own shutdown, not the recv's timeout
    assert inbox.recv(timeout_ms) is None
    inbox.close()


def test_sends_release_the_interpreter_lock(pair):
    a, b = pair
    peer = b.node_id
    b.shutdown()  # nothing grants credit back
    s = a.open_stream(peer, 11, window_bytes=100)
    a.send_on_stream(s, [b"x" * 10])  # 98 of the 100 bytes
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    t = threading.Thread(target=tick, daemon=True)
    t.start()
    try:
        with pytest.raises(BackpressureError, match=r"^stream would block \(queue full\)$"):
            a.send_with_retry(s, [b"y" * 10], max_retries=4)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 10  # 5 + 10 + 20 + 40 + 80 ms of waiting


def test_async_twins_send_concurrently(pair):
    a, b = pair
    inbox = b.open_stream_inbox(21, capacity=1000)

    async def main():
        am = AsyncOrvMesh(a)
        s = am.open_stream(b.node_id, 21, reliability="reliable")
        assert repr(s) == f"AsyncOrvStream(peer_node_id={b.node_id:#x}, stream_id=0x15)"
        await asyncio.gather(*(s.send_with_retry([struct.pack("<I", i)]) for i in range(50)))
        with pytest.raises(ValueError):
            await s.send([bytes(8105)])
        assert am.stream_stats(b.node_id, 21).tx_seq == 50

    asyncio.run(main())
    got = sorted(struct.unpack("<I", inbox.recv(timeout_ms=5000).payload)[0] for _ in range(50))
    assert got == list(range(50))


def test_events_beyond_a_full_inbound_shard_are_counted_in_the_stream_stats(pair):
    """A reliable stream to a node that does not poll: every send succeeds,
    the shard keeps the oldest 65,536 events, and the receiver's statistics
    for the stream count the rest, so what was sent is what is polled plus
    what is counted dropped."""
    a, b = pair
    sent, batch = 80_000, 1000
    s = a.open_stream(b.node_id, 0x33, reliability="reliable")
    for i in range(0, sent, batch):
        a.send_blocking(s, [b"%05d" % k for k in range(i, i + batch)])

    def dropped():
        st = b.stream_stats(a.node_id, 0x33)
        return 0 if st is None else st.inbound_dropped

    deadline = time.monotonic() + 60
    while dropped() < sent - 65_536 and time.monotonic() < deadline:
        time.sleep(0.01)
    shard = b.shard_for_stream(0x33)
    polled = []
    while page := b.poll_shard(shard, 10_000):
        polled.extend(e.raw for e in page)
    assert polled == ["%05d" % k for k in range(65_536)]
    assert dropped() == sent - len(polled)
    assert a.stream_stats(b.node_id, 0x33).inbound_dropped == 0


def test_events_a_reliable_sender_gave_up_on_are_counted_in_its_stream_stats(pair):
    """Events that arrived count nothing; once the receiver is shut down the
    sends still succeed, and every event of the packets the sender gave up
    after their attempts is counted on its side of the stream. A packet
    delivered but not yet acknowledged when the receiver went is given up
    too, so the count lies between what was sent after the cut and all that
    was sent."""
    a, b = pair
    peer = b.node_id
    inbox = b.open_stream_inbox(0x34)
    s = a.open_stream(peer, 0x34, reliability="reliable")
    a.send_blocking(s, [b"%02d" % k for k in range(20)])
    assert [inbox.recv(timeout_ms=5000).payload for _ in range(20)] == [b"%02d" % k for k in range(20)]

    def stats():
        return a.stream_stats(peer, 0x34)

    deadline = time.monotonic() + 10
    while stats().tx_credit_remaining < stats().tx_window and time.monotonic() < deadline:
        time.sleep(0.01)
    assert stats().tx_given_up == 0
    inbox.close()
    b.shutdown()
    for i in range(3):
        a.send_blocking(s, [b"lost %d.%d" % (i, k) for k in range(10)])
    deadline = time.monotonic() + 20
    while stats().tx_given_up < 30 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    assert 30 <= stats().tx_given_up <= 50


# What the sender of `_sent_into_a_stopped_peer` holds unacknowledged: the
# ten sent into the stopped peer, and the first one when its acknowledgement
# did not leave before the peer stopped.
UNSETTLED = (10, 11)


def _sent_into_a_stopped_peer(stream_id, seed=None):
    """A started pair whose reliable stream delivered one event; then the
    receiver shuts down and ten more are sent. (sender, stream)."""
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK, identity_seed=seed)
    _connect(b, a)
    a.start()
    b.start()
    try:
        inbox = b.open_stream_inbox(stream_id)
        s = a.open_stream(b.node_id, stream_id, reliability="reliable")
        a.send_blocking(s, [b"before"])
        assert inbox.recv(timeout_ms=5000).payload == b"before"
        # Its acknowledgement is most often in too, and then only the ten
        # after it go unsettled; a receiver that shuts down with it still
        # unsent (seen under AddressSanitizer) leaves it unsettled as well.
        deadline = time.monotonic() + 10
        while a.stream_stats(b.node_id, stream_id).credit_grants_received == 0 and time.monotonic() < deadline:
            time.sleep(0.005)
        assert a.stream_stats(b.node_id, stream_id).credit_grants_received > 0
    finally:
        b.shutdown()
    a.send_blocking(s, [b"lost %d" % k for k in range(10)])
    return a, s


def test_events_left_unacknowledged_when_a_restarted_peer_reconnects_are_counted_given_up():
    """The receiver restarts under its identity and connects again: the new
    session's ends start afresh and cannot take what the old one left
    unacknowledged, so those events (and what the old stream had already
    given up) count on the stream opened again under the same id."""
    seed = bytes([0x5E]) * 32
    a, s = _sent_into_a_stopped_peer(0x35, seed)
    b = OrvMesh("127.0.0.1:0", PSK, identity_seed=seed)
    try:
        _connect(b, a)
        b.start()
        with pytest.raises(SessionSupersededError):
            a.send_blocking(s, [b"after"])
        a.open_stream(b.node_id, 0x35, reliability="reliable")
        assert a.stream_stats(b.node_id, 0x35).tx_given_up in UNSETTLED
    finally:
        a.shutdown()
        b.shutdown()


def test_events_left_unacknowledged_at_shutdown_are_counted_given_up():
    """The peer is gone and the node shuts down: nothing resends what its
    reliable stream sent, so those events count as given up, not as sent."""
    a, s = _sent_into_a_stopped_peer(0x36)
    try:
        peer = s.peer_node_id

        async def stop():
            await AsyncOrvMesh(a).shutdown()

        asyncio.run(stop())
        assert a.stream_stats(peer, 0x36).tx_given_up in UNSETTLED
    finally:
        a.shutdown()


def test_poll_shard_hands_each_event_once_oldest_first(pair):
    """Five events on one stream: polls of at most three take them from the
    stream's shard oldest first, each exactly once; a limit of 0, a shard
    that received nothing and a shard the node does not have give empty
    lists."""
    a, b = pair
    s = a.open_stream(b.node_id, 0x21, reliability="reliable")
    a.send_blocking(s, [b"e%d" % i for i in range(5)])
    shard = b.shard_for_stream(0x21)
    events = []
    deadline = time.monotonic() + 30
    while len(events) < 5 and time.monotonic() < deadline:
        assert b.poll_shard(shard, 0) == []
        page = b.poll_shard(shard, 3)
        assert len(page) <= 3
        events.extend(page)
        if not page:
            time.sleep(0.01)
    assert [e.raw for e in events] == ["e0", "e1", "e2", "e3", "e4"]
    assert {e.shard_id for e in events} == {shard}
    assert len({e.id for e in events}) == 5
    assert b.poll_shard(shard, 3) == []
    for other in range(b.num_shards()):
        if other != shard:
            assert b.poll_shard(other, 1000) == []
    assert b.poll_shard(b.num_shards(), 1000) == []


def test_reconnect_supersedes_old_handles():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    try:
        _connect(b, a)
        s = a.open_stream(b.node_id, 5)
        _connect(b, a)
        with pytest.raises(SessionSupersededError, match="^stream's session has been replaced by a successor$"):
            a.send_on_stream(s, [b"x"])
        a.open_stream(b.node_id, 5)
    finally:
        a.shutdown()
        b.shutdown()


# ---- across processes ----

def CNode():
    return c_mesh_node.CNode(PSK, 200, 30000)


@pytest.fixture
def c_node():
    node = CNode()
    yield node
    node.kill()


class CountingLossyRelay(LossyRelay):
    """The lossy relay, noting before its loss plan every datagram the
    sender offers: the sequence of each data packet of `stream` (header bytes
    32..47) and the stream resets (0x0B02)."""

    def __init__(self, target_port, stream):
        self.stream = stream
        self.copies = {}
        self.resets = []
        self.offered = 0
        self.lock = threading.Lock()
        super().__init__(target_port)

    def from_client(self, data):
        # Only the mesh's own packets (magic "RO"): a pingwave's bytes can
        # read as stream 81 once its counter reaches 81.
        if not self.is_handshake(data) and len(data) >= 48 and data[:2] == b"RO":
            sub = struct.unpack_from("<H", data, 8)[0]
            stream, seq = struct.unpack_from("<QQ", data, 32)
            with self.lock:
                if sub == 0 and stream == self.stream:
                    self.offered += 1
                    self.copies[seq] = self.copies.get(seq, 0) + 1
                elif sub == 0x0B02:
                    self.resets.append(time.monotonic())
        super().from_client(data)


def test_c_sender_reliable_through_lossy_relay_to_python_inbox(c_node):
    py = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    relay = CountingLossyRelay(int(py.local_addr.rsplit(":", 1)[1]), 81)
    try:
        t = threading.Thread(target=py.accept, args=(c_node.node_id,))
        t.start()
        time.sleep(0.05)
        assert c_node.ask(f"connect {relay.addr} {py.public_key} {py.node_id}") == "connected"
        t.join(30)
        py.start()
        assert c_node.ask("start") == "started 0"
        inbox = py.open_stream_inbox(0x51, capacity=200000)
        assert c_node.ask(f'open 0 {py.node_id} 81 {{"reliability":"reliable"}}') == "opened 0"
        total = 100000
        c_node.send(f"stream 0 {total} 99")
        for i in range(total):
            d = inbox.recv(timeout_ms=30000)
            assert d is not None, i
            assert struct.unpack_from("<I", d.payload)[0] == i
            assert d.peer_node_id == c_node.node_id
        assert c_node.answer() == "streamed 0"
        assert inbox.recv(timeout_ms=300) is None
        assert inbox.dropped == 0
        stats = json.loads(c_node.ask(f"stats {py.node_id} 81").split(" ", 1)[1])
        assert list(stats) == STATS_KEYS
        assert stats["tx_seq"] > 0 and stats["credit_grants_received"] > 0
        assert py.stream_stats(c_node.node_id, 81).credit_grants_sent > 0
        # Every sequence the statistics count left the sender; more datagrams
        # than sequences did: the retransmissions.
        with relay.lock:
            assert sorted(relay.copies) == list(range(stats["tx_seq"]))
            assert relay.offered > stats["tx_seq"]
            assert not relay.resets

        # Then everything is lost: one event more is sent, retransmitted seven
        # times (and its silent tail probed up to twice before the timer
        # fires), then given up with one reset.
        def sender_stats():
            return json.loads(c_node.ask(f"stats {py.node_id} 81").split(" ", 1)[1])

        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and sender_stats()["tx_credit_remaining"] != sender_stats()["tx_window"]:
            time.sleep(0.05)
        relay.drop_all = True
        last = sender_stats()["tx_seq"]
        assert c_node.ask("send 0 1 10") == "sent 0"
        deadline = time.monotonic() + 30
        while not relay.resets and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        with relay.lock:
            assert len(relay.resets) == 1
            assert relay.copies.get(last) in (8, 9, 10), relay.copies.get(last)
            assert max(relay.copies) == last
    finally:
        relay.close()
        py.shutdown()


def _pair_c(sender, receiver):
    receiver.send(f"accept {sender.node_id}")
    assert sender.ask(f"connect {receiver.addr} {receiver.public_key} {receiver.node_id}") == "connected"
    assert receiver.answer().startswith("accepted ")


def _events(node, shard):
    answer = node.ask(f"recv {shard} 100")
    assert answer.startswith("events "), answer
    return json.loads(answer[len("events "):])


def test_credit_with_a_stopped_receiver(c_node):
    receiver = CNode()
    try:
        _pair_c(c_node, receiver)
        # Reconnecting replaces the session: the older handle is superseded.
        assert c_node.ask(f"open 0 {receiver.node_id} 3 {{\"window_bytes\":1024}}") == "opened 0"
        _pair_c(c_node, receiver)
        assert c_node.ask("send 0 1 10") == "sent -117"
        assert c_node.ask("close 0") == "closed -117"
        # Open options and their refusals.
        for options, code in [('{"reliability":"Reliable"}', -114), ('{"fairness_weight":256}', -3),
                              ('{"window_bytes":1,"window_bytes":2}', -3), ('[null,null]', -3),
                              ('{"window_bytes":-1}', -3), ('[null,0,0]', 0), ('{"other":1}', 0)]:
            assert c_node.ask(f"open 3 {receiver.node_id} 4 {options}") == f"opened {code}", options
        assert c_node.ask(f"open 3 {receiver.node_id + 1} 4 -") == "opened -111"
        assert c_node.ask("start") == "started 0"
        assert receiver.ask("start") == "started 0"
        assert c_node.ask(f"open 0 {receiver.node_id} 3 {{\"window_bytes\":1024}}") == "opened 0"
        assert c_node.ask("send 0 1 8105") == "sent -118 8105 8104"
        processes.stop(receiver.proc)
        try:
            assert c_node.ask("send 0 1 900") == "sent 0"  # 988 of the 1024 bytes
            t0 = time.monotonic()
            assert c_node.ask("send 0 1 900") == "sent -112"
            assert time.monotonic() - t0 < 0.5
            t0 = time.monotonic()
            assert c_node.ask("send 0 1 900 3") == "sent -112"
            assert time.monotonic() - t0 >= 0.075  # 5 + 10 + 20 + 40 ms
            c_node.send("send 0 1 900 8")
            time.sleep(0.2)
        finally:
            processes.resume(receiver.proc)
        assert c_node.answer() == "sent 0"
        deadline = time.monotonic() + 10
        got = []
        while len(got) < 2 and time.monotonic() < deadline:
            got += _events(receiver, 3 % 2)
            time.sleep(0.05)
        assert len(got) == 2
        stats = json.loads(c_node.ask(f"stats {receiver.node_id} 3").split(" ", 1)[1])
        assert list(stats) == STATS_KEYS
        assert stats["backpressure_events"] >= 5
        assert json.loads(c_node.ask(f"stats {receiver.node_id} 99").split(" ", 1)[1]) is None
        # Closed and opened again: the older handle is another incarnation.
        assert c_node.ask(f"open 1 {receiver.node_id} 3 -") == "opened 0"
        assert c_node.ask("close 1") == "closed 0"
        assert c_node.ask(f"open 2 {receiver.node_id} 3 -") == "opened 0"
        assert c_node.ask("send 0 1 10") == "sent -113"
        assert c_node.ask("close 0") == "closed -113"
        assert c_node.ask("send 2 1 10") == "sent 0"
    finally:
        receiver.kill()

"""Two Orv buses joined by the encrypted point-to-point UDP transport on
loopback: everything the initiator ingests reaches the responder's polls
exactly once, and the transport keywords refuse what cannot start."""

import collections
import socket
import threading
import time

import pytest

import orv

EVENTS = 100_000
CHUNK = 2000
DEADLINE = 60.0


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_port_bound(port):
    """Whether 127.0.0.1:port is bound, read from the kernel's table so that
    asking does not take the port away."""
    want = f"0100007F:{port:04X} "
    with open("/proc/net/udp") as f:
        return any(want in line for line in f)


def keywords(role, port, kp, psk, **extra):
    common = dict(orv_psk=psk, orv_role=role, orv_heartbeat_interval_ms=100, orv_session_timeout_ms=5000)
    if role == "responder":
        common.update(num_shards=2, orv_bind_addr=f"127.0.0.1:{port}", orv_peer_addr="127.0.0.1:9",
                      orv_secret_key=kp.secret_key, orv_public_key=kp.public_key)
    else:
        common.update(num_shards=4, orv_bind_addr="127.0.0.1:0", orv_peer_addr=f"127.0.0.1:{port}",
                      orv_peer_public_key=kp.public_key)
    common.update(extra)
    return common


def connect():
    """Responder B is built on a thread (its construction returns once the
    handshake is done); initiator A dials it once B's port is bound."""
    kp = orv.generate_orv_keypair()
    psk = orv.generate_orv_keypair().secret_key  # 32 random bytes in hex
    port = free_udp_port()
    made, errors = [], []

    def build():
        try:
            made.append(orv.Orv(**keywords("responder", port, kp, psk)))
        except BaseException as e:  # noqa: BLE001  (reported below)
            errors.append(e)

    t = threading.Thread(target=build)
    t.start()
    end = time.monotonic() + DEADLINE
    while not udp_port_bound(port) and t.is_alive() and time.monotonic() < end:
        time.sleep(0.002)
    a = orv.Orv(**keywords("initiator", port, kp, psk))
    t.join(DEADLINE)
    assert not t.is_alive()
    assert errors == []
    return a, made[0]


def collect(b, want, limit):
    """Polls b through cursors, `limit` at a time, until `want` events came
    back or DEADLINE passed: the payloads counted, and the last cursor."""
    seen = collections.Counter()
    cursor = None
    end = time.monotonic() + DEADLINE
    while sum(seen.values()) < want and time.monotonic() < end:
        page = b.poll(limit, cursor=cursor)
        seen.update(e.raw for e in page.events)
        cursor = page.next_id or cursor
        if not page.events and not page.has_more:
            time.sleep(0.002)
    return seen, cursor


def test_hundred_thousand_events_reach_the_responder_exactly_once():
    a, b = connect()
    try:
        for base in range(0, EVENTS, CHUNK):
            assert a.ingest_raw_batch([str(i) for i in range(base, base + CHUNK)]) == CHUNK
            a.flush()
    finally:
        a.shutdown()

    try:
        # Pages smaller than a shard's read, so the merge cuts pages.
        seen, cursor = collect(b, EVENTS, 777)
        want = {str(i) for i in range(EVENTS)}
        assert set(seen) == want, f"{len(want - set(seen))} missing, {len(set(seen) - want)} foreign"
        assert [k for k, n in seen.items() if n != 1] == []
        # Nothing is offered again after the last cursor.
        again = b.poll(1000, cursor=cursor)
        assert len(again.events) == 0 and not again.has_more
    finally:
        b.shutdown()


def test_a_socket_that_cannot_be_bound_fails_construction():
    kp = orv.generate_orv_keypair()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        for role in ("initiator", "responder"):
            kw = keywords(role, 9, kp, "ab" * 32, orv_bind_addr=f"127.0.0.1:{port}")
            with pytest.raises(RuntimeError) as info:
                orv.Orv(**kw)
            assert str(info.value) == "connection error: socket creation failed: Address already in use", role


@pytest.mark.parametrize(
    "extra",
    [
        # Beyond the nanosecond range the interval saturates instead of
        # wrapping round to a small or negative one.
        dict(orv_heartbeat_interval_ms=2**63),
        dict(orv_heartbeat_interval_ms=2**64 - 1, orv_session_timeout_ms=2**64 - 1),
    ],
)
def test_millisecond_values_beyond_range_meet_the_adapter_rules(extra):
    kp = orv.generate_orv_keypair()
    for role in ("initiator", "responder"):
        kw = keywords(role, free_udp_port(), kp, "ab" * 32)
        kw.pop("orv_session_timeout_ms")
        kw.update(extra)
        with pytest.raises(RuntimeError) as info:
            orv.Orv(**kw)
        assert str(info.value) == "fatal error: invalid config: session_timeout must be > heartbeat_interval", role


def test_an_event_too_large_for_a_packet_is_dropped_and_fails_the_flush():
    # It is not sent: the sender counts it as dropped where stats() reads,
    # and the flush that waited for it fails instead of hiding it.
    a, b = connect()
    try:
        assert a.ingest_raw_batch([str(i) for i in range(10)]) == 10
        a.flush()
        a.ingest_raw("7" * 9000)
        # A flush answers for the events still in flight when it is called;
        # a batch that settled before (rarely, the worker is that quick) left
        # its loss to the statistics alone.
        try:
            a.flush()
            failed = None
        except RuntimeError as e:
            failed = str(e)
        s = a.stats()
        if failed is not None:
            assert failed.startswith(
                "flush: fatal error: undelivered events: 1 (too large for the adapter); still in flight: ")
        assert (s.events_ingested, s.events_dropped) == (11, 1)
        assert a.ingest_raw_batch([str(i) for i in range(10, 20)]) == 10
        a.flush()
    finally:
        a.shutdown()
    try:
        seen, _ = collect(b, 20, 100)
        assert seen == collections.Counter(str(i) for i in range(20))
    finally:
        b.shutdown()

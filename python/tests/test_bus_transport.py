"""The Orv bus over the encrypted point-to-point UDP transport: the settings
the adapter checks when it is built, and two buses in one process that
exchange events over loopback."""

import json
import socket
import threading
import time

import pytest

import orv

SMALL = 1 << 14
PSK = "5a" * 32
DEADLINE = 30.0


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def initiator(peer_port, public_key, **kw):
    return dict(num_shards=2, ring_buffer_capacity=SMALL, orv_bind_addr="127.0.0.1:0",
                orv_peer_addr=f"127.0.0.1:{peer_port}", orv_psk=PSK, orv_role="initiator",
                orv_peer_public_key=public_key, **kw)


def responder(port, keypair, **kw):
    return dict(num_shards=2, ring_buffer_capacity=SMALL, orv_bind_addr=f"127.0.0.1:{port}",
                orv_peer_addr="127.0.0.1:9", orv_psk=PSK, orv_role="responder",
                orv_secret_key=keypair.secret_key, orv_public_key=keypair.public_key, **kw)


@pytest.mark.parametrize(
    "kwargs, reason",
    [
        ({"orv_packet_pool_size": 0}, "packet_pool_size must be > 0"),
        ({"orv_packet_pool_size": 16385}, "packet_pool_size 16385 exceeds upper bound 16384"),
        ({"orv_heartbeat_interval_ms": 0}, "heartbeat_interval must be > 0"),
        ({"orv_heartbeat_interval_ms": 5}, "heartbeat_interval 5ms is below the 10ms minimum"),
        ({"orv_session_timeout_ms": 0}, "session_timeout must be > 0"),
        ({"orv_heartbeat_interval_ms": 1000, "orv_session_timeout_ms": 1000},
         "session_timeout must be > heartbeat_interval"),
        ({"orv_heartbeat_interval_ms": 1000, "orv_session_timeout_ms": 999},
         "session_timeout must be > heartbeat_interval"),
    ],
)
def test_settings_the_adapter_refuses(kwargs, reason):
    kp = orv.generate_orv_keypair()
    for role in (initiator(9, kp.public_key, **kwargs), responder(0, kp, **kwargs)):
        with pytest.raises(RuntimeError) as info:
            orv.Orv(**role)
        assert str(info.value) == "fatal error: invalid config: " + reason


def connected_pair(**kw):
    """A responder built on a thread (its construction waits for the
    handshake) and an initiator that dials it."""
    kp = orv.generate_orv_keypair()
    port = free_udp_port()
    made, errors = [], []

    def build():
        try:
            made.append(orv.Orv(**responder(port, kp, **kw)))
        except BaseException as e:  # noqa: BLE001  (reported below)
            errors.append(e)

    t = threading.Thread(target=build)
    t.start()
    # The responder binds first; the initiator's retries cover the gap.
    a = orv.Orv(**initiator(port, kp.public_key, **kw))
    t.join(DEADLINE)
    assert not t.is_alive()
    assert errors == []
    return a, made[0]


def poll_until(bus, count):
    events, cursor = [], None
    end = time.monotonic() + DEADLINE
    while len(events) < count:
        assert time.monotonic() < end, f"only {len(events)} of {count} events arrived"
        r = bus.poll(1000, cursor=cursor)
        events.extend(r.events)
        cursor = r.next_id or cursor
        if len(r) == 0:
            time.sleep(0.005)
    return events


@pytest.mark.parametrize("reliability", [None, "light", "full"])
def test_two_buses_exchange_events(reliability):
    kw = {"orv_reliability": reliability} if reliability else {}
    a, b = connected_pair(**kw)
    try:
        sent = [json.dumps({"from": "a", "i": i}) for i in range(300)]
        assert a.ingest_raw_batch(sent) == 300
        a.flush()
        got = poll_until(b, 300)
        assert sorted(e.raw for e in got) == sorted(sent)

        back = [json.dumps({"from": "b", "i": i}) for i in range(50)]
        for text in back:
            b.ingest_raw(text)
        b.flush()
        assert sorted(e.raw for e in poll_until(a, 50)) == sorted(back)
    finally:
        a.shutdown()
        b.shutdown()

"""Redex replication from Python: enabling it with an OrvMesh, replicated
opens, the runtime count and the metrics text, and two managers on two
meshes over loopback UDP replicating a channel."""

import time

import pytest

from orv import OrvMesh, Redex
from test_mesh import _pair

PSK = "0" * 64
NOT_WIRED = "open_file: channel error: RedexFileConfig::replication requires Redex::enable_replication(mesh)"

LAG_HEADER = ("# HELP duzarirad_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n"
              "# TYPE duzarirad_replication_lag_seconds gauge\n")
FAMILIES = [
    ("duzarirad_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE."),
    ("duzarirad_leader_changes_total", "Number of leader elections completed."),
    ("duzarirad_replication_under_capacity_total", "Times the channel hit UnderCapacity policy."),
    ("duzarirad_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap."),
    ("duzarirad_replication_election_thrash_total",
     "Elections triggered within 30 s of the previous one (saturation indicator)."),
    ("duzarirad_replication_witness_withdrawals_total",
     "Times a peer replica issued a witness Zivo::withdraw_chain for a deposed leader's tag."),
    ("duzarirad_replication_announce_divergence_total",
     "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values mean "
     "the mesh may still advertise this node as a chain holder."),
]


def headers_only():
    return LAG_HEADER + "".join(f"# HELP {n} {h}\n# TYPE {n} counter\n" for n, h in FAMILIES)


def eventually(cond, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def test_enable_open_count_and_text(mesh):
    redex = Redex()
    assert redex.replication_prometheus_text() == ""
    with pytest.raises(Exception) as e:
        redex.open_file("r", replication=True)
    assert str(e.value) == NOT_WIRED

    redex.enable_replication(mesh)
    assert redex.replication_prometheus_text() == headers_only()
    other = OrvMesh("127.0.0.1:0", PSK)
    redex.enable_replication(other)  # keeps the first mesh
    other.shutdown()

    kw = dict(replication=True, replication_placement="pinned", replication_pinned_nodes=[mesh.node_id],
              replication_heartbeat_ms=500)
    for i, name in enumerate(["b", "a/x", "a"]):
        redex.open_file(name, **kw)
        assert redex.replication_runtime_count() == i + 1
    redex.open_file("a", **kw)
    assert redex.replication_runtime_count() == 3
    text = redex.replication_prometheus_text()
    for name, _ in FAMILIES:
        assert f'{name}{{channel="a"}} ' in text
        rows = [line.split("{")[1].split("}")[0] for line in text.splitlines() if line.startswith(name + "{")]
        assert rows == ['channel="a"', 'channel="a/x"', 'channel="b"']


def test_status_gives_the_role(mesh):
    redex = Redex()
    assert redex.replication_status("r") is None
    mesh.start()
    redex.enable_replication(mesh)
    redex.open_file("plain")
    assert redex.replication_status("plain") is None
    redex.open_file("r", replication=True, replication_placement="pinned", replication_pinned_nodes=[mesh.node_id],
                    replication_heartbeat_ms=100)
    # Alone in its pinned list, the node hears no leader and elects itself.
    assert eventually(lambda: redex.replication_status("r") == ("leader", 0))


def test_shut_down_mesh_is_refused():
    m = OrvMesh("127.0.0.1:0", PSK)
    m.shutdown()
    with pytest.raises(RuntimeError) as e:
        Redex().enable_replication(m)
    assert str(e.value) == "MeshNode has been shut down"


def test_two_meshes_replicate_a_channel():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    try:
        _pair(a, b)
        a.start()
        b.start()
        ra, rb = Redex(), Redex()
        ra.enable_replication(a)
        rb.enable_replication(b)
        kw = dict(replication=True, replication_placement="pinned",
                  replication_pinned_nodes=[a.node_id, b.node_id], replication_heartbeat_ms=500)
        fa = ra.open_file("shared", **kw)
        fb = rb.open_file("shared", **kw)

        # Both stand at once with equal (empty) logs; the lower node id keeps
        # the lead and the other steps down to follow it.
        writer, reader = (fa, fb) if a.node_id < b.node_id else (fb, fa)
        wr, rr = (ra, rb) if writer is fa else (rb, ra)
        assert eventually(lambda: 'channel="shared",role="leader"' in wr.replication_prometheus_text()
                          and 'channel="shared",role="replica"' in rr.replication_prometheus_text())
        payloads = [bytes([i % 251]) * (i * 97 % 20000) for i in range(120)]
        for p in payloads:
            writer.append(p)
        assert eventually(lambda: len(reader) == len(payloads))
        assert [e.payload for e in reader.read_range(0, 1000)] == payloads
    finally:
        a.shutdown()
        b.shutdown()


def test_an_append_waiting_in_the_group_lets_other_threads_run(mesh):
    """A node pinned with a peer that never answers leads unconfirmed: its
    append waits for a confirmation that never comes, then is refused. The
    wait releases the interpreter lock, so another thread runs meanwhile."""
    import threading

    redex = Redex()
    redex.enable_replication(mesh)
    log = redex.open_file("waits", replication=True, replication_placement="pinned",
                          replication_pinned_nodes=[mesh.node_id, mesh.node_id + 1],
                          replication_heartbeat_ms=100)
    assert eventually(lambda: redex.replication_status("waits")[0] == "candidate")
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.2)  # how fast it counts with the lock free
        rate = ticks[0] / 0.2
        started, before = time.monotonic(), ticks[0]
        with pytest.raises(Exception) as e:
            log.append(b"x")
        waited = time.monotonic() - started
        during = ticks[0] - before
    finally:
        stop.set()
        counter.join()
    assert "not confirmed by a majority" in str(e.value)
    assert waited >= 0.3
    # Held, the lock would let it count for one switch interval at most.
    assert during > rate * waited * 0.2, (during, rate, waited)

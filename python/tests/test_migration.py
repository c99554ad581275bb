"""Live migration between nodes of this process, from Python: every
arrangement of orchestrator, source and target, the identity sealed or
registered on the target, options, phases, waits, cancels and the
migration error texts."""

import faulthandler
import threading
import time

import pytest

from orv import (CausalEvent, DaemonError, DaemonRuntime, Identity, MigrationError, MigrationHandle, OrvMesh)
from mesh_helpers import eventually, pair

PSK = "5e" * 32


class Tally:
    """Keeps every applied payload; its state is their concatenation."""

    def __init__(self):
        self.seen = []

    def process(self, event):
        self.seen.append(bytes(event.payload))
        return [b"%d" % len(self.seen)]

    def snapshot(self):
        return b"|".join(self.seen)

    def restore(self, state):
        self.seen = state.split(b"|") if state else []


@pytest.fixture
def trio():
    meshes = [OrvMesh("127.0.0.1:0", PSK) for _ in range(3)]
    a, b, c = meshes
    # A source seals a daemon's identity with the target's static key, which
    # only the side that dialled knows: A dials B and C, B dials C.
    pair(b, a)
    pair(c, a)
    pair(c, b)
    for m in meshes:
        m.start()
    rts = {}
    for name, m in zip("abc", meshes):
        rts[name] = DaemonRuntime(m, orchestrators=[x.node_id for x in meshes if x is not m])
        rts[name].register_factory("tally", Tally)
        rts[name].start()
    yield meshes, rts
    for r in rts.values():
        r.shutdown()
    for m in meshes:
        m.shutdown()


def host(rts, meshes, events=3):
    me = Identity.generate()
    h = rts["a"].spawn("tally", me)
    for i in range(events):
        rts["a"].deliver(h.origin_hash, CausalEvent(1, i + 1, b"e%d" % i))
    return me


@pytest.mark.parametrize("orchestrator", ["a", "b", "c"])
def test_a_daemon_moves_with_its_identity_and_state(trio, orchestrator):
    meshes, rts = trio
    a, b, c = meshes
    me = host(rts, meshes)
    rts["b"].expect_migration("tally", me.origin_hash, source_node=a.node_id,
                              orchestrator_node=c.node_id if orchestrator == "c" else None)
    h = rts[orchestrator].start_migration(me.origin_hash, a.node_id, b.node_id)
    assert isinstance(h, MigrationHandle)
    assert repr(h) == "MigrationHandle(origin_hash=%#x, source=%#x, target=%#x)" % (me.origin_hash, a.node_id,
                                                                                     b.node_id)
    assert (h.origin_hash, h.source_node, h.target_node) == (me.origin_hash, a.node_id, b.node_id)
    # The phases seen on the way, in order; the iterator ends once the
    # record is gone, and then phase() reads None. It looks every 50 ms, so
    # a migration that is over before its first look shows no phase at all.
    order = ("snapshot", "transfer", "restore", "replay", "cutover", "complete")
    phases = list(h.phases())
    assert all(p in order for p in phases), phases
    assert [order.index(p) for p in phases] == sorted({order.index(p) for p in phases}), phases
    assert h.phase() is None
    h.wait()
    h.wait()
    assert rts["a"].daemon_count() == 0 and rts["b"].daemon_count() == 1
    assert eventually(lambda: rts[orchestrator].migration_phase(me.origin_hash) is None, 5)
    assert rts["b"].deliver(me.origin_hash, CausalEvent(1, 9, b"next")) == [b"4"]
    assert rts["b"].snapshot(me.origin_hash) is not None
    with pytest.raises(DaemonError, match="daemon not found"):
        rts["a"].deliver(me.origin_hash, CausalEvent(1, 9, b"late"))


class SlowSnapshot(Tally):
    """Spends a tenth of a second of Python work taking its snapshot."""

    def snapshot(self):
        end = time.perf_counter() + 0.1
        while time.perf_counter() < end:
            pass
        return super().snapshot()


def test_reading_phases_while_a_snapshot_runs_its_python_does_not_deadlock(trio):
    # The orchestrator is the source, so starting the migration takes the
    # daemon's snapshot, Python code, while it holds the migration records;
    # other threads read the phase of this migration and of an earlier one.
    meshes, rts = trio
    a, b, _ = meshes
    rts["a"].register_factory("slow", SlowSnapshot)
    rts["b"].register_factory("slow", SlowSnapshot)
    earlier = host(rts, meshes)
    me = Identity.generate()
    rts["a"].spawn("slow", me)
    rts["b"].expect_migration("slow", me.origin_hash, source_node=a.node_id)
    # B expects no such daemon: this one fails, and its handle stays.
    refused = rts["a"].start_migration(earlier.origin_hash, a.node_id, b.node_id)
    stop = threading.Event()
    reads = [0]

    def read_phases():
        while not stop.is_set():
            rts["a"].migration_phase(me.origin_hash)
            refused.phase()
            reads[0] += 1

    handles = []
    readers = [threading.Thread(target=read_phases, daemon=True) for _ in range(2)]
    for r in readers:
        r.start()
    # A deadlock holds the interpreter lock: nothing in this process runs
    # again, so only a watchdog outside Python can end the test.
    faulthandler.dump_traceback_later(300, exit=True)
    try:
        handles.append(rts["a"].start_migration(me.origin_hash, a.node_id, b.node_id))
        handles[0].wait_with_timeout(20000)
    finally:
        faulthandler.cancel_dump_traceback_later()
        stop.set()
    for r in readers:
        r.join()
    assert reads[0] > 0
    assert rts["a"].daemon_count() == 1 and rts["b"].daemon_count() == 1


def test_an_unsealed_daemon_needs_its_identity_registered_on_the_target(trio):
    meshes, rts = trio
    a, b, _ = meshes
    me = host(rts, meshes)
    rts["b"].register_migration_target_identity("tally", me, source_node=a.node_id)
    h = rts["a"].start_migration_with(me.origin_hash, a.node_id, b.node_id, {"transport_identity": False, "x": 1})
    h.wait_with_timeout(60_000)
    assert rts["b"].deliver(me.origin_hash, CausalEvent(1, 9, b"next")) == [b"4"]

    # Without a registered identity the unsealed snapshot has no keypair.
    other = host(rts, meshes)
    rts["b"].expect_migration("tally", other.origin_hash, source_node=a.node_id)
    h = rts["a"].start_migration_with(other.origin_hash, a.node_id, b.node_id, {"transport_identity": False})
    with pytest.raises(MigrationError) as e:
        h.wait_with_timeout(60_000)
    assert str(e.value).startswith("daemon: migration: state-failed: identity envelope open failed: placeholder")
    assert rts["a"].daemon_count() == 1  # the source serves on


def test_a_source_nobody_named_must_send_its_snapshot_sealed(trio):
    meshes, rts = trio
    a, b, _ = meshes
    me = host(rts, meshes)
    rts["b"].expect_migration("tally", me.origin_hash)
    rts["a"].start_migration(me.origin_hash, a.node_id, b.node_id).wait_with_timeout(60_000)
    assert rts["b"].daemon_count() == 1

    other = host(rts, meshes)
    rts["b"].register_migration_target_identity("tally", other)
    h = rts["a"].start_migration_with(other.origin_hash, a.node_id, b.node_id, {"transport_identity": False})
    with pytest.raises(MigrationError, match="no source was named for this daemon"):
        h.wait_with_timeout(60_000)


def test_start_refusals_and_options(trio):
    meshes, rts = trio
    a, b, _ = meshes
    me = host(rts, meshes)
    ghost = 0xDEAD
    with pytest.raises(MigrationError) as e:
        rts["a"].start_migration(me.origin_hash, a.node_id, ghost)
    assert str(e.value) == "daemon: migration: target-unavailable: 0xdead"
    assert rts["a"].migration_phase(me.origin_hash) is None
    for opts, text in (
        ({"transport_identity": 1, "retry_not_ready_ms": -5}, "daemon: transport_identity must be bool: "),
        ({"retry_not_ready_ms": -5}, "daemon: retry_not_ready_ms must be non-negative int: OverflowError: "),
        ({"retry_not_ready_ms": 1.5}, "daemon: retry_not_ready_ms must be non-negative int: TypeError: "),
    ):
        with pytest.raises(DaemonError) as e:
            rts["a"].start_migration_with(me.origin_hash, a.node_id, b.node_id, opts)
        assert type(e.value) is DaemonError and str(e.value).startswith(text), str(e.value)
    with pytest.raises(TypeError) as e:
        rts["a"].start_migration_with(me.origin_hash, a.node_id, b.node_id, [])
    assert "while processing 'opts'" in e.value.__notes__
    for bad, exc in ((2**64, OverflowError), (-1, OverflowError), (1.0, TypeError)):
        with pytest.raises(exc):
            rts["a"].start_migration(bad, a.node_id, b.node_id)
    assert rts["a"].migration_phase(2**64 - 1) is None

    idle = DaemonRuntime(OrvMesh("127.0.0.1:0", PSK))
    assert idle.migration_phase(42) is None
    with pytest.raises(DaemonError) as e:
        idle.start_migration(42, 1, 2)
    assert str(e.value) == "daemon: daemon runtime is not ready — call DaemonRuntime::start() first"
    idle.register_factory("tally", Tally)
    idle.expect_migration("tally", 42)
    with pytest.raises(DaemonError) as e:
        idle.expect_migration("tally", 42)
    assert str(e.value) == "daemon: daemon process failed: factory for origin_hash 0x2a already registered"
    with pytest.raises(DaemonError) as e:
        idle.expect_migration("nosuch", 43)
    assert str(e.value) == "daemon: no factory registered for kind 'nosuch'"
    idle.shutdown()
    with pytest.raises(DaemonError) as e:
        idle.start_migration(42, 1, 2)
    assert str(e.value) == "daemon: daemon runtime has been shut down"
    with pytest.raises(DaemonError) as e:
        idle.expect_migration("tally", 44)
    assert str(e.value) == "daemon: daemon runtime has been shut down"


def test_a_target_not_ready_ends_the_wait_and_every_wait_learns_it(trio, testext):
    meshes, rts = trio
    a, b, _ = meshes
    me = host(rts, meshes)
    rts["b"].expect_migration("tally", me.origin_hash, source_node=a.node_id)
    testext.daemon_runtime_force_not_ready(rts["b"], True)
    h = rts["a"].start_migration_with(me.origin_hash, a.node_id, b.node_id, {"retry_not_ready_ms": 0})
    for _ in range(2):
        with pytest.raises(MigrationError) as e:
            h.wait()
        assert str(e.value) == "daemon: migration: not-ready"
    assert rts["a"].daemon_count() == 1

    # With a retry window the start is made again until the window closes.
    h = rts["a"].start_migration_with(me.origin_hash, a.node_id, b.node_id, {"retry_not_ready_ms": 700})
    with pytest.raises(MigrationError) as e:
        h.wait()
    assert str(e.value) in ("daemon: migration: not-ready-timeout: 2", "daemon: migration: not-ready-timeout: 3")

    # The target becomes ready while the source retries: it takes the daemon.
    h = rts["a"].start_migration(me.origin_hash, a.node_id, b.node_id)
    threading.Timer(0.3, lambda: testext.daemon_runtime_force_not_ready(rts["b"], False)).start()
    h.wait_with_timeout(60_000)
    assert rts["b"].daemon_count() == 1


def test_cancel_timeout_and_their_texts(trio):
    meshes, rts = trio
    a, b, c = meshes
    me = host(rts, meshes)
    # C orchestrates a move to B, which expects nothing: the snapshot is
    # refused there, and the record is gone before long.
    h = rts["c"].start_migration(me.origin_hash, a.node_id, b.node_id)
    with pytest.raises(MigrationError) as e:
        h.wait_with_timeout(30_000)
    assert str(e.value).startswith("daemon: migration: state-failed: ")
    with pytest.raises(MigrationError) as e:
        h.cancel()
    assert str(e.value) == "daemon: migration: daemon-not-found: %#x" % me.origin_hash
    assert list(h.phases()) == []
    assert rts["a"].daemon_count() == 1

    # A wait bounded at zero ends a migration still under way: the daemon's
    # snapshot is held, so the move cannot have finished before the wait.
    release = threading.Event()

    class Held(Tally):
        def snapshot(self):
            release.wait(30)
            return super().snapshot()

    for name in "ab":
        rts[name].register_factory("held", Held)
    held = Identity.generate()
    rts["a"].spawn("held", held)
    rts["b"].expect_migration("held", held.origin_hash, source_node=a.node_id, orchestrator_node=c.node_id)
    try:
        h = rts["c"].start_migration(held.origin_hash, a.node_id, b.node_id)
        with pytest.raises(MigrationError) as e:
            h.wait_with_timeout(0)
        assert str(e.value).startswith("daemon: migration: state-failed: migration timed out in phase Some(")
        assert h.phase() is None
        with pytest.raises(MigrationError):
            h.wait()  # the same end, again
        for bad, exc in ((-1, OverflowError), (1.5, TypeError)):
            with pytest.raises(exc):
                h.wait_with_timeout(bad)
    finally:
        release.set()


def test_cancel_before_cutover_aborts_and_past_it_does_nothing(trio):
    meshes, rts = trio
    a, b, c = meshes
    me = host(rts, meshes)
    rts["b"].expect_migration("tally", me.origin_hash, source_node=a.node_id)
    h = rts["a"].start_migration(me.origin_hash, a.node_id, b.node_id)
    h.wait_with_timeout(60_000)
    assert eventually(lambda: h.phase() is None, 5)
    with pytest.raises(MigrationError, match="daemon-not-found"):
        h.cancel()

    # Moved back (B did not dial A: unsealed) while its record still reads
    # complete: cancel changes nothing.
    rts["a"].register_migration_target_identity("tally", me, source_node=b.node_id)
    back = rts["b"].start_migration_with(me.origin_hash, b.node_id, a.node_id, {"transport_identity": False})
    back.wait_with_timeout(60_000)
    if back.phase() == "complete":
        assert back.cancel() is None
    assert rts["a"].daemon_count() == 1 and rts["b"].daemon_count() == 0


def in_flight(meshes, rts, events):
    """A move of a fresh daemon from A to B that C orchestrates and that
    stays in flight until something ends it: B takes the snapshot from A
    only, so the one C relays never lands. Its origin and handle."""
    a, b, _ = meshes
    me = Identity.generate()
    o = me.origin_hash
    rts["a"].spawn("tally", me)
    for i in range(events):
        rts["a"].deliver(o, CausalEvent(1, i + 1, b"e%d" % i))
    rts["b"].expect_migration("tally", o, source_node=a.node_id)
    return o, rts["c"].start_migration(o, a.node_id, b.node_id)


def ended_with(rts, o, h, reason):
    """The move failed with `reason`, every wait learns it, and C holds no
    record of it any more."""
    for wait in (lambda: h.wait_with_timeout(10_000), h.wait):
        with pytest.raises(MigrationError) as e:
            wait()
        assert str(e.value) == "daemon: migration: state-failed: " + reason
    assert rts["c"].migration_phase(o) is None


def test_shutting_the_orchestrator_down_ends_its_migrations_and_frees_the_source(trio):
    meshes, rts = trio
    a, b, _ = meshes
    o, h = in_flight(meshes, rts, 3)
    assert rts["c"].migration_phase(o) in ("snapshot", "transfer")
    rts["c"].shutdown()
    ended_with(rts, o, h, "daemon runtime has been shut down")

    # The source hears of it (the notice crosses the mesh): it serves on and
    # can move the daemon later.
    assert rts["a"].deliver(o, CausalEvent(1, 4, b"e3")) == [b"4"]
    moves = []

    def move():
        try:
            moves.append(rts["a"].start_migration(o, a.node_id, b.node_id))
        except MigrationError as e:
            if "already-migrating" not in str(e):
                raise
        return bool(moves)

    assert eventually(move, 30)
    moves[0].wait_with_timeout(60_000)
    assert rts["a"].daemon_count() == 0
    assert rts["b"].deliver(o, CausalEvent(1, 5, b"e4")) == [b"5"]


def test_shutting_the_orchestrators_node_down_ends_its_wait(trio):
    meshes, rts = trio
    # With the node gone nothing from the mesh can end the move.
    o, h = in_flight(meshes, rts, 0)
    meshes[2].shutdown()
    ended_with(rts, o, h, "MeshNode has been shut down")


def test_shutting_the_source_down_ends_the_migration_at_its_orchestrator(trio):
    meshes, rts = trio
    # A has taken the snapshot and waits for the cutover.
    o, h = in_flight(meshes, rts, 1)
    assert eventually(lambda: rts["c"].migration_phase(o) == "transfer")
    rts["a"].shutdown()
    with pytest.raises(MigrationError) as e:
        h.wait_with_timeout(10_000)
    assert str(e.value) == "daemon: migration: state-failed: daemon runtime has been shut down"
    assert rts["c"].migration_phase(o) is None

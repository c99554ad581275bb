"""Live migrations between nodes of this process whose orchestrating
runtime goes away while they are in flight."""

import pytest

from orv import CausalEvent, DaemonRuntime, Identity, MigrationError, OrvMesh
from mesh_helpers import eventually, pair

PSK = "5f" * 32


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


def test_shutting_the_orchestrator_down_ends_its_migrations_and_frees_the_source(trio):
    meshes, rts = trio
    a, b, c = meshes
    me = Identity.generate()
    o = me.origin_hash
    rts["a"].spawn("tally", me)
    for i in range(3):
        rts["a"].deliver(o, CausalEvent(1, i + 1, b"e%d" % i))
    # B takes the snapshot from A only, so the one C relays never lands and
    # the migration stays in flight until something ends it.
    rts["b"].expect_migration("tally", o, source_node=a.node_id)
    h = rts["c"].start_migration(o, a.node_id, b.node_id)
    assert rts["c"].migration_phase(o) in ("snapshot", "transfer")
    rts["c"].shutdown()
    with pytest.raises(MigrationError) as e:
        h.wait_with_timeout(10_000)
    assert str(e.value) == "daemon: migration: state-failed: daemon runtime has been shut down"
    with pytest.raises(MigrationError, match="daemon runtime has been shut down"):
        h.wait()
    assert rts["c"].migration_phase(o) is None

    # The source heard of it: it serves on and can move the daemon later.
    assert rts["a"].deliver(o, CausalEvent(1, 4, b"e3")) == [b"4"]
    rts["a"].start_migration(o, a.node_id, b.node_id).wait_with_timeout(60_000)
    assert rts["a"].daemon_count() == 0
    assert rts["b"].deliver(o, CausalEvent(1, 5, b"e4")) == [b"5"]


def test_shutting_the_source_down_ends_the_migration_at_its_orchestrator(trio):
    meshes, rts = trio
    a, b, c = meshes
    me = Identity.generate()
    o = me.origin_hash
    rts["a"].spawn("tally", me)
    rts["a"].deliver(o, CausalEvent(1, 1, b"e0"))
    # In flight as above; A has taken the snapshot and waits for the cutover.
    rts["b"].expect_migration("tally", o, source_node=a.node_id)
    h = rts["c"].start_migration(o, a.node_id, b.node_id)
    assert eventually(lambda: rts["c"].migration_phase(o) == "transfer")
    rts["a"].shutdown()
    with pytest.raises(MigrationError) as e:
        h.wait_with_timeout(10_000)
    assert str(e.value) == "daemon: migration: state-failed: daemon runtime has been shut down"
    assert rts["c"].migration_phase(o) is None

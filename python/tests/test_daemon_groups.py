"""Replica, standby and fork groups from Python on one runtime, placed over
this node and synthetic peers of its capability index: spawns and their
refusals, routing, scaling, failover and recovery, standby syncs and
promotions, fork lineage, and the shared dict forms and texts."""

import subprocess
import threading

import pytest

from orv import CausalEvent, DaemonError, DaemonRuntime, ForkGroup, GroupError, OrvMesh, ReplicaGroup, StandbyGroup

PSK = "6a" * 32
SEED = bytes(range(32))
PEERS = (3, 7, 9)


class Sum:
    builds = 0

    def __init__(self):
        Sum.builds += 1
        self.total = 0

    def process(self, event):
        self.total += event.payload[0]
        return [self.total.to_bytes(8, "little")]

    def snapshot(self):
        return self.total.to_bytes(8, "little")

    def restore(self, state):
        self.total = int.from_bytes(state, "little")


class Stateless:
    def process(self, event):
        return []


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    for p in PEERS:
        m._test_inject_synthetic_peer(p)
    yield m
    m.shutdown()


@pytest.fixture
def rt(mesh):
    r = DaemonRuntime(mesh)
    r.register_factory("sum", Sum)
    r.register_factory("stateless", Stateless)
    r.start()
    yield r
    r.shutdown()


def xxh3_low32(data):
    """From xxhsum, an independent implementation."""
    out = subprocess.run(["xxhsum", "-H3"], input=data, capture_output=True, check=True).stdout.decode()
    return int(out.rsplit("=", 1)[1].strip(), 16) & 0xFFFFFFFF


def ev(b):
    return CausalEvent(0x77, 1, bytes([b]))


def text(excinfo):
    return str(excinfo.value)


def state_of(rt, origin):
    return int.from_bytes(rt.deliver(origin, CausalEvent(0, 0, b"\x00"))[0], "little")


def test_replicas_spread_route_and_keep_their_identities(rt, mesh):
    before = Sum.builds
    g = ReplicaGroup.spawn(rt, "sum", 3, SEED, "round-robin")
    assert Sum.builds - before == 4  # the probe and one per replica
    members = g.replicas
    assert [m["index"] for m in members] == [0, 1, 2]
    assert [m["node_id"] for m in members] == [mesh.node_id, 3, 7]
    assert all(len(m["entity_id"]) == 32 and m["healthy"] for m in members)
    assert list(members[0]) == ["index", "origin_hash", "node_id", "entity_id", "healthy"]
    assert g.group_id == xxh3_low32(SEED)
    assert g.replica_count == 3 and g.healthy_count == 3 and g.health == {"status": "healthy"}
    assert repr(g) == "ReplicaGroup(group_id=%#x, replicas=3, healthy=3)" % g.group_id
    assert rt.daemon_count() == 3

    # 20,000 picks never run out of members; each one is delivered to.
    origins = {m["origin_hash"] for m in members}
    chosen = set()
    for i in range(20_000):
        o = g.route_event({"routing_key": str(i % 50)} if i % 2 else None)
        chosen.add(o)
    assert chosen == origins
    target = g.route_event({})
    assert rt.deliver(target, ev(5)) and state_of(rt, target) == 5

    # Node 7 fails: only it is excluded, so its replica comes back on this
    # node, under the same origin, fresh.
    assert g.on_node_failure(0x1234) == b""
    assert g.on_node_failure(7) == b"\x02"
    after = g.replicas
    assert after[2]["node_id"] == mesh.node_id and after[2]["origin_hash"] == members[2]["origin_hash"]
    assert after[2]["healthy"] and state_of(rt, after[2]["origin_hash"]) == 0

    # A second group with the same seed collides at its first replica.
    with pytest.raises(GroupError) as e:
        ReplicaGroup.spawn(rt, "sum", 1, SEED, "random")
    assert text(e) == "daemon: group: registry-failed: daemon process failed: daemon %#x already registered" % (
        members[0]["origin_hash"])
    assert rt.daemon_count() == 3


def test_a_spawn_or_growth_that_fails_keeps_what_it_registered(rt):
    # Four nodes: the fifth replica has nowhere to go. The call returns no
    # group, and the four replicas registered before the failure stay.
    with pytest.raises(GroupError) as e:
        ReplicaGroup.spawn(rt, "sum", 5, SEED, "least-load")
    assert text(e) == "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint"
    assert rt.daemon_count() == 4
    with pytest.raises(GroupError) as e:
        ReplicaGroup.spawn(rt, "sum", 2, SEED, "least-load")
    assert text(e).startswith("daemon: group: registry-failed: daemon process failed: daemon 0x")
    assert rt.daemon_count() == 4
    g = ReplicaGroup.spawn(rt, "sum", 2, bytes([9]) * 32, "least-connections")
    assert rt.daemon_count() == 6
    # A growth that fails keeps the members it added before the failure.
    with pytest.raises(GroupError):
        g.scale_to(5)
    assert g.replica_count == 4 and rt.daemon_count() == 8
    g.scale_to(4)
    assert g.replica_count == 4
    last = g.replicas[3]["origin_hash"]
    g.scale_to(2)
    assert g.replica_count == 2
    with pytest.raises(DaemonError, match="daemon not found"):
        rt.deliver(last, ev(1))
    g.scale_to(2)
    with pytest.raises(GroupError) as e:
        g.scale_to(0)
    assert text(e) == "daemon: group: invalid-config: replica_count must be > 0"


@pytest.mark.parametrize("spawn", [
    lambda rt: StandbyGroup.spawn(rt, "sum", 5, bytes([4]) * 32),
    lambda rt: ForkGroup.fork(rt, "sum", 0x77, 3, 5, "random"),
])
def test_standby_and_fork_groups_that_fail_to_spawn_keep_what_they_registered(rt, spawn):
    with pytest.raises(GroupError) as e:
        spawn(rt)
    assert text(e) == "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint"
    assert rt.daemon_count() == 4


def test_recovery_only_touches_failed_members_still_registered(rt, mesh):
    g = ReplicaGroup.spawn(rt, "sum", 4, SEED, "round-robin")
    assert [m["node_id"] for m in g.replicas] == [mesh.node_id, 3, 7, 9]
    assert g.on_node_failure(9) == b"\x03"
    g.on_node_recovery(9)  # nothing is left there
    assert g.healthy_count == 4 and g.replicas[3]["node_id"] == mesh.node_id


def test_the_group_methods_carry_the_docstrings_their_interface_gives_them():
    for cls in (ReplicaGroup, ForkGroup, StandbyGroup):
        assert cls.on_node_recovery.__text_signature__ == "($self, recovered_node_id)"
        assert not cls.on_node_recovery.__doc__
    for method in (ForkGroup.route_event, ForkGroup.on_node_failure, ForkGroup.verify_lineage,
                   StandbyGroup.on_node_failure, StandbyGroup.synced_through):
        assert method.__text_signature__ and not method.__doc__
    assert ForkGroup.__doc__ is None and StandbyGroup.__doc__ is None
    assert ForkGroup.fork.__doc__ == "Fork N new daemons from `parent_origin` at `fork_seq`."
    assert ReplicaGroup.route_event.__doc__.startswith("Route to the best-available replica.")


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda rt: ReplicaGroup.spawn(rt, "sum", 1, SEED[:31], "round-robin"), DaemonError,
         "daemon: group: invalid-config: group_seed must be 32 bytes, got 31"),
        (lambda rt: ReplicaGroup.spawn(rt, "sum", 1, SEED + b"x", "nope"), DaemonError,
         "daemon: group: invalid-config: group_seed must be 32 bytes, got 33"),
        (lambda rt: ReplicaGroup.spawn(rt, "sum", 1, SEED, "Round-Robin"), DaemonError,
         "daemon: group: invalid-config: unknown lb strategy 'Round-Robin'"),
        (lambda rt: ReplicaGroup.spawn(rt, "sum", 1, SEED, ""), DaemonError,
         "daemon: group: invalid-config: unknown lb strategy ''"),
        (lambda rt: ReplicaGroup.spawn(rt, "nosuch", 1, SEED, "random"), GroupError,
         "daemon: group: factory-not-found: nosuch"),
        (lambda rt: ReplicaGroup.spawn(rt, "sum", 0, SEED, "random"), GroupError,
         "daemon: group: invalid-config: replica_count must be > 0"),
        (lambda rt: StandbyGroup.spawn(rt, "sum", 2, SEED[:31]), DaemonError,
         "daemon: group: invalid-config: group_seed must be 32 bytes, got 31"),
        (lambda rt: StandbyGroup.spawn(rt, "sum", 1, SEED), GroupError,
         "daemon: group: invalid-config: standby group requires at least 2 members"),
        (lambda rt: ForkGroup.fork(rt, "sum", 1, 1, 0, "random"), GroupError,
         "daemon: group: invalid-config: fork_count must be > 0"),
        (lambda rt: ForkGroup.fork(rt, "nosuch", 1, 1, 0, "random"), GroupError,
         "daemon: group: factory-not-found: nosuch"),
    ],
)
def test_spawn_refusals(rt, call, exc, message):
    with pytest.raises(exc) as e:
        call(rt)
    assert type(e.value) is exc and text(e) == message


def test_argument_and_dict_refusals(rt, mesh):
    for args, exc in (
        ((rt, "sum", 256, SEED, "random"), OverflowError),
        ((rt, "sum", 1, bytearray(SEED), "random"), TypeError),
        ((mesh, "sum", 1, SEED, "random"), TypeError),
        ((rt, "sum", 1, SEED, "random", {"max_log_entries": 2**32}), OverflowError),
        ((rt, "sum", 1, SEED, "random", {"auto_snapshot_interval": None}), TypeError),
        ((rt, "sum", 1, SEED, "random", []), TypeError),
        ((rt, "sum", 1, SEED[:31], 5), TypeError),  # every argument is read before the seed's length is checked
        ((rt, "sum", 1, SEED[:31], "random", []), TypeError),
    ):
        with pytest.raises(exc):
            ReplicaGroup.spawn(*args)
    with pytest.raises(TypeError):
        StandbyGroup.spawn(rt, "sum", 2, SEED[:31], [])
    g = ReplicaGroup.spawn(rt, "sum", 1, SEED, "consistent-hash",
                           {"auto_snapshot_interval": True, "max_log_entries": 4294967295, "x": 1})
    with pytest.raises(TypeError):
        g.route_event({"routing_key": b"k"})
    with pytest.raises(TypeError):
        g.route_event([])
    assert g.route_event({"session_id": "s", "other": 1}) == g.replicas[0]["origin_hash"]
    for cls in (ReplicaGroup, StandbyGroup, ForkGroup):
        with pytest.raises(TypeError):
            cls()


def test_spawn_needs_a_ready_runtime():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    r = DaemonRuntime(mesh)
    r.register_factory("sum", Sum)
    for call in (lambda: ReplicaGroup.spawn(r, "sum", 1, SEED, "random"), lambda: StandbyGroup.spawn(r, "sum", 2, SEED),
                 lambda: ForkGroup.fork(r, "sum", 1, 1, 1, "random")):
        with pytest.raises(GroupError) as e:
            call()
        assert text(e) == "daemon: group: not-ready"
    r.start()
    r.shutdown()
    with pytest.raises(GroupError) as e:
        ReplicaGroup.spawn(r, "sum", 1, SEED, "random")
    assert text(e) == "daemon: group: not-ready"
    mesh.shutdown()


def test_standbys_sync_buffer_and_take_over(rt):
    g = StandbyGroup.spawn(rt, "sum", 2, SEED)
    assert (g.member_count, g.standby_count, g.active_index, g.buffered_event_count) == (2, 1, 0, 0)
    assert (g.member_role(0), g.member_role(1), g.member_role(2)) == ("active", "standby", None)
    assert (g.synced_through(0), g.synced_through(1), g.synced_through(2)) == (0, 0, None)
    assert g.health == {"status": "healthy"} and g.active_healthy
    assert repr(g) == "StandbyGroup(group_id=%#x, active_index=0, members=2, buffered=0)" % g.group_id
    active, standby = g.active_origin, g.members[1]["origin_hash"]
    assert g.sync_standbys() == 0
    for b in (3, 4):
        rt.deliver(active, ev(b))
    rt.deliver(standby, ev(100))  # a delivery to a standby is not buffered
    assert g.buffered_event_count == 2
    assert g.sync_standbys() == 2
    assert (g.synced_through(0), g.synced_through(1), g.buffered_event_count) == (2, 2, 0)
    rt.deliver(active, ev(10))
    assert g.promote() == standby
    assert state_of(rt, standby) == 17  # 3 + 4 restored, 10 replayed
    assert (g.active_index, g.member_role(0)) == (1, "standby")
    assert g.health == {"status": "degraded", "healthy": 1, "total": 2}
    with pytest.raises(GroupError) as e:
        g.promote()
    assert text(e) == "daemon: group: no-healthy-member"

    # The old active member's node recovers; the new one's node fails.
    node0, node1 = (m["node_id"] for m in g.members)
    g.on_node_recovery(node0)
    assert g.on_node_failure(0x999) is None
    assert g.on_node_failure(node1) == active
    assert g.active_index == 0 and g.members[1]["origin_hash"] == standby and g.synced_through(1) == 0


@pytest.mark.parametrize("members,synced,batches", [
    (3, [1], [[2], [4]]),
    (4, [1, 1], [[2, 2], [4], [8, 8]]),
    (3, [], [[2], [4]]),
])
def test_promotions_before_the_next_sync_lose_nothing(rt, members, synced, batches):
    g = StandbyGroup.spawn(rt, "sum", members, SEED)
    total = 0
    for b in synced:
        rt.deliver(g.active_origin, ev(b))
        total += b
    if synced:
        g.sync_standbys()
    for batch in batches:
        for b in batch:
            rt.deliver(g.active_origin, ev(b))
            total += b
        assert state_of(rt, g.promote()) == total


def test_a_promotion_to_a_stopped_standby_is_refused(rt):
    g = StandbyGroup.spawn(rt, "sum", 2, SEED)
    active, standby = g.active_origin, g.members[1]["origin_hash"]
    rt.deliver(active, ev(3))
    rt.stop(standby)
    with pytest.raises(GroupError) as e:
        g.promote()
    assert text(e) == "daemon: group: registry-failed: daemon not found: %#x" % standby
    assert (g.active_origin, g.active_healthy, g.buffered_event_count) == (active, True, 1)


@pytest.mark.parametrize("by_failover", [False, True])
def test_a_stopped_standby_is_passed_over_for_one_that_can_take_over(rt, by_failover):
    g = StandbyGroup.spawn(rt, "sum", 3, SEED)
    active = g.active_origin
    ready, stopped = (m["origin_hash"] for m in g.members[1:])
    rt.deliver(active, ev(3))
    g.sync_standbys()
    rt.stop(stopped)  # synced alike and later: the one the choice prefers
    rt.deliver(active, ev(4))
    promoted = g.on_node_failure(g.members[0]["node_id"]) if by_failover else g.promote()
    assert promoted == ready
    assert state_of(rt, ready) == 7


def test_a_respawned_standby_promoted_before_the_next_sync_holds_everything(rt):
    g = StandbyGroup.spawn(rt, "sum", 3, SEED)
    total = 0

    def feed(n):
        nonlocal total
        for _ in range(n):
            rt.deliver(g.active_origin, ev(1))
            total += 1

    feed(10)
    g.sync_standbys()
    feed(5)
    g.promote()
    feed(5)
    g.on_node_failure(g.members[g.active_index]["node_id"])
    fresh = [m["origin_hash"] for m in g.members if g.synced_through(m["index"]) == 0]
    assert len(fresh) == 1
    feed(1)
    assert g.promote() == fresh[0]
    assert state_of(rt, fresh[0]) == total


def test_events_delivered_during_syncs_reach_the_promoted_standby_once(rt):
    g = StandbyGroup.spawn(rt, "sum", 2, SEED)
    active = g.active_origin
    done = threading.Event()

    def feed():
        for _ in range(500):
            rt.deliver(active, ev(1))
        done.set()

    t = threading.Thread(target=feed)
    t.start()
    while not done.is_set():
        g.sync_standbys()
    t.join()
    promoted = g.promote()
    assert state_of(rt, promoted) == 500


def test_a_stateless_kind_cannot_sync(rt):
    g = StandbyGroup.spawn(rt, "stateless", 2, SEED)
    rt.deliver(g.active_origin, ev(1))
    with pytest.raises(GroupError) as e:
        g.sync_standbys()
    assert text(e) == "daemon: group: registry-failed: active daemon is stateless"
    assert g.buffered_event_count == 1


def test_forks_carry_their_lineage(rt):
    a = ForkGroup.fork(rt, "sum", 0, 0, 3, "random")
    b = ForkGroup.fork(runtime=rt, kind="sum", parent_origin=0, fork_seq=0, fork_count=1, lb_strategy="round-robin")
    assert a.verify_lineage() and b.verify_lineage()
    records = a.fork_records
    assert [list(r) for r in records][0] == ["original_origin", "forked_origin", "fork_seq", "from_snapshot_seq"]
    assert [r["forked_origin"] for r in records] == [m["origin_hash"] for m in a.members]
    assert all(r["original_origin"] == 0 and r["fork_seq"] == 0 and r["from_snapshot_seq"] is None for r in records)
    assert b.members[0]["origin_hash"] not in {r["forked_origin"] for r in records}
    assert (a.parent_origin, a.fork_seq, a.fork_count, a.healthy_count) == (0, 0, 3, 3)
    assert repr(a) == "ForkGroup(parent=0x0, fork_seq=0, forks=3, healthy=3)"
    kept = records[1]["forked_origin"]
    assert a.on_node_failure(3) == b"\x01"
    assert a.fork_records[1]["forked_origin"] == kept and a.verify_lineage()
    a.scale_to(1)
    assert a.fork_count == 1 and len(a.fork_records) == 1
    a.scale_to(3)
    assert [m["index"] for m in a.members] == [0, 1, 2] and a.fork_records[1]["forked_origin"] != kept
    with pytest.raises(GroupError, match="fork_count must be > 0"):
        a.scale_to(0)

"""The daemon runtime from Python on one node: lifecycle, factories and the
daemon bridge, spawning fresh and from snapshots, delivering, snapshotting
and stopping, with the face's exact texts."""

import struct
import threading
import time

import pytest

from orv import CausalEvent, DaemonError, DaemonHandle, DaemonRuntime, AsyncDaemonRuntime, Identity, OrvMesh

PSK = "3d" * 32
NOT_READY = "daemon: daemon runtime is not ready — call DaemonRuntime::start() first"
SHUT = "daemon: daemon runtime has been shut down"


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


@pytest.fixture
def rt(mesh):
    r = DaemonRuntime(mesh)
    yield r
    r.shutdown()


class Counter:
    """Adds up the first byte of each payload; its state is the sum."""

    builds = 0

    def __init__(self):
        Counter.builds += 1
        self.total = 0
        self.restored = []

    def process(self, event):
        self.total += event.payload[0] if event.payload else 0
        return [bytes([self.total & 0xFF])]

    def snapshot(self):
        return self.total.to_bytes(8, "little")

    def restore(self, state):
        self.restored.append(state)
        self.total = int.from_bytes(state, "little")


def started(rt, kind="counter", factory=Counter):
    rt.register_factory(kind, factory)
    rt.start()
    return rt


def ev(b, seq=1, origin=0x77):
    return CausalEvent(origin, seq, bytes([b]))


def message(excinfo):
    return str(excinfo.value)


def names_argument(excinfo, name):
    return "while processing '%s'" % name in getattr(excinfo.value, "__notes__", [])


def test_lifecycle_of_one_runtime(mesh):
    rt = DaemonRuntime(mesh=mesh)
    assert not rt.is_ready() and rt.daemon_count() == 0
    assert repr(rt) == "DaemonRuntime(ready=false, daemons=0)"
    assert rt.start() is None and rt.start() is None
    assert rt.is_ready() and repr(rt) == "DaemonRuntime(ready=true, daemons=0)"
    rt.shutdown()
    rt.shutdown()
    assert not rt.is_ready() and rt.daemon_count() == 0
    with pytest.raises(DaemonError) as e:
        rt.start()
    assert message(e) == SHUT

    never = DaemonRuntime(mesh)
    never.shutdown()
    assert not never.is_ready()
    with pytest.raises(DaemonError):
        never.start()
    # The twin of a shut-down runtime is built and reports it.
    assert repr(AsyncDaemonRuntime(never)) == "AsyncDaemonRuntime(ready=false, daemons=0)"
    with pytest.raises(TypeError) as e:
        AsyncDaemonRuntime(mesh)
    assert names_argument(e, "rt")
    with pytest.raises(TypeError):
        DaemonRuntime("mesh")


def test_a_later_runtime_on_one_mesh_starts_and_outlives_the_first(mesh):
    # The later start takes the node's migration messages; the earlier
    # runtime's shutdown leaves it serving.
    first, second = DaemonRuntime(mesh), DaemonRuntime(mesh)
    first.start()
    second.start()
    assert first.is_ready() and second.is_ready()
    first.shutdown()
    assert second.is_ready() and not first.is_ready()
    second.shutdown()


def test_a_shut_down_mesh_builds_no_runtime_and_an_earlier_one_still_starts():
    m = OrvMesh("127.0.0.1:0", PSK)
    before = DaemonRuntime(m)
    m.shutdown()
    with pytest.raises(RuntimeError, match="MeshNode has been shut down"):
        DaemonRuntime(m)
    before.start()
    assert before.is_ready()
    before.shutdown()


def test_factories_register_once_and_not_after_shutdown(rt):
    rt.register_factory("k", Counter)
    with pytest.raises(DaemonError) as e:
        rt.register_factory(kind="k", factory=Counter)
    assert message(e) == "daemon: factory for kind 'k' is already registered"
    AsyncDaemonRuntime(rt).register_factory("k2", Counter)
    rt.start()
    rt.spawn("k2", Identity.generate())
    rt.shutdown()
    with pytest.raises(DaemonError) as e:
        rt.register_factory("late", Counter)
    assert message(e) == SHUT
    with pytest.raises(DaemonError) as e:
        rt.spawn("k", Identity.generate())
    assert message(e) == "daemon: no factory registered for kind 'k'"


class NoProcess:
    pass


class StrCaps(Counter):
    required_capabilities = "gpu"


class RaisingCaps(Counter):
    @property
    def required_capabilities(self):
        raise KeyError("caps")


class NoneCaps(Counter):
    required_capabilities = None
    optional_capabilities = {"tags": ["hardware.gpu"]}

    @property
    def snapshot(self):
        raise RuntimeError("no snapshot here")


@pytest.mark.parametrize(
    "factory,exc,text",
    [
        (7, DaemonError, "daemon: factory for kind 'x' raised: TypeError: 'int' object is not callable"),
        (NoProcess, DaemonError, "daemon: factory return for kind 'x' has no `process` method: AttributeError: "),
        (StrCaps, DaemonError, "daemon: daemon `required_capabilities` must be a dict (CapabilitySet shape)"),
        (RaisingCaps, KeyError, "'caps'"),
    ],
)
def test_unusable_factories_fail_the_spawn_and_register_nothing(rt, factory, exc, text):
    started(rt, "x", factory)
    with pytest.raises(exc) as e:
        rt.spawn("x", Identity.generate())
    assert type(e.value) is exc and message(e).startswith(text)
    assert rt.daemon_count() == 0


@pytest.mark.parametrize(
    "caps",
    [
        {"hardware": {"cpu_cores": True, "memory_gb": 8}, "tags": ["x"]},
        {"tags": ["x"], "note": object()},
        {"models": [{"model_id": "m", "loaded": True, "extra": {1, 2}}]},
    ],
)
def test_capability_dicts_are_read_as_the_checks_take_them(rt, caps):
    # A bool in an integer field counts as that integer; a key the reader
    # does not know is left out whatever it holds.
    kind = type("LooseCaps", (Counter,), {"required_capabilities": caps, "optional_capabilities": caps})
    started(rt, "loose", kind)
    h = rt.spawn("loose", Identity.generate())
    assert rt.daemon_count() == 1 and rt.snapshot(h.origin_hash) is not None


def test_capabilities_none_and_a_raising_snapshot_attribute(rt):
    started(rt, "n", NoneCaps)
    h = rt.spawn("n", Identity.generate())
    assert rt.snapshot(h.origin_hash) is None  # the lookup raised: no snapshot


def gen_two(event):
    yield b"a"
    yield bytearray(b"b")


def gen_fails(event):
    yield b"a"
    raise ValueError("midway")


@pytest.mark.parametrize(
    "returned,outputs,error",
    [
        (lambda e: [], [], None),
        (lambda e: b"", [], None),
        (lambda e: [b"x", bytearray(b"y"), [104, 105]], [b"x", b"y", b"hi"], None),
        (gen_two, [b"a", b"b"], None),
        (lambda e: None, None, "process must return a list/iterable of bytes; got TypeError: "),
        (lambda e: ["s"], None, "process output element is not bytes: TypeError: "),
        (lambda e: b"ab", None, "process output element is not bytes: TypeError: "),
        (gen_fails, None, "iterating process output: ValueError: midway"),
        (lambda e: 1 / 0, None, "process raised: ZeroDivisionError: division by zero"),
    ],
)
def test_process_results_become_outputs_or_one_failure(rt, returned, outputs, error):
    class D:
        def process(self, event):
            return returned(event)

    started(rt, "d", D)
    h = rt.spawn("d", Identity.generate())
    if error is None:
        assert rt.deliver(h.origin_hash, ev(1)) == outputs
    else:
        with pytest.raises(DaemonError) as e:
            rt.deliver(h.origin_hash, ev(1))
        assert message(e).startswith("daemon: daemon process failed: " + error), message(e)


def test_snapshot_of_stateless_bad_and_empty_states(rt, capfd):
    class Bad(Counter):
        def snapshot(self):
            return 5

    class Empty(Counter):
        def snapshot(self):
            return b""

    class Stateless:
        def process(self, event):
            return []

    for kind, f in (("bad", Bad), ("empty", Empty), ("stateless", Stateless)):
        rt.register_factory(kind, f)
    rt.start()
    bad = rt.spawn("bad", Identity.generate()).origin_hash
    empty = rt.spawn("empty", Identity.generate()).origin_hash
    stateless = rt.spawn("stateless", Identity.generate()).origin_hash
    assert rt.snapshot(bad) is None
    assert "PyDaemonBridge::snapshot: return value is not bytes: TypeError: " in capfd.readouterr().err
    assert rt.snapshot(stateless) is None
    s = rt.snapshot(empty)
    assert s[:4] == b"CDS1" and len(s) == 94


def test_config_dicts_are_read_before_the_factory_runs(rt):
    started(rt)
    before = Counter.builds
    cases = [
        ({"max_log_entries": "x"}, "daemon: max_log_entries must be int: TypeError: "),
        ({"max_log_entries": 2**32}, "daemon: max_log_entries must be int: OverflowError: "),
        ({"auto_snapshot_interval": None}, "daemon: auto_snapshot_interval must be int: TypeError: "),
        ({"auto_snapshot_interval": -1}, "daemon: auto_snapshot_interval must be int: OverflowError: "),
    ]
    for config, text in cases:
        with pytest.raises(DaemonError) as e:
            rt.spawn("counter", Identity.generate(), config)
        assert message(e).startswith(text), message(e)
    assert Counter.builds == before
    with pytest.raises(TypeError) as e:
        rt.spawn("counter", Identity.generate(), [])
    assert names_argument(e, "config")
    for config in ({}, None, {"other": 1}, {"max_log_entries": 4294967295, "auto_snapshot_interval": 0}):
        rt.spawn("counter", Identity.generate(), config=config)


def test_spawn_needs_a_started_runtime_and_one_daemon_per_identity(rt):
    rt.register_factory("counter", Counter)
    me = Identity.generate()
    before = Counter.builds
    with pytest.raises(DaemonError) as e:
        rt.spawn("counter", me)
    assert message(e) == NOT_READY and Counter.builds == before + 1 and rt.daemon_count() == 0
    rt.start()
    h = rt.spawn("counter", me)
    assert isinstance(h, DaemonHandle)
    assert h.origin_hash == me.origin_hash and h.entity_id == me.entity_id and len(h.entity_id) == 32
    assert repr(h) == "DaemonHandle(origin_hash=%#x)" % me.origin_hash
    del h
    assert rt.daemon_count() == 1
    with pytest.raises(DaemonError) as e:
        rt.spawn("counter", me)
    assert message(e) == "daemon: daemon process failed: factory for origin_hash %#x already registered" % me.origin_hash
    other = rt.spawn("counter", Identity.generate())
    assert other.origin_hash != me.origin_hash and rt.daemon_count() == 2
    rt.stop(me.origin_hash)
    rt.spawn("counter", me)
    with pytest.raises(TypeError):
        DaemonHandle()
    with pytest.raises(DaemonError) as e:
        rt.spawn("nosuch", me)
    assert message(e) == "daemon: no factory registered for kind 'nosuch'"


def through_seq(snapshot):
    return struct.unpack_from("<Q", snapshot, 37)[0]


def test_a_snapshot_spawns_the_daemon_again_with_its_state_and_chain(rt):
    started(rt)
    me = Identity.generate()
    h = rt.spawn("counter", me)
    for b in (3, 4):
        rt.deliver(h.origin_hash, ev(b))
    snap = rt.snapshot(h.origin_hash)
    assert snap[:4] == b"CDS1" and through_seq(snap) == 2

    # While the daemon runs, the snapshot cannot take its name.
    with pytest.raises(DaemonError, match="already registered"):
        rt.spawn_from_snapshot("counter", me, snap)
    rt.stop(h.origin_hash)
    again = rt.spawn_from_snapshot("counter", me, snap)
    assert again.origin_hash == me.origin_hash
    assert rt.deliver(me.origin_hash, ev(10)) == [bytes([17])]
    assert through_seq(rt.snapshot(me.origin_hash)) == 3  # the chain went on from 2

    other = Identity.generate()
    with pytest.raises(DaemonError) as e:
        rt.spawn_from_snapshot("counter", other, snap)
    assert message(e) == "daemon: snapshot/identity mismatch: snapshot origin %#x != identity origin %#x" % (
        me.origin_hash,
        other.origin_hash,
    )


def test_defective_snapshot_bytes_are_refused_before_the_factory(rt):
    started(rt)
    me = Identity.generate()
    h = rt.spawn("counter", me)
    snap = rt.snapshot(h.origin_hash)
    rt.stop(h.origin_hash)
    before = Counter.builds
    flag2 = snap[:-1] + b"\x02"
    for bad in (snap[:-1], snap + b"\x00", b"CDS2" + snap[4:], snap[:4] + b"\x07" + snap[5:], flag2):
        with pytest.raises(DaemonError) as e:
            rt.spawn_from_snapshot("counter", me, bad, {"max_log_entries": "not even read"})
        assert message(e) == "daemon: snapshot decode failed"
    assert Counter.builds == before
    with pytest.raises(TypeError) as e:
        rt.spawn_from_snapshot("counter", me, bytearray(snap))
    assert names_argument(e, "snapshot_bytes")


def test_a_failing_restore_registers_nothing(rt):
    class Refuses(Counter):
        def restore(self, state):
            raise ValueError("bad")

    class Forgets:
        def process(self, event):
            return [b"x"]

    rt.register_factory("counter", Counter)
    rt.register_factory("refuses", Refuses)
    rt.register_factory("forgets", Forgets)
    rt.start()
    me = Identity.generate()
    h = rt.spawn("counter", me)
    rt.deliver(h.origin_hash, ev(1))
    snap = rt.snapshot(h.origin_hash)
    rt.stop(h.origin_hash)
    with pytest.raises(DaemonError) as e:
        rt.spawn_from_snapshot("refuses", me, snap)
    assert message(e) == "daemon: restore failed: restore raised: ValueError: bad"
    assert rt.daemon_count() == 0
    # Without restore the state is never shown, but the chain goes on.
    rt.spawn_from_snapshot("forgets", me, snap)
    rt.deliver(me.origin_hash, ev(1))


def test_stop_snapshot_and_deliver_in_each_state(mesh):
    rt = DaemonRuntime(mesh)
    rt.register_factory("counter", Counter)
    for op in (lambda: rt.stop(42), lambda: rt.snapshot(42), lambda: rt.deliver(42, ev(1))):
        with pytest.raises(DaemonError) as e:
            op()
        assert message(e) == NOT_READY
    rt.start()
    h = rt.spawn("counter", Identity.generate())
    assert rt.stop(h.origin_hash) is None
    gone = "daemon: daemon not found: %#x" % h.origin_hash
    for op in (lambda: rt.stop(h.origin_hash), lambda: rt.snapshot(h.origin_hash), lambda: rt.deliver(h.origin_hash, ev(1))):
        with pytest.raises(DaemonError) as e:
            op()
        assert message(e) == gone
    with pytest.raises(DaemonError) as e:
        rt.stop(42)
    assert message(e) == "daemon: daemon not found: 0x2a"
    rt.shutdown()
    assert rt.stop(42) is None
    for op in (lambda: rt.snapshot(42), lambda: rt.deliver(42, ev(1))):
        with pytest.raises(DaemonError) as e:
            op()
        assert message(e) == SHUT


def test_delivery_runs_process_for_every_event_and_checks_its_arguments(rt):
    started(rt)
    h = rt.spawn("counter", Identity.generate())
    o = h.origin_hash
    assert rt.deliver(o, CausalEvent(123, 5, b"\x02")) == [b"\x02"]
    assert rt.deliver(o, CausalEvent(123, 5, b"\x02")) == [b"\x04"]  # the same event again
    assert rt.deliver(o, CausalEvent(123, 1, b"\x02")) == [b"\x06"]  # an older one too

    class Index:
        def __index__(self):
            return o

    assert rt.deliver(Index(), ev(1)) == [b"\x07"]
    for bad, exc in ((-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)):
        with pytest.raises(exc):
            rt.deliver(bad, ev(1))
    for bad in ("event", None):
        with pytest.raises(TypeError) as e:
            rt.deliver(o, bad)
        assert "CausalEvent" in message(e) and names_argument(e, "event")


def test_stop_returns_while_a_long_process_runs(rt):
    entered = threading.Event()

    class Slow:
        def process(self, event):
            entered.set()
            time.sleep(1.0)
            return [b"done"]

    started(rt, "slow", Slow)
    h = rt.spawn("slow", Identity.generate())
    got = {}
    t = threading.Thread(target=lambda: got.setdefault("out", rt.deliver(h.origin_hash, ev(1))))
    t.start()
    assert entered.wait(10)
    t0 = time.monotonic()
    rt.stop(h.origin_hash)
    assert time.monotonic() - t0 < 0.5
    t.join(10)
    assert got["out"] == [b"done"]


@pytest.mark.parametrize(
    "nested",
    [
        lambda rt, origin: rt.deliver(origin, ev(1, seq=2)),
        lambda rt, origin: rt.snapshot(origin),
        lambda rt, origin: rt.shutdown(),
    ],
    ids=["deliver-itself", "snapshot-itself", "shutdown"],
)
def test_a_blocking_call_from_inside_process_is_refused_not_waited_on(rt, nested):
    # Each of these would wait on the daemon whose process is running.
    seen = {}

    class Reentrant:
        def process(self, event):
            try:
                nested(rt, seen["origin"])
            except BaseException as e:  # the refusal, whatever its class
                seen["refused"] = str(e)
                raise
            return [b"ran"]

    started(rt, "reentrant", Reentrant)
    h = rt.spawn("reentrant", Identity.generate())
    seen["origin"] = h.origin_hash
    got = {}

    def outer():
        try:
            got["out"] = rt.deliver(h.origin_hash, ev(1))
        except DaemonError as e:
            got["error"] = str(e)

    t = threading.Thread(target=outer, daemon=True)
    t.start()
    t.join(20)
    assert not t.is_alive(), "the outer deliver never returned"
    assert "block_on called from a runtime worker thread" in seen["refused"]
    assert got["error"].startswith("daemon: daemon process failed: process raised: ")
    # The daemon is free again: nothing waits on it.
    assert rt.snapshot(h.origin_hash) is None
    rt.stop(h.origin_hash)


def test_shutdown_does_not_wait_for_a_process_still_running(rt):
    entered, release = threading.Event(), threading.Event()

    class Stuck:
        def process(self, event):
            entered.set()
            release.wait(30)
            return [b"late"]

    started(rt, "stuck", Stuck)
    h = rt.spawn("stuck", Identity.generate())
    t = threading.Thread(target=lambda: rt.deliver(h.origin_hash, ev(1)), daemon=True)
    t.start()
    assert entered.wait(10)
    ended = threading.Event()
    s = threading.Thread(target=lambda: (rt.shutdown(), ended.set()), daemon=True)
    s.start()
    try:
        assert ended.wait(10), "shutdown waited for the running process"
        assert rt.daemon_count() == 0
    finally:
        release.set()
        t.join(10)
        s.join(10)


def test_causal_event_values():
    e = CausalEvent(255, 7, b"abc")
    assert repr(e) == "CausalEvent(origin_hash=0xff, sequence=7, payload_len=3)"
    zero = CausalEvent(payload=b"", sequence=0, origin_hash=0)
    assert zero.payload == b"" and repr(zero) == "CausalEvent(origin_hash=0x0, sequence=0, payload_len=0)"
    assert CausalEvent(1, 1, bytearray(b"x")).payload == b"x" == CausalEvent(1, 1, [120]).payload
    big = CausalEvent(1, 2**64 - 1, b"")
    assert big.sequence == 2**64 - 1
    assert e.payload == e.payload and e.payload is not e.payload
    for args, exc, name in (
        ((1, 1, "s"), TypeError, "payload"),
        ((-1, 1, b""), OverflowError, "origin_hash"),
        ((2**64, 1, b""), OverflowError, "origin_hash"),
        ((1, 1, [256]), OverflowError, "payload"),
    ):
        with pytest.raises(exc) as info:
            CausalEvent(*args)
        assert names_argument(info, name)

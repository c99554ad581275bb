"""The DazaDE daemon SDK from Python: starting and shutting down, the daemon
adapter's reading of Python objects, the handle's control events, log lines
and lifecycle, the asyncio twins, and a deck attached to the SDK."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from orv import (
    AsyncDazaDeDaemonHandle,
    AsyncDazaDeDaemonSdk,
    DazaDeDaemonHandle,
    DazaDeDaemonSdk,
    DazaDeSdkError,
    DeckClient,
    DeckSdkError,
    Identity,
    OperatorIdentity,
    OperatorRegistry,
)

HERE = os.path.dirname(__file__)
FAST = {"tick_interval_ms": 10}


def ident(n):
    return Identity.from_seed(bytes([n]) * 32)


class Daemon:
    def __init__(self, name="d"):
        self.name = name
        self.controls = []

    def process(self, event):
        return None

    def on_control(self, event):
        self.controls.append(event)


@pytest.fixture
def sdk():
    s = DazaDeDaemonSdk.start(FAST)
    yield s
    try:
        s.shutdown()
    except DazaDeSdkError:
        pass


def names(excinfo, argument):
    return f"while processing '{argument}'" in getattr(excinfo.value, "__notes__", [])


def kind_of(excinfo):
    return excinfo.value.kind, excinfo.value.message


# --- the SDK ---------------------------------------------------------------------------------


def test_start_shutdown_and_the_consumed_state():
    s = DazaDeDaemonSdk.start()
    assert repr(s) == "DazaDeDaemonSdk(active=true, dropped_control_events=0)"
    assert s.dropped_control_events() == 0
    s.shutdown()
    assert repr(s) == "DazaDeDaemonSdk(active=false, dropped_control_events=0)"
    for call in (s.shutdown, s.dropped_control_events, lambda: s.register_daemon(Daemon(), ident(1))):
        with pytest.raises(DazaDeSdkError) as e:
            call()
        assert kind_of(e) == ("already_shutdown", "DazaDeDaemonSdk was already consumed by shutdown")
    assert str(e.value) == "<<dazade-sdk-kind:already_shutdown>>DazaDeDaemonSdk was already consumed by shutdown"
    with pytest.raises(TypeError) as e:
        s.register_daemon(Daemon(), "not an identity")
    assert names(e, "identity")


@pytest.mark.parametrize(
    "config, key",
    [
        ({"event_queue_capacity": 0}, "event_queue_capacity"),
        ({"action_queue_capacity": 2**61}, "action_queue_capacity"),
        ({"tick_interval_ms": 0}, "tick_interval_ms"),
        ({"this_node": None}, "this_node"),
        ({"this_node": -1}, "this_node"),
        ({"this_node": 2.0}, "this_node"),
    ],
)
def test_configurations_the_runtime_cannot_run_are_refused(config, key):
    with pytest.raises(DazaDeSdkError) as e:
        DazaDeDaemonSdk.start(config)
    assert e.value.kind == "invalid_config"
    assert e.value.message.startswith(key)


def test_start_argument_forms():
    with pytest.raises(TypeError) as e:
        DazaDeDaemonSdk.start([("this_node", 1)])
    assert names(e, "config")
    with pytest.raises(DazaDeSdkError) as e:
        DazaDeDaemonSdk.start(None, 2**61)
    assert e.value.kind == "invalid_config" and "control_capacity" in e.value.message
    with DazaDeDaemonSdk.start({"this_node": True, "other": 1}, control_capacity=0) as s:
        h = s.register_daemon(Daemon(), ident(1))
        assert h.metadata()["node_id"] == 1


def test_with_block_shuts_down_and_lets_exceptions_through():
    with pytest.raises(ValueError):
        with DazaDeDaemonSdk.start(FAST) as s:
            raise ValueError("inside")
    assert "active=false" in repr(s)
    with DazaDeDaemonSdk.start(FAST) as s:
        s.shutdown()  # the exit then does nothing


def test_an_identity_registers_once(sdk):
    first = sdk.register_daemon(Daemon("a"), ident(1))
    with pytest.raises(DazaDeSdkError) as e:
        sdk.register_daemon(Daemon("b"), ident(1))
    assert kind_of(e) == ("register_failed", f"daemon {hex(ident(1).origin_hash)} already registered")
    assert first.daemon_id == ident(1).origin_hash


# --- the daemon adapter ----------------------------------------------------------------------

testext = pytest.importorskip("_orv_testext")
probe = testext.daemon_adapter_probe


class Bare:
    name = "bare"

    def process(self, event):
        return None


def with_attrs(**attrs):
    d = Bare()
    for k, v in attrs.items():
        setattr(d, k, v)
    return d


def test_registration_reads_name_process_and_capabilities():
    class Named(Bare):
        def name(self):
            return "from-method"

    assert probe(Named(), "name") == "from-method"
    with pytest.raises(TypeError):
        probe(with_attrs(name=5), "name")

    class NoProcess:
        name = "x"

    with pytest.raises(DazaDeSdkError) as e:
        probe(NoProcess(), "name")
    assert e.value.kind == "invalid_daemon"
    assert e.value.message.startswith("daemon has no `process` method: AttributeError: ")
    with pytest.raises(DazaDeSdkError) as e:
        probe(object(), "name")
    assert e.value.message.startswith("daemon has no `name` attribute: AttributeError: ")

    assert probe(with_attrs(required_capabilities=["gpu", "gpu"]), "required") == ["gpu"]
    assert probe(with_attrs(optional_capabilities=lambda: None), "optional") == []
    with pytest.raises(DazaDeSdkError) as e:
        probe(with_attrs(required_capabilities="gpu"), "required")
    assert e.value.message.startswith("required_capabilities must return a list/tuple of tag strings (or None): ")

    def boom():
        raise KeyError("caps")

    with pytest.raises(KeyError):
        probe(with_attrs(optional_capabilities=boom), "optional")


@pytest.mark.parametrize(
    "result, expected",
    [
        (None, []),
        ([b"a", bytearray(b"b"), [99]], [b"a", b"b", b"c"]),
        ([b"a", "text"], "process output element is not bytes: TypeError: "),
        (5, "process must return None or an iterable of bytes; got TypeError: "),
    ],
)
def test_process_output_forms(result, expected):
    seen = []

    def process(event):
        seen.append(event)
        return result

    got = probe(with_attrs(process=process), "process", b"")
    if isinstance(expected, str):
        assert got.startswith(expected)
    else:
        assert got == expected
    assert seen == [{"origin_hash": 11, "sequence": 3, "payload": b""}]


def test_process_raising_and_restore():
    def bad(event):
        raise RuntimeError("no")

    assert probe(with_attrs(process=bad), "process", b"x") == "process raised: RuntimeError: no"
    assert probe(Bare(), "restore", b"anything") is None
    restored = []
    assert probe(with_attrs(restore=restored.append), "restore", b"st") is None
    assert restored == [b"st"]
    assert probe(with_attrs(restore=bad), "restore", b"st") == "restore raised: RuntimeError: no"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, (0, "")),
        ("Degraded", (1, "")),
        ("unhealthy", (2, "")),
        ("DEGRADED", (0, "")),
        (3, (0, "")),
        ({"kind": "degraded", "reason": "slow disk"}, (1, "slow disk")),
        ({"kind": "Unhealthy", "reason": "dropped"}, (2, "")),
        ({"reason": "no kind"}, (0, "")),
    ],
)
def test_health_forms(value, expected):
    assert probe(with_attrs(health=lambda: value), "health") == expected


@pytest.mark.parametrize("value, expected", [(1.7, 1.0), (-3, 0.0), ("text", 0.0), (0.25, 0.25)])
def test_saturation_forms(value, expected, capfd):
    assert probe(with_attrs(saturation=lambda: value), "saturation") == expected
    assert capfd.readouterr().err == ""


def test_fallbacks_write_one_line_to_stderr(capfd):
    def boom():
        raise ValueError("bad")

    assert probe(with_attrs(health=boom), "health") == (0, "")
    assert probe(with_attrs(saturation=boom), "saturation") == 0.0
    assert probe(with_attrs(snapshot=boom), "snapshot") is None
    assert probe(with_attrs(snapshot=lambda: "text"), "snapshot") is None
    assert probe(with_attrs(snapshot=None), "snapshot") is None
    assert probe(with_attrs(snapshot=lambda: b"state"), "snapshot") == b"state"
    assert capfd.readouterr().err.splitlines() == [
        "DazaDE daemon health() raised: ValueError: bad; treating as Healthy",
        "DazaDE daemon saturation() raised: ValueError: bad; treating as 0.0",
        "DazaDE daemon snapshot raised: ValueError: bad; treating as None",
        "DazaDE daemon snapshot: return value is not bytes: TypeError: Can't extract `str` to `Vec`; treating as None",
    ]


def test_on_control_gets_the_control_dict():
    d = Daemon()
    probe(d, "on_control", 0.8)
    assert d.controls == [{"kind": "BackpressureOn", "level": 0.800000011920929}]


# --- the handle ------------------------------------------------------------------------------


def test_handle_identity_metadata_and_repr(sdk):
    h = sdk.register_daemon(Daemon('q"d'), ident(1))
    assert isinstance(h, DazaDeDaemonHandle)
    assert h.daemon_id == ident(1).origin_hash and h.daemon_name == 'q"d'
    m = h.metadata()
    assert list(m) == ["node_id", "daemon_id", "daemon_name", "maintenance_state", "peers"]
    assert m["maintenance_state"] == {"kind": "Active"} and m["peers"] == {}
    assert h.refresh_metadata()["daemon_id"] == h.daemon_id
    assert repr(h) == f'DazaDeDaemonHandle(daemon_id={hex(h.daemon_id)}, name="q\\"d", active=true)'
    spoof = sdk.register_daemon(Daemon("admin\u202e\u200bnigol"), ident(2))
    assert repr(spoof) == (f'DazaDeDaemonHandle(daemon_id={hex(spoof.daemon_id)}, '
                           'name="admin\\u{202e}\\u{200b}nigol", active=true)')


def test_control_waits(sdk):
    h = sdk.register_daemon(Daemon(), ident(1))
    t0 = time.monotonic()
    assert h.next_control(0) is None
    assert h.next_control(50) is None
    assert h.try_next_control() is None
    assert time.monotonic() - t0 < 5
    with pytest.raises(OverflowError):
        h.next_control(-1)
    with pytest.raises(TypeError):
        h.next_control(1.5)


@pytest.mark.parametrize("level", ["trace", "DEBUG", "Info", "warn", "WARNING", "warning", "Error"])
def test_accepted_log_levels(sdk, level):
    h = sdk.register_daemon(Daemon(), ident(1))
    assert h.publish_log(level, "line") is None


@pytest.mark.parametrize("level, shown", [
    ("Warning", "Warning"), ("tRaCe", "tRaCe"), (" info", " info"),
    # Invisible format characters and other non-printable ones are shown escaped.
    ("info\u202e", "info\\u{202e}"), ("\u200binfo", "\\u{200b}info"), ("in\u2060fo\xa0", "in\\u{2060}fo\\u{a0}"),
    ("info\x85", "info\\u{85}"), ("inf\u00e9", "inf\u00e9"),
])
def test_refused_log_levels(sdk, level, shown):
    h = sdk.register_daemon(Daemon(), ident(1))
    with pytest.raises(DazaDeSdkError) as e:
        h.publish_log(level, "line")
    assert kind_of(e) == ("invalid_log_level", f'log level must be one of trace|debug|info|warn|error; got "{shown}"')


def test_log_lines_after_the_loop_ended(sdk):
    h = sdk.register_daemon(Daemon(), ident(1))
    sdk.shutdown()
    with pytest.raises(DazaDeSdkError) as e:
        h.publish_log("info", "late")
    assert kind_of(e) == ("loop_closed", "DazaDE loop has exited; daemon log line dropped")


def test_a_full_event_queue_drops_the_log_line_at_once():
    sdk = DazaDeDaemonSdk.start({"tick_interval_ms": 10, "event_queue_capacity": 1})
    h = sdk.register_daemon(Daemon(), ident(1))
    # One slot: a burst outruns the loop's wake-ups.
    refused = None
    for _ in range(1_000_000):
        try:
            h.publish_log("info", "burst")
        except DazaDeSdkError as e:
            refused = e
            break
    assert refused is not None
    assert (refused.kind, refused.message) == ("queue_full", "DazaDE event queue at capacity; daemon log line dropped.")
    h.graceful_shutdown(0)
    sdk.shutdown()


def test_a_wait_for_the_next_control_event_ends_when_the_sdk_shuts_down():
    # Nothing sends control events once the SDK has shut down: a daemon's
    # wait without a timeout, on either face, ends with None after what was
    # already queued, instead of never.
    sdk = DazaDeDaemonSdk.start(FAST)
    blocking = sdk.register_daemon(Daemon(), ident(1))
    awaited = AsyncDazaDeDaemonHandle.from_sync(sdk.register_daemon(Daemon(), ident(2)))
    deck = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([9]) * 32))
    deck.admin.enter_maintenance(0, 60_000)
    assert blocking.next_control(30_000)["kind"] == "DrainStart"
    got = []
    waiter = threading.Thread(target=lambda: got.append(blocking.next_control()), daemon=True)
    waiter.start()

    async def main():
        pending = asyncio.ensure_future(awaited.next_control())
        await asyncio.sleep(0.05)
        await asyncio.get_running_loop().run_in_executor(None, sdk.shutdown)
        first = await asyncio.wait_for(pending, 10)
        return [first] if first is None else [first, await asyncio.wait_for(awaited.next_control(), 10)]

    ends = asyncio.run(main())
    waiter.join(10)
    assert not waiter.is_alive() and got == [None]
    assert ends[-1] is None
    assert blocking.try_next_control() is None


def test_what_the_loop_handled_after_its_last_tick_is_seen_after_shutdown():
    # A receipt or an accepted log line is not lost to a shutdown that comes
    # before the next tick: the loop publishes what it handled on its way out.
    sdk = DazaDeDaemonSdk.start({"tick_interval_ms": 600_000})
    deck = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([9]) * 32))
    h = sdk.register_daemon(Daemon(), ident(1))
    for i in range(3):
        h.publish_log("info", f"line {i}")
    receipt = deck.admin.cordon(3)
    sdk.shutdown()
    records = [json.loads(r) for r in deck.audit().collect()]
    assert [r["event"] for r in records] == [{"Cordon": {"node": 3}}] and records[0]["seq"] == receipt["commit_id"]
    logs = deck.subscribe_logs({})
    assert [next(logs)["message"] for _ in range(3)] == ["line 0", "line 1", "line 2"]


def test_graceful_shutdown_consumes_the_handle(sdk):
    h = sdk.register_daemon(Daemon("g"), ident(1))
    t0 = time.monotonic()
    h.graceful_shutdown(0)
    assert time.monotonic() - t0 < 2
    assert repr(h).endswith("active=false)") and h.daemon_name == "g"
    for call in (h.metadata, h.try_next_control, lambda: h.publish_log("info", "x"), h.graceful_shutdown):
        with pytest.raises(DazaDeSdkError) as e:
            call()
        assert kind_of(e) == ("already_shutdown", "daemon handle was already consumed by graceful_shutdown")
    with pytest.raises(DazaDeSdkError) as e:
        h.publish_log("Warning", "x")
    assert e.value.kind == "invalid_log_level", "a refused level is reported first"
    with pytest.raises(OverflowError):
        h.next_control(-1)
    # The identity is free again.
    sdk.register_daemon(Daemon(), ident(1)).graceful_shutdown(0)


def test_with_block_and_dropping_a_handle_unregister(sdk):
    with sdk.register_daemon(Daemon(), ident(1)) as h:
        h.graceful_shutdown(0)  # the exit is then a no-op
    with pytest.raises(ValueError, match="inside"):
        with sdk.register_daemon(Daemon(), ident(3)) as h:
            raise ValueError("inside")
    assert repr(h).endswith("active=false)"), "the exception left after the shutdown"
    sdk.register_daemon(Daemon(), ident(3)).graceful_shutdown(0)
    h = sdk.register_daemon(Daemon(), ident(2))
    del h
    sdk.register_daemon(Daemon(), ident(2)).graceful_shutdown(0)


def test_a_blocked_next_control_refuses_other_uses_at_once(sdk):
    h = sdk.register_daemon(Daemon(), ident(1))
    started = threading.Event()

    def wait():
        started.set()
        h.next_control(1500)

    t = threading.Thread(target=wait)
    t.start()
    started.wait()
    time.sleep(0.2)
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        h.publish_log("info", "x")
    t.join()
    h.publish_log("info", "x")


def test_deck_maintenance_reaches_every_daemon_in_a_child_process():
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "dazade_daemon_child.py")],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert out.returncode == 0, out.stderr
    events = json.loads(out.stdout)
    assert len(events) == 3
    for e in events:
        assert list(e) == ["kind", "grace_period_ms"]
        assert e["kind"] == "DrainStart" and 0 < e["grace_period_ms"] <= 1500


def test_from_dazade_needs_a_running_sdk():
    s = DazaDeDaemonSdk.start(FAST)
    op = OperatorIdentity.from_seed(bytes([9]) * 32)
    deck = DeckClient.from_dazade(s, op)
    deck.close()  # attached: leaves the SDK's runtime alone
    h = s.register_daemon(Daemon(), ident(1))
    h.publish_log("info", "still running")
    s.shutdown()
    with pytest.raises(Exception) as e:
        DeckClient.from_dazade(s, op)
    assert e.value.kind == "already_shutdown"
    with pytest.raises(TypeError):
        DeckClient.from_dazade(object(), op)


def test_from_dazade_on_a_consumed_sdk_still_reports_a_bad_identity_or_config_first():
    s = DazaDeDaemonSdk.start(FAST)
    op = OperatorIdentity.from_seed(bytes([9]) * 32)
    s.shutdown()
    cases = [
        ((s, object()), TypeError, None),
        ((s, op, 5), TypeError, None),
        ((s, op, {"snapshot_poll_interval_ms": "x"}), DeckSdkError, "invalid_config"),
        ((s, op, {"ice_signature_threshold": -1}), DeckSdkError, "invalid_config"),
        ((s, op, {"unknown_key": "ignored"}), DeckSdkError, "already_shutdown"),
        ((s, op), DeckSdkError, "already_shutdown"),
    ]
    for args, exc, kind in cases:
        with pytest.raises(exc) as e:
            DeckClient.from_dazade(*args)
        if kind is not None:
            assert e.value.kind == kind, (args, e.value.message)
        else:
            assert e.value.__notes__ == ["while processing '%s'" % ("identity" if len(args) == 2 else "config")]


def audit_records(deck, count, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        records = [json.loads(r) for r in reversed(deck.audit().collect())]
        if len(records) >= count:
            return records
        time.sleep(0.01)
    raise AssertionError(f"audit did not reach {count} records")


def test_a_deck_attached_with_a_registry_has_its_ice_commits_verified_by_the_client_and_the_loop(sdk):
    ops = {n: OperatorIdentity.from_seed(bytes([n]) * 32) for n in (1, 2, 3, 4)}
    registry = OperatorRegistry()
    for n in (1, 2, 3):
        registry.register(ops[n])
    checked = DeckClient.from_dazade(
        sdk, OperatorIdentity.from_seed(bytes([9]) * 32), {"ice_signature_threshold": 2}, operator_registry=registry
    )
    # A deck without a policy of its own hands every bundle to the same loop,
    # as a deck on another node would: the loop's verdict is in the audit.
    unchecked = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([8]) * 32), {"ice_signature_threshold": 0})

    def good(n):
        return lambda sim: ops[n].sign_proposal(sim)

    def claimed_by(n, signer):
        return lambda sim: {"operator_id": ops[n].operator_id, "signature": ops[signer].sign_proposal(sim)["signature"]}

    def random_from(op_id):
        return lambda sim: {"operator_id": op_id, "signature": os.urandom(64)}

    cases = [
        ("strangers", [random_from(11), random_from(12)], "not_authorized"),
        ("one unregistered signer", [good(1), good(4)], "not_authorized"),
        ("a signature under another operator's id", [good(1), claimed_by(2, 4)], "signature_invalid"),
        ("a bad length", [good(1), lambda sim: {"operator_id": ops[2].operator_id, "signature": b"x"}], "signature_invalid"),
        ("one operator twice", [good(1), good(1)], "insufficient_signatures"),
    ]
    seen = 0
    for label, signers, kind in cases:
        sim = checked.ice.freeze_cluster(60000).simulate()
        with pytest.raises(DeckSdkError) as e:
            sim.commit([sign(sim) for sign in signers])
        assert e.value.kind == kind, (label, e.value.message)
        sim = unchecked.ice.freeze_cluster(60000).simulate()
        unchecked_receipt = sim.commit([sign(sim) for sign in signers])
        assert unchecked_receipt["event_kind"] == "freeze_cluster"
        seen += 1
        record = audit_records(checked, seen)[-1]
        assert record["outcome"]["Rejected"]["kind"] == kind, (label, record)
        assert json.loads(checked.status())["freeze_remaining_ms"] is None, label
    # Admin commands carry no signature: the policy leaves them unverified.
    checked.admin.cordon(3)
    record = audit_records(checked, seen + 1)[-1]
    assert record["event"] == {"Cordon": {"node": 3}} and record["outcome"] == "Unverified"
    sim = checked.ice.freeze_cluster(60000).simulate()
    assert sim.commit([good(1)(sim), good(2)(sim)])["event_kind"] == "freeze_cluster"
    record = audit_records(checked, seen + 2)[-1]
    assert record["outcome"] == "Accepted"
    assert record["operator_ids"] == [ops[1].operator_id, ops[2].operator_id]
    end = time.monotonic() + 10
    while json.loads(checked.status())["freeze_remaining_ms"] is None and time.monotonic() < end:
        time.sleep(0.01)
    assert json.loads(checked.status())["freeze_remaining_ms"] is not None


def test_a_deck_attached_later_neither_weakens_the_loops_policy_nor_ends_its_cooldown(sdk):
    # The first policy the loop is given holds for its life: a second deck,
    # with a lower threshold or a registry of its own, is checked by its own
    # client only, and the loop goes on refusing what the first forbids.
    ops = {n: OperatorIdentity.from_seed(bytes([n]) * 32) for n in (1, 2, 3)}
    strict_registry, other_registry = OperatorRegistry(), OperatorRegistry()
    for n in (1, 2):
        strict_registry.register(ops[n])
    other_registry.register(ops[3])
    strict = DeckClient.from_dazade(sdk, ops[1], {"ice_signature_threshold": 2}, operator_registry=strict_registry)
    lenient = DeckClient.from_dazade(sdk, ops[2], {"ice_signature_threshold": 1}, operator_registry=strict_registry)
    outsider = DeckClient.from_dazade(sdk, ops[3], {"ice_signature_threshold": 1}, operator_registry=other_registry)
    seen = 0
    for label, deck, signer, kind in [("a lower threshold", lenient, 2, "insufficient_signatures"),
                                      ("another registry", outsider, 3, "not_authorized")]:
        sim = deck.ice.freeze_cluster(60000).simulate()
        sim.commit([ops[signer].sign_proposal(sim)])  # its own client is satisfied
        seen += 1
        record = audit_records(strict, seen)[-1]
        assert record["outcome"]["Rejected"]["kind"] == kind, (label, record)
    assert json.loads(strict.status())["freeze_remaining_ms"] is None
    # A freeze the policy accepts starts its cooldown; attaching another deck
    # with the same registry does not end it.
    sim = strict.ice.freeze_cluster(60000).simulate()
    sim.commit([ops[1].sign_proposal(sim), ops[2].sign_proposal(sim)])
    seen += 1
    assert audit_records(strict, seen)[-1]["outcome"] == "Accepted"
    DeckClient.from_dazade(sdk, ops[1], {"ice_signature_threshold": 2}, operator_registry=strict_registry)
    sim = strict.ice.freeze_cluster(60000).simulate()
    sim.commit([ops[1].sign_proposal(sim), ops[2].sign_proposal(sim)])
    seen += 1
    assert audit_records(strict, seen)[-1]["outcome"]["Rejected"]["kind"] == "ice_cooldown_active"


def test_log_records_reach_a_deck_filtered_and_in_their_documented_shape(sdk):
    deck = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([9]) * 32), {"snapshot_poll_interval_ms": 5})
    h = sdk.register_daemon(Daemon(), ident(1))
    h.publish_log("info", "quiet")
    h.publish_log("WARNING", "loud")
    stream = deck.subscribe_logs({"min_level": "Warn"})
    record = next(stream)
    assert list(record) == ["seq", "ts_ms", "level", "daemon_id", "node_id", "message"]
    assert (record["level"], record["message"], record["daemon_id"]) == ("warn", "loud", h.daemon_id)
    stream.close()


# --- the asyncio twins -----------------------------------------------------------------------


def test_async_sdk_takes_the_sync_one_over():
    s = DazaDeDaemonSdk.start(FAST)
    a = AsyncDazaDeDaemonSdk.from_sync(s)
    assert repr(a) == "AsyncDazaDeDaemonSdk(active=true)"
    with pytest.raises(DazaDeSdkError) as e:
        s.register_daemon(Daemon(), ident(1))
    assert kind_of(e) == ("already_shutdown", "DazaDeDaemonSdk was already consumed by shutdown")
    with pytest.raises(DazaDeSdkError) as e:
        AsyncDazaDeDaemonSdk.from_sync(s)
    assert kind_of(e) == ("already_shutdown", "DazaDeDaemonSdk was already consumed")
    with pytest.raises(TypeError):
        AsyncDazaDeDaemonSdk.from_sync(object())
    del s  # the async SDK works on without the synchronous one

    async def main():
        h = a.register_daemon(Daemon("x"), ident(1))
        assert isinstance(h, AsyncDazaDeDaemonHandle) and a.dropped_control_events() == 0
        results = await asyncio.gather(a.shutdown(), a.shutdown(), return_exceptions=True)
        assert sorted(type(r).__name__ for r in results) == ["DazaDeSdkError", "NoneType"]
        assert [r.kind for r in results if r is not None] == ["already_shutdown"]
        assert repr(a) == "AsyncDazaDeDaemonSdk(active=false)"
        with pytest.raises(DazaDeSdkError) as e:
            a.register_daemon(Daemon(), ident(2))
        assert kind_of(e) == ("already_shutdown", "DazaDeDaemonSdk was already consumed")

    asyncio.run(main())


def test_async_handle_lock_and_lifecycle(sdk):
    sync = sdk.register_daemon(Daemon("h"), ident(1))
    h = AsyncDazaDeDaemonHandle.from_sync(sync)
    assert (h.daemon_id, h.daemon_name) == (sync.daemon_id, "h")
    assert repr(sync).endswith("active=false)")
    with pytest.raises(DazaDeSdkError) as e:
        AsyncDazaDeDaemonHandle.from_sync(sync)
    assert kind_of(e) == ("already_shutdown", "daemon handle was already consumed")
    with pytest.raises(OverflowError):
        h.next_control(-1)

    async def main():
        pending = asyncio.ensure_future(h.next_control(300))
        await asyncio.sleep(0.1)
        with pytest.raises(DazaDeSdkError) as e:
            h.publish_log("info", "x")
        assert kind_of(e) == ("busy", "another async task holds the handle's lock")
        assert repr(h).endswith("active=true)")
        assert await pending is None
        h.publish_log("info", "x")
        await h.graceful_shutdown(0)
        assert repr(h).endswith("active=false)")
        assert await h.next_control(0) is None and h.try_next_control() is None
        with pytest.raises(DazaDeSdkError) as e:
            h.publish_log("info", "x")
        assert kind_of(e) == ("already_shutdown", "daemon handle was already consumed")
        with pytest.raises(DazaDeSdkError):
            await h.graceful_shutdown(0)

    asyncio.run(main())
    sdk.register_daemon(Daemon(), ident(1)).graceful_shutdown(0)


def test_refresh_metadata_sees_maintenance_begin(sdk):
    h = sdk.register_daemon(Daemon(), ident(1))
    deck = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([9]) * 32))
    deck.admin.enter_maintenance(0, 60_000)
    assert h.next_control(30_000)["kind"] == "DrainStart"
    assert h.metadata()["maintenance_state"] == {"kind": "Active"}, "the cached view until a refresh"
    end = time.monotonic() + 30
    state = h.refresh_metadata()["maintenance_state"]
    while state["kind"] != "EnteringMaintenance" and time.monotonic() < end:
        time.sleep(0.01)
        state = h.refresh_metadata()["maintenance_state"]
    assert list(state) == ["kind", "since_ms", "deadline_remaining_ms"]
    assert state["kind"] == "EnteringMaintenance" and isinstance(state["since_ms"], int)
    assert state["deadline_remaining_ms"] is None or 0 < state["deadline_remaining_ms"] <= 60_000
    assert h.metadata()["maintenance_state"] == state


def test_a_peer_never_heard_from_has_no_health(sdk):
    # Node 9 is only named by an operator's command: its health is unknown,
    # as the status document's null says, not "Healthy".
    h = sdk.register_daemon(Daemon(), ident(1))
    deck = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([9]) * 32))
    try:
        deck.admin.enter_maintenance(9, 60_000)
        end = time.monotonic() + 30
        while 9 not in h.refresh_metadata()["peers"] and time.monotonic() < end:
            time.sleep(0.01)
        peer = h.metadata()["peers"][9]
        status = json.loads(deck.status())["peers"]["9"]
        assert peer["health"] is None and status["health"] is None
        assert peer["maintenance"] == status["maintenance"]
    finally:
        deck.close()


def test_a_forked_child_cannot_publish_a_log_line_no_loop_reads(sdk):
    h = sdk.register_daemon(Daemon(), ident(1))
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            h.publish_log("info", "from the child")
            text = "accepted"
        except RuntimeError as e:
            text = str(e)
        except BaseException as e:  # noqa: BLE001 - whatever it is, the parent reports it
            text = repr(e)
        os.write(w, text.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        text = f.read()
    os.waitpid(pid, 0)
    assert text == "the runtime belongs to the parent process and cannot be used after fork()"
    assert h.publish_log("info", "from the parent") is None


def test_a_forked_child_gets_no_receipt_for_a_deck_commit_no_loop_reads(sdk):
    ops = [OperatorIdentity.from_seed(bytes([n]) * 32) for n in (1, 2)]
    registry = OperatorRegistry()
    for op in ops:
        registry.register(op)
    attached = DeckClient.from_dazade(sdk, ops[0], {"ice_signature_threshold": 1}, operator_registry=registry)
    standalone = DeckClient(bytes([3]) * 32)
    proposal = attached.ice.freeze_cluster(60000).simulate()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        texts = []
        for call in (lambda: attached.admin.cordon(1), lambda: standalone.admin.cordon(1),
                     lambda: proposal.commit([ops[0].sign_proposal(proposal)])):
            try:
                call()
                texts.append("accepted")
            except RuntimeError as e:
                texts.append(str(e))
            except BaseException as e:  # noqa: BLE001 - whatever it is, the parent reports it
                texts.append(repr(e))
        os.write(w, "\n".join(texts).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        texts = f.read().split("\n")
    os.waitpid(pid, 0)
    assert texts == ["the runtime belongs to the parent process and cannot be used after fork()"] * 3
    try:
        assert attached.admin.cordon(1)["event_kind"] == "cordon"
        assert proposal.commit([ops[0].sign_proposal(proposal)])["event_kind"] == "freeze_cluster"
    finally:
        standalone.close()


def test_async_handle_waits_queue_in_order_and_a_cancelled_shutdown_unregisters(sdk):
    h = AsyncDazaDeDaemonHandle.from_sync(sdk.register_daemon(Daemon(), ident(1)))

    async def main():
        first = asyncio.ensure_future(h.next_control(200))
        second = asyncio.ensure_future(h.next_control(200))
        t0 = time.monotonic()
        assert await first is None and await second is None
        assert time.monotonic() - t0 >= 0.35, "the second wait starts when the first ends"
        leaving = asyncio.ensure_future(h.graceful_shutdown(60_000))
        await asyncio.sleep(0.2)
        leaving.cancel()
        with pytest.raises(asyncio.CancelledError):
            await leaving

    asyncio.run(main())
    end = time.monotonic() + 10
    while True:  # the cancelled shutdown lets the daemon go at once
        try:
            sdk.register_daemon(Daemon(), ident(1)).graceful_shutdown(0)
            break
        except DazaDeSdkError:
            assert time.monotonic() < end
            time.sleep(0.01)


def test_a_next_control_cancelled_after_its_event_came_leaves_it_to_the_next(sdk):
    h = AsyncDazaDeDaemonHandle.from_sync(sdk.register_daemon(Daemon(), ident(1)))
    deck = DeckClient.from_dazade(sdk, OperatorIdentity.from_seed(bytes([9]) * 32))

    async def main():
        pending = h.next_control(30_000)
        deck.admin.enter_maintenance(0, 60_000)
        # The loop is held up: the wait takes the event and its outcome waits
        # for the loop, which sees the cancel first.
        time.sleep(0.5)
        pending.cancel()
        event = await h.next_control(30_000)
        assert event is not None and event["kind"] == "DrainStart"
        await h.graceful_shutdown(0)

    asyncio.run(main())


def test_capability_dicts_are_checked_and_nothing_more(sdk):
    h = sdk.register_daemon(Daemon(), ident(1))
    assert h.publish_capabilities() is None
    assert h.publish_capabilities(None) is None
    assert h.publish_capabilities({"hardware": {"cpu_cores": 4}, "tags": ["gpu"]}) is None
    with pytest.raises(TypeError):
        h.publish_capabilities(5)
    for caps, message in [
        ({"hardware": {"cpu_cores": "four"}}, "TypeError: "),
        ({"hardware": {"cpu_cores": -1}}, "OverflowError: "),
        ({"tags": [object()]}, "TypeError: "),
        ({"tools": [5]}, "TypeError: tools items must be dicts"),
        ({"gpu": 1, "hardware": {"gpu": []}}, 'TypeError: field "gpu" must be a dict'),
        ({"models": [{"modalities": ["Smell"]}]}, "ValueError: Invalid modality: smell. Use one of: "),
    ]:
        with pytest.raises(DazaDeSdkError) as e:
            h.publish_capabilities(caps)
        assert e.value.kind == "invalid_capabilities" and e.value.message.startswith(message), caps
    h.graceful_shutdown(0)
    with pytest.raises(TypeError):
        h.publish_capabilities(5)
    with pytest.raises(DazaDeSdkError) as e:
        h.publish_capabilities({})
    assert e.value.kind == "already_shutdown"


def test_a_blocking_process_stalls_no_other_daemon():
    release = threading.Event()
    entered = threading.Event()

    def stuck(event):
        entered.set()
        release.wait(30)
        return [b"late"]

    results = {}
    t = threading.Thread(target=lambda: results.setdefault("stuck", probe(with_attrs(process=stuck), "process", b"")))
    t.start()
    assert entered.wait(30)
    assert probe(with_attrs(process=lambda e: [e["payload"]]), "process", b"quick") == [b"quick"]
    release.set()
    t.join()
    assert results["stuck"] == [b"late"]


def test_a_dict_parameter_given_an_int_is_refused_in_the_module_wording(sdk):
    op = OperatorIdentity.from_seed(bytes([9]) * 32)
    deck = DeckClient.from_dazade(sdk, op)
    handle = sdk.register_daemon(Daemon("sync"), ident(1))
    async_handle = AsyncDazaDeDaemonHandle.from_sync(sdk.register_daemon(Daemon("async"), ident(2)))
    cases = [
        (lambda: DazaDeDaemonSdk.start(5), "config"),
        (lambda: handle.publish_capabilities(5), "caps"),
        (lambda: async_handle.publish_capabilities(5), "caps"),
        (lambda: DeckClient(bytes(32), 5), "dazade_config"),
        (lambda: DeckClient(bytes(32), None, 5), "deck_config"),
        (lambda: DeckClient.from_dazade(sdk, op, 5), "config"),
        (lambda: deck.subscribe_logs(5), "filter"),
        (lambda: deck.ice.flush_avoid_lists(5), "scope"),
        (lambda: OperatorRegistry().verify(5, b""), "signature"),
    ]
    try:
        for call, argument in cases:
            with pytest.raises(TypeError) as e:
                call()
            assert str(e.value) == "'int' object is not an instance of 'dict'", argument
            assert names(e, argument), (argument, getattr(e.value, "__notes__", None))
    finally:
        deck.close()

"""Settings dicts a caller hands to the Python classes: a key the class does
not read is ignored (whatever its value), while a wrongly typed value under
a key it reads is refused with that key named. The blob adapter's overflow
dict is the one that refuses unknown keys (tests/test_blob_mesh.py)."""

import pytest

from orv import (
    DaemonError,
    DaemonRuntime,
    DazaDeDaemonSdk,
    DazaDeSdkError,
    DeckClient,
    DeckSdkError,
    OperatorIdentity,
    OrvMesh,
)

PSK = "5e" * 32
SEED = bytes([7]) * 32
UNKNOWN = {"no_such_key": object(), "Tick_Interval_Ms": "not read either"}


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def test_unknown_keys_are_ignored_and_known_keys_still_apply():
    sdk = DazaDeDaemonSdk.start(dict(UNKNOWN, tick_interval_ms=10))
    try:
        op = OperatorIdentity.from_seed(SEED)
        attached = DeckClient.from_dazade(sdk, op, dict(UNKNOWN))
        attached.close()
    finally:
        sdk.shutdown()
    deck = DeckClient(SEED, dict(UNKNOWN, tick_interval_ms=10), dict(UNKNOWN, snapshot_poll_interval_ms=5))
    try:
        stream = deck.subscribe_logs(dict(UNKNOWN))
        assert stream is not None
        assert deck.ice.flush_avoid_lists(dict(UNKNOWN, kind="local", node=3, peer="not read")) is not None
    finally:
        deck.close()


@pytest.mark.parametrize("build, exc, kind, text", [
    (lambda: DazaDeDaemonSdk.start({"tick_interval_ms": "10"}), DazaDeSdkError, "invalid_config",
     "tick_interval_ms must be int: TypeError: "),
    (lambda: DazaDeDaemonSdk.start({"this_node": 1.0}), DazaDeSdkError, "invalid_config",
     "this_node must be int: TypeError: "),
    (lambda: DeckClient(SEED, None, {"ice_signature_threshold": "1"}), DeckSdkError, "invalid_config",
     "ice_signature_threshold must be int: TypeError: "),
    (lambda: DeckClient(SEED, None, {"snapshot_poll_interval_ms": -5}), DeckSdkError, "invalid_config",
     "snapshot_poll_interval_ms must be int: OverflowError: "),
])
def test_a_wrongly_typed_value_is_refused_naming_its_key(build, exc, kind, text):
    with pytest.raises(exc) as e:
        build()
    assert e.value.kind == kind
    assert e.value.message.startswith(text), e.value.message


def test_migration_options_ignore_unknown_keys_and_refuse_wrong_types(mesh):
    rt = DaemonRuntime(mesh)
    try:
        # Read and accepted: the call gets as far as the runtime, which is not started.
        with pytest.raises(DaemonError) as e:
            rt.start_migration_with(1, 2, 3, dict(UNKNOWN, transport_identity=False, retry_not_ready_ms=0))
        assert "not ready" in str(e.value)
        for opts, text in [({"transport_identity": 1}, "daemon: transport_identity must be bool: TypeError: "),
                           ({"retry_not_ready_ms": -1},
                            "daemon: retry_not_ready_ms must be non-negative int: OverflowError: ")]:
            with pytest.raises(DaemonError) as e:
                rt.start_migration_with(1, 2, 3, opts)
            assert str(e.value).startswith(text), str(e.value)
    finally:
        rt.shutdown()

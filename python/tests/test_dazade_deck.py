"""The operator deck from Python: identities, the registry and verifier,
admin commands, ICE proposals committed with signatures made in other
processes, and the audit that records what the loop decided."""

import json
import os
import subprocess
import sys
import time

import pytest

from orv import AdminVerifier, DeckClient, DeckSdkError, DazaDeSdkError, OperatorIdentity, OperatorRegistry

HERE = os.path.dirname(__file__)
FAST = {"tick_interval_ms": 10}


def seed(n):
    return bytes([n]) * 32


def audit_until(deck, count, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        records = [json.loads(r) for r in deck.audit().collect()]
        if len(records) >= count:
            return records
        time.sleep(0.01)
    raise AssertionError(f"audit did not reach {count} records")


def sign_in_child(n, payload):
    """The operator of seed n signs `payload` in its own process."""
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "dazade_operator.py"), seed(n).hex()],
        input=payload.hex() + "\n",
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        check=True,
    )
    d = json.loads(out.stdout)
    return {"operator_id": d["operator_id"], "signature": bytes.fromhex(d["signature"])}


@pytest.fixture
def registry():
    r = OperatorRegistry()
    for n in (1, 2, 3):
        r.register(OperatorIdentity.from_seed(seed(n)))
    return r


def test_identity_forms():
    a = OperatorIdentity.from_seed(seed(7))
    b = OperatorIdentity.from_seed(seed(7))
    assert a.operator_id == b.operator_id and a.public_key() == b.public_key()
    assert a.sign_payload(b"") == b.sign_payload(b"")
    assert len(a.sign_payload(b"")["signature"]) == 64
    assert list(a.sign_payload(b"x")) == ["operator_id", "signature"]
    assert repr(a) == f"OperatorIdentity(operator_id={a.operator_id:#x})"
    assert OperatorIdentity.generate().public_key() != OperatorIdentity.generate().public_key()
    for n in (31, 33):
        with pytest.raises(DeckSdkError) as e:
            OperatorIdentity.from_seed(bytes(n))
        assert (e.value.kind, e.value.message) == ("invalid_argument", f"seed must be 32 bytes, got {n}")
    with pytest.raises(TypeError):
        OperatorIdentity.from_seed(bytearray(32))


def test_registry_and_verifier(registry):
    a = OperatorIdentity.from_seed(seed(1))
    payload = b"payload"
    sig = a.sign_payload(payload)
    registry.verify(sig, payload)
    cases = [
        ({"operator_id": 5, "signature": bytes(64)}, "not_authorized",
         "operator 5 is not registered in the cluster's operator policy"),
        ({"operator_id": a.operator_id, "signature": bytes(63)}, "signature_invalid",
         f"operator {a.operator_id} signature invalid: signature is not 64 bytes (got 63)"),
        ({"operator_id": a.operator_id}, "invalid_signature", "signature dict missing required key 'signature'"),
    ]
    for d, kind, message in cases:
        with pytest.raises(DeckSdkError) as e:
            registry.verify(d, payload)
        assert (e.value.kind, e.value.message) == (kind, message)
    with pytest.raises(DeckSdkError, match="operator_id must be int: "):
        registry.verify({"operator_id": -1, "signature": b""}, payload)
    # Bytes, a bytearray or a sequence of 0..255 is read as the signature;
    # a str, or an iterable that is no sequence, is refused.
    raw = sig["signature"]
    for form in (bytearray(raw), list(raw), tuple(raw)):
        registry.verify({"operator_id": a.operator_id, "signature": form}, payload)
    for form in ("ab", {1, 2}, (b for b in raw), iter(raw), 5, None, [256], [-1]):
        with pytest.raises(DeckSdkError) as e:
            registry.verify({"operator_id": a.operator_id, "signature": form}, payload)
        assert e.value.kind == "invalid_signature", form
        assert e.value.message.startswith("signature must be bytes: "), (form, e.value.message)
    with pytest.raises(DeckSdkError) as e:
        registry.verify_bundle([sig, sig], payload, 2)
    assert e.value.message == "insufficient signatures: got 1, required 2"
    with pytest.raises(DeckSdkError) as e:
        registry.verify_bundle([{"operator_id": 9, "signature": b""}] * 65, payload, 2)
    assert e.value.message == "insufficient signatures: got 65, required 2"
    registry.verify_bundle([], payload, 0)
    # Every argument is converted before any dict is read.
    bad = [{"operator_id": a.operator_id}]
    with pytest.raises(TypeError) as t:
        registry.verify_bundle(bad, bytearray(payload), 1)
    assert "payload" in " ".join(getattr(t.value, "__notes__", [])) + str(t.value)
    with pytest.raises(OverflowError):
        registry.verify_bundle(bad, payload, -1)
    with pytest.raises(DeckSdkError, match="missing required key 'signature'"):
        registry.verify_bundle(bad, payload, 1)
    with pytest.raises(DeckSdkError) as e:
        registry.insert(1, bytes(31))
    assert e.value.message == "public_key must be 32 bytes, got 31"
    assert repr(OperatorRegistry()) == "OperatorRegistry(operators=0)"
    assert repr(AdminVerifier(registry, 0)) == (
        "AdminVerifier(threshold=1, freshness_ms=300000, future_skew_ms=30000, ice_cooldown_ms=300000)")
    v = AdminVerifier.with_full_policy(registry, 3, 0, 0, 0)
    assert (v.threshold, v.freshness_window_ms, v.future_skew_ms, v.ice_cooldown_ms) == (3, 0, 0, 0)


def test_admin_commands_are_numbered_and_audited_unverified():
    deck = DeckClient(seed(9), FAST)
    try:
        assert repr(deck) == f"DeckClient(operator_id={OperatorIdentity.from_seed(seed(9)).operator_id:#x})"
        r1 = deck.admin.drain(1, 1500)
        r2 = deck.admin.drop_replicas(2, [5, 6])
        assert (r1["commit_id"], r2["commit_id"], r2["event_kind"]) == (1, 2, "drop_replicas")
        assert r1["operator_id"] == deck.identity().operator_id
        deck.admin.enter_maintenance(1)
        records = audit_until(deck, 3)
        assert records[2]["event"] == {"Drain": {"node": 1, "drain_for": {"secs": 1, "nanos": 500000000}}}
        assert records[0]["event"] == {"EnterMaintenance": {"node": 1, "drain_for": None}}
        assert all(r["outcome"] == "Unverified" and r["operator_ids"] == [] for r in records)
        assert [json.loads(r)["seq"] for r in deck.audit().recent(2).collect()] == [3, 2]
    finally:
        deck.close()
    deck.close()
    with pytest.raises(DeckSdkError) as e:
        deck.admin.cordon(1)
    assert (e.value.kind, e.value.message) == ("loop_closed", "DazaDE loop has exited")


def test_configuration_refusals():
    with pytest.raises(DeckSdkError) as e:
        DeckClient(bytes(31))
    assert e.value.message == "operator_seed must be exactly 32 bytes; got 31"
    assert str(e.value).startswith("<<deck-sdk-kind:invalid_argument>>")
    with pytest.raises(DeckSdkError) as e:
        DeckClient(seed(1), None, {"snapshot_poll_interval_ms": "x"})
    assert e.value.message.startswith("snapshot_poll_interval_ms must be int: TypeError: ")
    with pytest.raises(DeckSdkError) as e:
        DeckClient(seed(1), None, {"ice_signature_threshold": -1})
    assert e.value.message.startswith("ice_signature_threshold must be int: OverflowError: ")
    for key, value in [("event_queue_capacity", 0), ("event_queue_capacity", 2**61), ("action_queue_capacity", 0),
                       ("tick_interval_ms", 0)]:
        with pytest.raises(DazaDeSdkError) as e:
            DeckClient(seed(1), {key: value})
        assert e.value.kind == "invalid_config" and e.value.message.startswith(key), e.value.message
    with pytest.raises(DazaDeSdkError) as e:
        DeckClient(seed(1), {"this_node": "a"}, {"ice_signature_threshold": "b"})
    assert e.value.message.startswith("this_node must be int: ")


def test_ice_signed_in_separate_processes(registry):
    deck = DeckClient(seed(9), FAST, {"ice_signature_threshold": 2}, operator_registry=registry)
    try:
        sim = deck.ice.force_restart_daemon(4, "indexer").simulate()
        payload = sim.signing_payload()
        assert payload[26:58] == sim.blast_hash()
        assert int.from_bytes(payload[18:26], "little") == sim.issued_at_ms
        s1, s2 = sign_in_child(1, payload), sign_in_child(2, payload)
        receipt = sim.commit([s1, s2])
        assert receipt["event_kind"] == "force_restart_daemon"
        record = audit_until(deck, 1)[0]
        assert record["outcome"] == "Accepted"
        assert record["operator_ids"] == [s1["operator_id"], s2["operator_id"]]

        sim = deck.ice.force_restart_daemon(4, "indexer").simulate()
        once = sign_in_child(1, sim.signing_payload())
        with pytest.raises(DeckSdkError) as e:
            sim.commit([once, once])
        assert e.value.message == "ICE commit requires 2 distinct operator signatures; got 1 distinct"

        # A signature over another issued-at time does not cover this proposal.
        sim = deck.ice.force_restart_daemon(4, "indexer").simulate()
        altered = bytearray(sim.signing_payload())
        altered[18] ^= 1
        with pytest.raises(DeckSdkError) as e:
            sim.commit([sign_in_child(1, bytes(altered)), sign_in_child(2, bytes(altered))])
        assert e.value.kind == "signature_invalid"

        sim = deck.ice.thaw_cluster().simulate()
        with pytest.raises(DeckSdkError) as e:
            sim.commit([{"operator_id": s1["operator_id"], "signature": os.urandom(64)},
                        {"operator_id": s2["operator_id"], "signature": os.urandom(64)}])
        assert e.value.kind == "signature_invalid"
        with pytest.raises(DeckSdkError) as e:
            sim.commit([])
        assert e.value.kind == "already_committed"
    finally:
        deck.close()


def test_random_signatures_without_a_registry_are_audited_unverified():
    deck = DeckClient(seed(9), FAST)
    try:
        sim = deck.ice.thaw_cluster().simulate()
        sim.commit([{"operator_id": 12, "signature": os.urandom(64)}])
        record = audit_until(deck, 1)[0]
        assert record["outcome"] == "Unverified"
        assert record["operator_ids"] == [12]
    finally:
        deck.close()


def test_signature_count_against_the_threshold():
    # Fewer records than the threshold are refused before anything reaches
    # the loop; a threshold of 0 asks for none.
    for threshold, signatures, refused in [(0, 0, False), (1, 0, True), (2, 1, True), (1, 1, False)]:
        deck = DeckClient(seed(9), FAST, {"ice_signature_threshold": threshold})
        try:
            sim = deck.ice.thaw_cluster().simulate()
            sigs = [{"operator_id": 12 + i, "signature": os.urandom(64)} for i in range(signatures)]
            if refused:
                with pytest.raises(DeckSdkError) as e:
                    sim.commit(sigs)
                assert e.value.kind == "insufficient_signatures"
                assert e.value.message == f"ICE commit requires {threshold} operator signatures; got {signatures}"
            else:
                assert sim.commit(sigs)["commit_id"] == 1
                assert audit_until(deck, 1)[0]["outcome"] == "Unverified"
        finally:
            deck.close()


def test_proposal_lifecycle_and_payload_bytes():
    deck = DeckClient(seed(9), FAST)
    try:
        p = deck.ice.freeze_cluster(1500)
        assert repr(p) == f"IceProposal(consumed=false, issued_at_ms={p.issued_at_ms})"
        sim = p.simulate()
        assert repr(p).startswith("IceProposal(consumed=true")
        with pytest.raises(DeckSdkError) as e:
            p.simulate()
        assert e.value.kind == "already_simulated"
        assert json.loads(sim.blast_radius())["estimated_drain_delay"] == {"secs": 1, "nanos": 500000000}
        assert sim.issued_at_ms == p.issued_at_ms
        thaw = deck.ice.thaw_cluster().simulate().signing_payload()
        assert len(thaw) == 59 and thaw[-1] == 0x01
        assert deck.ice.kill_migration(300).simulate().signing_payload()[-3:] == bytes([0x06, 0xAC, 0x02])
        assert deck.ice.force_restart_daemon(1, "").simulate().signing_payload()[-3:] == bytes([0x04, 0x01, 0x00])
        scopes = [
            ({"kind": "Global", "node": "x"}, None),
            ({"kind": "GLOBAL"}, "scope.kind must be 'global' | 'local' | 'on_peer'; got \"GLOBAL\""),
            ({}, "scope dict missing required key 'kind'"),
            ({"kind": "local"}, "scope 'local' requires 'node' int"),
            ({"kind": "on_peer", "node": 1}, "scope 'on_peer' requires 'peer' int"),
        ]
        for scope, message in scopes:
            if message is None:
                deck.ice.flush_avoid_lists(scope)
                continue
            with pytest.raises(DeckSdkError) as e:
                deck.ice.flush_avoid_lists(scope)
            assert (e.value.kind, e.value.message) == ("invalid_avoid_scope", message)
        with pytest.raises(DeckSdkError, match="^<<deck-sdk-kind:invalid_avoid_scope>>node must be int: "):
            deck.ice.flush_avoid_lists({"kind": "local", "node": None})
    finally:
        deck.close()


def test_freeze_gates_admin_commands():
    deck = DeckClient(seed(9), FAST)
    try:
        sim = deck.ice.freeze_cluster(60_000).simulate()
        sim.commit([OperatorIdentity.from_seed(seed(1)).sign_proposal(sim)])
        audit_until(deck, 1)
        deck.admin.drain(1, 10)
        rejected = audit_until(deck, 2)[0]
        assert rejected["outcome"] == {"Rejected": {
            "kind": "freeze_in_effect",
            "message": "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock"}}
        assert json.loads(deck.status())["freeze_remaining_ms"] is not None
    finally:
        deck.close()


def test_signed_thaw_commits_after_the_cluster_froze_since_its_simulation():
    deck = DeckClient(seed(9), FAST)
    operator = OperatorIdentity.from_seed(seed(1))
    try:
        thaw = deck.ice.thaw_cluster().simulate()
        assert json.loads(thaw.blast_radius())["warnings"] == ["ThawHasNoFreezeToCancel"]
        thaw_signature = operator.sign_proposal(thaw)
        freeze = deck.ice.freeze_cluster(60_000).simulate()
        freeze.commit([operator.sign_proposal(freeze)])
        end = time.monotonic() + 10.0
        while json.loads(deck.status())["freeze_remaining_ms"] is None:
            assert time.monotonic() < end, "the freeze never reached the snapshot"
            time.sleep(0.01)
        # The preview the operator signed no longer matches the cluster; the
        # commit is still handed to the loop, which decides on its own.
        receipt = thaw.commit([thaw_signature])
        assert receipt["event_kind"] == "thaw_cluster"
        assert [r["event"] for r in audit_until(deck, 2)] == ["ThawCluster", {"FreezeCluster": {
            "ttl": {"secs": 60, "nanos": 0}}}]
    finally:
        deck.close()


def test_dropping_a_client_stops_its_loop():
    deck = DeckClient(seed(9), FAST)
    admin = deck.admin
    del deck
    with pytest.raises(DeckSdkError) as e:
        admin.cordon(1)
    assert e.value.kind == "loop_closed"


def test_audit_filters_change_the_builder_they_are_called_on():
    deck = DeckClient(seed(12), FAST)
    try:
        for node in range(5):
            deck.admin.cordon(node)
        audit_until(deck, 5)
        q = deck.audit()
        assert q.recent(2) is q
        # A filter set on a kept builder applies to its later collect().
        assert [json.loads(r)["seq"] for r in q.collect()] == [5, 4]
        assert q.since(4) is q and q.between(0, 2**64 - 1) is q
        assert [json.loads(r)["seq"] for r in q.collect()] == [5]
        assert q.by_operator(operator_id=7) is q and q.collect() == []
        assert deck.audit().force_only().collect() == []
        assert [json.loads(r)["seq"] for r in deck.audit().recent(limit=1).collect()] == [5]
        assert deck.audit().recent(0).collect() == []
        with pytest.raises(OverflowError):
            deck.audit().since(-1)
    finally:
        deck.close()


def test_admin_docstrings():
    assert DeckClient.admin.__doc__ == ("Typed admin-event surface. Each method commits an\n"
                                        "`AdminEvent` variant + returns a `ChainCommit` dict.")
    from orv import AdminCommands
    assert AdminCommands.drain.__doc__.endswith(
        "Drain a node — start draining workloads. `drain_for_ms` is\n"
        "the maximum drain duration in milliseconds (substrate\nhonors this as a deadline).")
    assert AdminCommands.enter_maintenance.__doc__.endswith(
        "Enter maintenance mode on a node. `drain_for_ms = None`\n"
        "uses substrate-default deadline; pass `int` ms for an\nexplicit deadline.")


def test_a_signatures_argument_that_does_not_convert_is_named_once():
    deck = DeckClient(seed(9), FAST)
    try:
        simulated = deck.ice.thaw_cluster().simulate()
        calls = [
            lambda bad: simulated.commit(bad),
            lambda bad: OperatorRegistry().verify_bundle(bad, b"payload", 1),
        ]
        for call in calls:
            for bad, text in [(5, "'int' object is not an instance of 'Sequence'"),
                              ("ab", "Can't extract `str` to `Vec`"),
                              ([5], "'int' object is not an instance of 'dict'")]:
                with pytest.raises(TypeError) as e:
                    call(bad)
                assert str(e.value) == text
                assert e.value.__notes__ == ["while processing 'signatures'"]
    finally:
        deck.close()

"""CapabilityGateway and AsyncCapabilityGateway in one process: the
construction refusals and what is accepted, repr and the pin store path,
the org caller slot, the operator verbs, and the paid A2A verbs' refusals,
listing order and resolution texts over a purchase store written by the
test. Search, describe and invoke are test_mcp_gateway.py's."""

import json
import time

import pytest

from orv import OrvMesh
from orv._orv import AsyncCapabilityGateway, CapabilityGateway, DelegationChain, Identity

PSK = "5d" * 32
NEEDS_POLICY = ("paid A2A needs payment_policy_path= at construction (the shared spend-policy store every outbound "
                "payment is reserved against)")
NEEDS_STORE = ("paid A2A needs a2a_purchase_path= at construction (the durable purchase store: one attempt per "
               "(caller, provider, task id), which is what makes a lost pay reply recoverable instead of a second "
               "charge)")


@pytest.fixture(scope="module")
def consumer():
    """A started node for the gateways to stand on."""
    node = OrvMesh("127.0.0.1:0", PSK)
    node.start()
    yield node
    node.shutdown()


def s(text):
    return json.loads(text)


LEAF = Identity.from_seed(bytes([3] * 32))
CHAIN = DelegationChain.derive_gateway(Identity.from_seed(bytes([1] * 32)), Identity.from_seed(bytes([2] * 32)), LEAF,
                                       3600).to_bytes()
TOGETHER = "delegation_leaf and delegation_chain must be provided together"
NOT_CALLABLE = "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)"
NO_POLICY = ("payment_profile / payment_unsafe_mock_auto_allow / a payment signer require payment_policy_path (the "
             "shared spend-policy store)")
PURCHASE_WITHOUT_POLICY = (
    "a2a_purchase_path requires payment_policy_path (the shared spend-policy store every outbound payment is "
    "reserved against) \u2014 a purchase store with no spend policy would record payments nothing ever authorized")


def sign(text):
    return "0x00"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"delegation_leaf": LEAF}, ValueError, TOGETHER),
    ({"delegation_chain": b"\x01"}, ValueError, TOGETHER),
    ({"delegation_leaf": LEAF, "delegation_chain": b"\x01" + bytes(10)}, ValueError,
     "delegation_chain is not a valid chain: InvalidFormat"),
    ({"delegation_leaf": Identity.from_seed(bytes([1] * 32)), "delegation_chain": CHAIN}, ValueError,
     "delegation_chain's leaf does not match delegation_leaf's entity id"),
    ({"payment_signer": 5}, ValueError, NOT_CALLABLE),
    ({"payment_signer_svm": 5, "payment_signer_svm_address": "a"}, ValueError, NOT_CALLABLE),
    ({"payment_signer_address": "0xabc"}, ValueError,
     "payment_signer and payment_signer_address must be provided together (the address names the payer; the callable "
     "signs its typed intent)"),
    ({"payment_profile": "production"}, ValueError, NO_POLICY),
    ({"payment_unsafe_mock_auto_allow": True}, ValueError, NO_POLICY),
    ({"payment_signer_address": "0x1", "payment_signer": sign}, ValueError, NO_POLICY),
    ({"a2a_purchase_path": "/tmp/p.json"}, ValueError, PURCHASE_WITHOUT_POLICY),
    ({"payment_policy_path": "/tmp/x.json", "payment_profile": "Production"}, ValueError,
     'unknown payment profile "Production" (expected "production" or "dev_test")'),
    ({"payment_policy_path": "/tmp/x.json", "payment_profile": "Dev_Test"}, ValueError,
     'unknown payment profile "Dev_Test" (expected "production" or "dev_test")'),
    ({"pin_store_path": 3}, TypeError, None),
    ({"delegation_leaf": 5, "delegation_chain": CHAIN}, TypeError, None),
    ({"delegation_leaf": LEAF, "delegation_chain": "text"}, TypeError, None),
    ({"payment_unsafe_mock_auto_allow": 1}, TypeError, None),
    ({"unknown": 1}, TypeError, None),
])
def test_construction_refusals(consumer, kwargs, exc, message):
    with pytest.raises(exc) as e:
        CapabilityGateway(consumer, **kwargs)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("kwargs", [
    {},
    {"delegation_leaf": LEAF, "delegation_chain": CHAIN},
    {"delegation_leaf": LEAF, "delegation_chain": bytearray(CHAIN)},
    {"payment_policy_path": "/tmp/x", "payment_profile": "dev-test"},
    {"payment_unsafe_mock_auto_allow": False},
    {"payment_policy_path": "/tmp/x", "a2a_purchase_path": "/tmp/y"},
])
def test_construction_accepts(consumer, kwargs):
    assert CapabilityGateway(consumer, **kwargs)


def test_construction_describes_itself_and_touches_no_file(consumer, tmp_path):
    g = CapabilityGateway(consumer)
    assert repr(g) == "CapabilityGateway(pin_store=None)" and g.pin_store_path is None
    windows = CapabilityGateway(consumer, pin_store_path="C:\\p\\pins.json")
    assert repr(windows) == 'CapabilityGateway(pin_store="C:\\\\p\\\\pins.json")'
    assert windows.pin_store_path == "C:\\p\\pins.json"
    a = AsyncCapabilityGateway(consumer, pin_store_path="pins.json")
    assert repr(a) == 'AsyncCapabilityGateway(pin_store="pins.json")'
    with pytest.raises(TypeError):
        AsyncCapabilityGateway(consumer, a2a_purchase_path="x")
    with pytest.raises(TypeError):
        CapabilityGateway(5)
    # One callable may sign for all three namespaces, each with its own address.
    CapabilityGateway(consumer, payment_policy_path=str(tmp_path / "p.json"), payment_profile="dev-test",
                      payment_signer=sign, payment_signer_address="a", payment_signer_svm=sign,
                      payment_signer_svm_address="b", payment_signer_xrpl=sign, payment_signer_xrpl_address="c",
                      a2a_purchase_path=str(tmp_path / "a.json"))
    assert not (tmp_path / "p.json").exists() and not (tmp_path / "a.json").exists()


def test_a_shut_down_mesh_is_refused_after_the_delegation_and_before_the_purchase_path():
    m = OrvMesh("127.0.0.1:0", PSK)
    m.start()
    m.shutdown()
    with pytest.raises(RuntimeError) as e:
        CapabilityGateway(m, a2a_purchase_path="/tmp/p.json")
    assert str(e.value) == "MeshNode has been shut down"
    with pytest.raises(ValueError) as e:
        CapabilityGateway(m, delegation_leaf=LEAF, a2a_purchase_path="/tmp/p.json")
    assert str(e.value) == TOGETHER
    never_started = OrvMesh("127.0.0.1:0", PSK)
    never_started.shutdown()
    with pytest.raises(RuntimeError) as e:
        CapabilityGateway(never_started, a2a_purchase_path="/tmp/p.json")
    assert str(e.value) == "MeshNode has been shut down"


def test_the_org_caller_slot(consumer):
    g = CapabilityGateway(consumer)
    assert g.set_a2a_org_caller() is None and g.set_a2a_org_caller(None) is None
    with pytest.raises(TypeError):
        g.set_a2a_org_caller("not a client")


def test_operator_verbs(consumer, tmp_path):
    bare = CapabilityGateway(consumer)
    no_policy = {"error": "no spend policy configured \u2014 construct the gateway with payment_policy_path (the "
                          "machine-shared spend-policy store) to use the approval verbs", "status": "no_payment_policy"}
    for answer in (bare.approve_payment("q"), bare.reject_payment("q"), bare.pending_payments(),
                   bare.spent_today("n", "a")):
        assert s(answer) == no_policy
    policy = tmp_path / "spend.json"
    g = CapabilityGateway(consumer, payment_policy_path=str(policy))
    assert g.approve_payment("q1") == '{"changed":false,"quote_id":"q1","status":"ok"}'
    assert not policy.exists()
    assert g.reject_payment("q1") == '{"changed":false,"quote_id":"q1","status":"ok"}'
    assert policy.exists()
    assert g.pending_payments() == '{"pending":[],"status":"ok"}'
    assert g.spent_today("mock:orv", "musd") == '{"asset":"musd","network":"mock:orv","spent":"0","status":"ok"}'
    with pytest.raises(TypeError):
        g.pending_payments(1)


# ---- paid A2A over a purchase store the test writes ----


def attempt(caller_hex, node, task, state, seq=1, inc="i1", **extra):
    a = {"key": {"caller_hex": caller_hex, "provider_node": node, "task_id": task}, "commitment": "c",
         "generation": {"seq": seq, "incarnation": inc}, "state": state, "updated_at_ns": 1}
    a.update(extra)
    return a


def write_store(path, live, retained=()):
    doc = {"attempts": {}, "superseded": {}}
    for a in live:
        k = a["key"]
        doc["attempts"][f"{k['caller_hex']}/{k['provider_node']}/{k['task_id']}"] = a
    for a in retained:
        k, g = a["key"], a["generation"]
        doc["superseded"][f"{k['caller_hex']}/{k['provider_node']}/{k['task_id']}#superseded/{g['seq']}-{g['incarnation']}"] = a
    path.write_text(json.dumps(doc))


def test_relative_store_paths_stay_the_files_they_named_at_construction(consumer, tmp_path, monkeypatch):
    # Every verb reopens its store by path: after the host changed directory, relative paths read afresh met empty
    # stores there (no spend today, no held payment, no purchase attempt to resume) and wrote new ones beside them.
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    here.mkdir()
    elsewhere.mkdir()
    day = time.time_ns() // 86_400_000_000_000
    (here / "s.json").write_text(json.dumps({
        "counters": {f"{d}|mock:orv|musd": "700" for d in (day, day + 1)},
        "approvals": {"q1": {"state": "pending", "capability": "c", "quote_b64": ""}}}))
    write_store(here / "p.json", [attempt(consumer.entity_id.hex(), 9, "t", {"state": "quoted"})])
    monkeypatch.chdir(here)
    g = CapabilityGateway(consumer, payment_policy_path="s.json", a2a_purchase_path="p.json")
    monkeypatch.chdir(elsewhere)
    assert s(g.spent_today("mock:orv", "musd"))["spent"] == "700"
    assert s(g.pending_payments())["pending"] == ["q1"]
    assert [r["key"]["task_id"] for r in s(g.a2a_attempts())] == ["t"]
    assert s(g.approve_payment("q1"))["changed"] is True
    assert json.loads((here / "s.json").read_text())["approvals"]["q1"]["state"] == "approved"
    assert list(elsewhere.iterdir()) == []


def test_paid_a2a_verbs_need_both_stores(consumer):
    bare = CapabilityGateway(consumer)
    policy_only = CapabilityGateway(consumer, payment_policy_path="/tmp/never.json")
    for verb, args in [("prepare_task", (1, "s", "p")), ("purchase_task", ("nope",)), ("submit_task", ("nope",)),
                       ("a2a_attempts", ()), ("a2a_resolve_attempt", ("t", "not json"))]:
        with pytest.raises(ValueError) as e:
            getattr(bare, verb)(*args)
        assert str(e.value) == NEEDS_POLICY, verb
        with pytest.raises(ValueError) as e:
            getattr(policy_only, verb)(*args)
        assert str(e.value) == NEEDS_STORE, verb


def test_paid_a2a_argument_refusals(consumer, tmp_path):
    g = CapabilityGateway(consumer, payment_policy_path=str(tmp_path / "s.json"),
                          a2a_purchase_path=str(tmp_path / "p.json"))
    with pytest.raises(ValueError) as e:
        g.prepare_task(1, "s", "p", task_id="")
    assert str(e.value) == "task_id must be a non-empty string (pass None for a random id)"
    for bad in ("ctx", None):
        with pytest.raises(TypeError):
            g.prepare_task(1, "s", "p", bad)
    with pytest.raises(OverflowError):
        g.prepare_task(-1, "s", "p")
    for verb in ("purchase_task", "submit_task"):
        with pytest.raises(ValueError) as e:
            getattr(g, verb)('{"provider_node":1}')
        assert str(e.value).startswith("prepared_json is not a PreparedTask document (pass the `prepared` field of "
                                       "prepare_task's result verbatim): missing field"), verb
    named = json.dumps({"provider_node": 9, "brief": {"task_id": "never", "prompt": "p"}, "offer_hash": "h",
                        "reservation": {"task_id": "never", "admission_id": "a", "commitment": "c",
                                        "purchase_hash": "p", "capability": "9/x", "expires_at": 1}})
    assert s(g.purchase_task(named)) == {"message": "no prepared purchase for task never; prepare first",
                                         "quote_id": None, "retryable": False, "status": "failed", "task_id": "never"}
    assert s(g.submit_task(named)) == {"message": "no purchase attempt for task never; prepare and purchase first",
                                       "status": "retry", "task_id": "never"}
    assert g.a2a_attempts() == "[]"
    # The target answers nothing: busy, nothing stored.
    doc = s(g.prepare_task(12345, "s", "p"))
    assert doc["status"] == "busy" and doc["message"].startswith("describe_a2a: ")
    assert g.a2a_attempts() == "[]"


def test_listing_order_and_operator_resolution(consumer, tmp_path):
    store = tmp_path / "p.json"
    g = CapabilityGateway(consumer, payment_policy_path=str(tmp_path / "s.json"), a2a_purchase_path=str(store))
    # The caller half of the gateway's keys is its node's entity id.
    me = consumer.entity_id.hex()
    other = "f" * 64
    unknown = {"state": "unknown", "last_error": "lost"}
    live = [attempt(me, 9, "t", unknown), attempt(me, 10, "t", {"state": "quoted"}),
            attempt(other, 9, "t", unknown), attempt(me, 3, "gone", {"state": "quoted"})]
    retained = [attempt(me, 3, "gone", {"state": "refused_exposed", "reason": "r", "reservation_kept": True},
                        seq=1, inc="old"),
                attempt(other, 3, "gone", unknown, seq=1, inc="theirs")]
    write_store(store, live[:3], retained)
    rows = s(g.a2a_attempts())
    assert [(r["key"]["provider_node"], r["key"]["task_id"], r["retained"]) for r in rows] == [
        (10, "t", False), (9, "t", False), (3, "gone", True)]
    assert list(rows[0]) == ["commitment", "generation", "key", "retained", "state", "updated_at_ns"]

    with pytest.raises(ValueError) as e:
        g.a2a_resolve_attempt("t", '{"resolution":"not_paid"}')
    assert str(e.value) == ('task "t" names attempts on providers [9, 10]; pass provider_node=<one of them> to '
                            'name the purchase to resolve')
    with pytest.raises(ValueError) as e:
        g.a2a_resolve_attempt("none", '{"resolution":"not_paid"}')
    assert str(e.value) == 'no purchase attempt for task "none"'
    # Every retained incarnation of the provider and task id is named, in the store's key order, whoever's it is.
    with pytest.raises(ValueError) as e:
        g.a2a_resolve_attempt("gone", '{"resolution":"closed","outcome":"refunded"}')
    assert str(e.value) == ('task "gone" on provider 3 has no live attempt; what is left is retained evidence of '
                            'superseded incarnations (gen 1/old, gen 1/theirs) \u2014 pass the `generation` object off the row you '
                            'mean in a2a_attempts()')
    assert g.a2a_resolve_attempt("gone", '{"resolution":"closed","outcome":"refunded"}',
                                 generation=json.dumps(rows[2]["generation"])) is None
    assert g.a2a_resolve_attempt("t", '{"resolution":"not_paid"}', provider_node=9) is None
    with pytest.raises(RuntimeError) as e:
        g.a2a_resolve_attempt("t", '{"resolution":"not_paid"}', provider_node=9)
    assert str(e.value) == (f"resolve_attempt: purchase attempt for {me}/9/t is `refused_unexposed`, expected one of "
                            "[unknown]")
    with pytest.raises(RuntimeError) as e:
        g.a2a_resolve_attempt("t", '{"resolution":"not_paid"}', provider_node=77)
    assert str(e.value) == f"resolve_attempt: no purchase attempt for {me}/77/t"
    with pytest.raises(RuntimeError) as e:
        g.a2a_resolve_attempt("t", '{"resolution":"not_paid"}', provider_node=10,
                              generation='{"seq":1,"incarnation":"i1"}')
    assert str(e.value) == f"resolve_superseded_attempt: no purchase attempt for {me}/10/t#superseded/1-i1"
    for outcome, message in [
            ("{", "outcome_json is not JSON: "), ('{"resolution":"PAID"}', 'outcome_json resolution "PAID" is not one'),
            ('{"resolution":"paid"}', 'resolution=paid needs the "proof" the payment produced')]:
        with pytest.raises(ValueError) as e:
            g.a2a_resolve_attempt("t", outcome, provider_node=9)
        assert str(e.value).startswith(message)
    with pytest.raises(ValueError) as e:
        g.a2a_resolve_attempt("t", '{"resolution":"not_paid"}', provider_node=9, generation="null")
    assert str(e.value).startswith("generation is not an attempt generation (the {")
    store.write_text("not json")
    with pytest.raises(RuntimeError) as e:
        g.a2a_attempts()
    assert str(e.value).startswith(f"a2a purchase store: payment store at {store} is corrupt: ")

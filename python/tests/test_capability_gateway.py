"""CapabilityGateway and AsyncCapabilityGateway in one process: the
construction refusals in their order, repr and the pin store path, the
org caller slot, search, describe and invoke against tools another node of
this process publishes (consent, argument validation, the payment gate),
the operator verbs, and the paid A2A verbs' refusals, listing order and
resolution texts over a purchase store written by the test."""

import asyncio
import json
import threading

import pytest

from orv import OrvMesh
from orv._orv import AsyncCapabilityGateway, CapabilityGateway, DelegationChain, Identity, PinStore
from mesh_helpers import eventually, pair

PSK = "5d" * 32
NEEDS_POLICY = ("paid A2A needs payment_policy_path= at construction (the shared spend-policy store every outbound "
                "payment is reserved against)")
NEEDS_STORE = ("paid A2A needs a2a_purchase_path= at construction (the durable purchase store: one attempt per "
               "(caller, provider, task id), which is what makes a lost pay reply recoverable instead of a second "
               "charge)")


@pytest.fixture(scope="module")
def nodes():
    """A provider publishing two free tools and a consumer, started."""
    provider = OrvMesh("127.0.0.1:0", PSK)
    consumer = OrvMesh("127.0.0.1:0", PSK)
    pair(provider, consumer)
    provider.start()
    consumer.start()

    async def answer(tool, args_json):
        return json.dumps({"tool": tool, "args": json.loads(args_json)})

    schema = json.dumps({"type": "object", "required": ["q"],
                         "properties": {"q": {"type": "string"}, "n": {"type": ["integer", "null"]}}})
    handle = provider.publish_tools([("lookup", "Looks Things Up", schema), ("plain", None, "{}")], answer,
                                    allow_any_caller=True)
    yield provider, consumer
    handle.stop()
    provider.shutdown()
    consumer.shutdown()


def s(text):
    return json.loads(text)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"delegation_leaf": Identity.from_seed(bytes(32))}, ValueError,
     "delegation_leaf and delegation_chain must be provided together"),
    ({"delegation_chain": b"\x01"}, ValueError, "delegation_leaf and delegation_chain must be provided together"),
    ({"delegation_leaf": Identity.from_seed(bytes(32)), "delegation_chain": b"\x01"}, ValueError,
     "delegation_chain is not a valid chain: InvalidFormat"),
    ({"payment_signer": 5}, ValueError,
     "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)"),
    ({"payment_signer_svm": 5, "payment_signer_svm_address": "a"}, ValueError,
     "payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)"),
    ({"payment_signer_address": "0xabc"}, ValueError,
     "payment_signer and payment_signer_address must be provided together (the address names the payer; the callable "
     "signs its typed intent)"),
    ({"payment_profile": "production"}, ValueError,
     "payment_profile / payment_unsafe_mock_auto_allow / a payment signer require payment_policy_path (the shared "
     "spend-policy store)"),
    ({"a2a_purchase_path": "/tmp/p.json"}, ValueError,
     "a2a_purchase_path requires payment_policy_path (the shared spend-policy store every outbound payment is "
     "reserved against) \u2014 a purchase store with no spend policy would record payments nothing ever authorized"),
    ({"payment_policy_path": "/tmp/x.json", "payment_profile": "Production"}, ValueError,
     'unknown payment profile "Production" (expected "production" or "dev_test")'),
    ({"pin_store_path": 3}, TypeError, None),
])
def test_construction_refusals(nodes, kwargs, exc, message):
    _, consumer = nodes
    with pytest.raises(exc) as e:
        CapabilityGateway(consumer, **kwargs)
    if message is not None:
        assert str(e.value) == message


def test_construction_accepts_and_describes_itself(nodes, tmp_path):
    _, consumer = nodes
    g = CapabilityGateway(consumer)
    assert repr(g) == "CapabilityGateway(pin_store=None)" and g.pin_store_path is None
    windows = CapabilityGateway(consumer, pin_store_path="C:\\p\\pins.json")
    assert repr(windows) == 'CapabilityGateway(pin_store="C:\\\\p\\\\pins.json")'
    assert windows.pin_store_path == "C:\\p\\pins.json"
    a = AsyncCapabilityGateway(consumer, pin_store_path="pins.json")
    assert repr(a) == 'AsyncCapabilityGateway(pin_store="pins.json")'
    with pytest.raises(TypeError):
        AsyncCapabilityGateway(consumer, a2a_purchase_path="x")
    sign = lambda text: "0x00"  # noqa: E731
    CapabilityGateway(consumer, payment_policy_path=str(tmp_path / "p.json"), payment_profile="dev-test",
                      payment_signer=sign, payment_signer_address="a", payment_signer_svm=sign,
                      payment_signer_svm_address="b", payment_signer_xrpl=sign, payment_signer_xrpl_address="c",
                      a2a_purchase_path=str(tmp_path / "a.json"))
    # A chain whose last subject is the leaf is accepted; its window is not
    # judged here.
    root, machine, leaf = (Identity.from_seed(bytes([i] * 32)) for i in (1, 2, 3))
    chain = DelegationChain.derive_gateway(root, machine, leaf, 3600)
    CapabilityGateway(consumer, delegation_leaf=leaf, delegation_chain=chain.to_bytes())
    with pytest.raises(ValueError) as e:
        CapabilityGateway(consumer, delegation_leaf=root, delegation_chain=chain.to_bytes())
    assert str(e.value) == "delegation_chain's leaf does not match delegation_leaf's entity id"
    # Nothing was created on disk.
    assert not (tmp_path / "p.json").exists() and not (tmp_path / "a.json").exists()


def test_a_shut_down_mesh_is_refused_before_the_purchase_path():
    m = OrvMesh("127.0.0.1:0", PSK)
    m.shutdown()
    with pytest.raises(RuntimeError) as e:
        CapabilityGateway(m, a2a_purchase_path="/tmp/p.json")
    assert str(e.value) == "MeshNode has been shut down"


def test_the_org_caller_slot(nodes):
    _, consumer = nodes
    g = CapabilityGateway(consumer)
    assert g.set_a2a_org_caller() is None and g.set_a2a_org_caller(None) is None
    with pytest.raises(TypeError):
        g.set_a2a_org_caller("not a client")


def test_search_describe_and_invoke_behind_consent(nodes, tmp_path):
    provider, consumer = nodes
    pins = tmp_path / "pins.json"
    g = CapabilityGateway(consumer, pin_store_path=str(pins))
    cap = f"{provider.node_id}/lookup"
    assert eventually(lambda: any(r["cap_id"] == cap for r in s(g.search("LOOK"))["capabilities"]), timeout=30)
    rows = s(g.search("look"))["capabilities"]
    row = next(r for r in rows if r["cap_id"] == cap)
    assert list(row) == ["cap_id", "compat_tier", "credential_status", "description", "name", "providers",
                         "requires_approval"]
    assert row["requires_approval"] is True and row["providers"] == [provider.node_id]
    assert s(g.search("no such thing")) == {"capabilities": [], "status": "ok"}

    d = s(g.describe(f"0x{provider.node_id:x}/lookup"))
    assert d["status"] == "ok" and d["cap_id"] == cap and d["pricing_terms"] is None
    assert d["input_schema"]["required"] == ["q"] and d["requires_approval"] is True
    assert s(g.describe("noslash")) == {"error": "capability id `noslash` must be `provider/capability` (missing `/`)",
                                        "status": "invalid_capability_id"}
    assert s(g.describe(f"{provider.node_id}/absent"))["status"] == "not_found"

    # Bad arguments are refused before consent.
    assert s(g.invoke(cap, "[1]")) == {"error": "arguments must be a JSON object", "status": "invalid_arguments"}
    assert s(g.invoke(cap, "{")).get("error", "").startswith("arguments must be a JSON object: ")
    assert s(g.invoke(cap, "{}")) == {"error": "invalid argument `q`: missing required field `q`",
                                      "status": "validation_error"}
    assert s(g.invoke(cap, '{"q":"x","n":2.5}')) == {
        "error": "invalid argument `n`: field `n` must be of type `integer` or `null`, got number",
        "status": "validation_error"}
    held = s(g.invoke(cap, '{"q":"x"}'))
    assert held == {"approve_command": f"orv mcp pin approve {cap}", "cap_id": cap,
                    "message": f"Capability `{cap}` requires local approval before it can be invoked; a human "
                               f"approves it out of band via `orv mcp pin approve {cap}`.",
                    "status": "requires_approval"}
    PinStore(str(pins)).approve(cap)
    ok = g.invoke(cap, '{"q":"x","n":null}')
    doc = s(ok)
    assert doc["status"] == "ok" and list(doc) == ["content", "is_error", "status", "structured_content", "text"]
    assert json.loads(doc["text"]) == {"tool": "lookup", "args": {"q": "x", "n": None}}
    assert s(g.search("look"))["capabilities"][0]["requires_approval"] is False


def test_the_awaitable_gateway_answers_alike(nodes, tmp_path):
    provider, consumer = nodes
    pins = tmp_path / "pins.json"
    cap = f"{provider.node_id}/plain"
    PinStore(str(pins)).approve(cap)
    a = AsyncCapabilityGateway(consumer, pin_store_path=str(pins))

    async def run():
        assert s(await a.describe("x")) == {"error": "capability id `x` must be `provider/capability` (missing `/`)",
                                            "status": "invalid_capability_id"}
        for _ in range(300):
            if s(await a.describe(cap))["status"] == "ok":
                break
            await asyncio.sleep(0.05)
        doc = s(await a.invoke(cap))
        assert doc["status"] == "ok", doc
        assert s(await a.pending_payments())["status"] == "no_payment_policy"
        task = asyncio.ensure_future(a.search(""))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    with pytest.raises(RuntimeError):
        a.search("")  # no running loop


def test_operator_verbs(nodes, tmp_path):
    _, consumer = nodes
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


def test_paid_a2a_verbs_need_both_stores(nodes):
    _, consumer = nodes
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


def test_paid_a2a_argument_refusals(nodes, tmp_path):
    _, consumer = nodes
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


def test_listing_order_and_operator_resolution(nodes, tmp_path):
    _, consumer = nodes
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
    # Only this caller's retained incarnation is named.
    with pytest.raises(ValueError) as e:
        g.a2a_resolve_attempt("gone", '{"resolution":"closed","outcome":"refunded"}')
    assert str(e.value) == ('task "gone" on provider 3 has no live attempt; what is left is retained evidence of '
                            'superseded incarnations (gen 1/old) \u2014 pass the `generation` object off the row you '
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

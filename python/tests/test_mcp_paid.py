"""PaymentProvider and publish_paid_tools: priced tools published by this
process and paid for by a core consumer in a child process
(tests/mcp/paying_peer.cpp) through the payer's flow, the provider's gate
redeeming each quote once; the same tools paid for by a Python gateway;
the publication's refusals (the constructor's are test_payment_provider.py's)."""

import asyncio
import json
import subprocess
import threading

import pytest

from orv import OrvMesh
from orv._orv import CapabilityGateway, PaymentProvider, PinStore
from mesh_helpers import eventually, pair
from build_tree import built

PSK = "6e" * 32


def peer_path():
    return built("tests", "mcp", "orv_mcp_paying_peer")


class PayingPeer:
    """The core consumer: a node of its own that pays and calls."""

    def __init__(self, spend_path):
        self.proc = subprocess.Popen([str(peer_path()), PSK, spend_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.key, self.port = int(ready[1]), ready[2], int(ready[3])

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def connect_to(self, mesh):
        self.proc.stdin.write(f"accept {mesh.node_id}\n")
        self.proc.stdin.flush()
        mesh.connect(f"127.0.0.1:{self.port}", self.key, self.node_id)
        assert self.proc.stdout.readline().rstrip("\n") == "accepted"
        assert self.ask("start") == "started"

    def quit(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(30)


class Counter:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    async def __call__(self, tool, args_json):
        with self.lock:
            self.calls.append((tool, json.loads(args_json)))
        return f"{tool} served"


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    """(provider mesh, PaymentProvider, the paying peer, consumer mesh, dir)."""
    d = tmp_path_factory.mktemp("market")
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    pair(a, b)
    a.start()
    b.start()
    peer = PayingPeer(str(d / "peer-spend.json"))
    peer.connect_to(a)
    provider = PaymentProvider(a, str(d / "engine.json"), unsafe_dev_mock_facilitator=True)
    yield a, provider, peer, b, d
    peer.quit()
    a.shutdown()
    b.shutdown()


def terms_for(peer, provider, mesh, tool, amount="1000"):
    line = peer.ask(f"terms {provider.provider_entity_id.hex()} {mesh.node_id} {tool} {amount}")
    assert line.startswith("{"), line
    return line


def test_a_core_consumer_pays_once_per_call(market):
    a, provider, peer, b, d = market
    callback = Counter()
    terms = terms_for(peer, provider, a, "search")
    handle = provider.publish_paid_tools([("search", "Paid search", '{"type":"object"}')], callback,
                                         {"search": terms}, version="3", allow_any_caller=True)
    try:
        assert handle.serving and handle.tools == ["search"]
        pid = a.node_id
        first = ""
        for _ in range(300):  # the announcement reaches the peer; then the describe answers
            first = peer.ask(f"pay {pid} search {{\"q\":1}}")
            if not first.startswith("error no capability") and "describe service" not in first:
                break
        assert first == "ok search served", first
        assert callback.calls == [("search", {"q": 1})]
        # The same quote headers again: the gate refuses, the callback does not run.
        replay = peer.ask(f"replay {pid} search {{\"q\":2}}")
        assert replay == "error quote already redeemed — one payment, one serve | already_redeemed", replay
        unpaid = peer.ask(f"unpaid {pid} search {{\"q\":3}}")
        assert unpaid.startswith("error ") and unpaid.endswith("| missing_quote"), unpaid
        assert callback.calls == [("search", {"q": 1})]
        # A new payment is a new quote: served once more.
        assert peer.ask(f"pay {pid} search {{\"q\":4}}") == "ok search served"
        assert [c[1]["q"] for c in callback.calls] == [1, 4]
    finally:
        handle.withdraw()
    assert not handle.serving


def test_a_quote_is_issued_only_at_the_terms_the_provider_published(market):
    # A quote request carries its own template: a caller that skips the pay
    # flow could otherwise have any amount or payee quoted, pay that, and be
    # served.
    a, provider, peer, b, d = market
    entity = provider.provider_entity_id.hex()
    tool_terms = terms_for(peer, provider, a, "lookup")
    task_terms = terms_for(peer, provider, a, "orv.a2a.task/summarise")

    async def never_ends(task_id, prompt, context_refs, tags, *, service, revision):
        await asyncio.Event().wait()

    offer = {"revision": "r1", "pricing_terms": task_terms,
             "bounds": {"max_prompt_bytes": 400, "max_context_refs": 4, "max_tags": 4, "max_tag_bytes": 32,
                        "max_in_flight": 8},
             "reservation_ttl_secs": 600, "reservation_retention_secs": 3600, "retention_secs": 3600}
    handle = provider.publish_paid_tools([("lookup", "Paid lookup", '{"type":"object"}')], Counter(),
                                         {"lookup": tool_terms}, allow_any_caller=True)
    served = provider.serve_a2a_configured(never_ends, {"summarise": offer}, str(d / "quote-journal.json"))
    try:
        for invocation in ("lookup", "orv.a2a.task/summarise"):
            def quote(amount, pay_to="orv-test-payee"):
                return peer.ask(f"quote {entity} {a.node_id} {invocation} {amount} {pay_to}")

            assert quote("1000").startswith("quote "), invocation
            refused = ("the template is not an accepts[] entry of the pricing terms this provider published for "
                       f'"{invocation}"')
            for amount, pay_to in [("1", "orv-test-payee"), ("0", "orv-test-payee"), ("1000", "attacker-wallet"),
                                   ("10000", "orv-test-payee")]:
                line = quote(amount, pay_to)
                assert line.startswith("error ") and line.endswith("admission denied: " + refused), (line, amount)
        never = peer.ask(f"quote {entity} {a.node_id} unpublished 1000 orv-test-payee")
        assert never.endswith('admission denied: the template is not an accepts[] entry of the pricing terms this '
                              'provider published for "unpublished"'), never
    finally:
        served.stop()
        handle.withdraw()


def test_a_python_gateway_pays_through_its_spend_policy(market):
    a, provider, peer, b, d = market
    callback = Counter()
    handle = provider.publish_paid_tools([("lookup", None, "{}")], callback,
                                         {"lookup": terms_for(peer, provider, a, "lookup")}, allow_any_caller=True)
    try:
        cap = f"{a.node_id}/lookup"
        pins = str(d / "pins.json")
        PinStore(pins).approve(cap)
        paying = CapabilityGateway(b, pin_store_path=pins, payment_policy_path=str(d / "spend.json"),
                                   payment_profile="dev_test")
        assert eventually(lambda: json.loads(paying.describe(cap))["status"] == "ok", timeout=30)
        doc = json.loads(paying.invoke(cap, '{"k":"v"}'))
        assert doc["status"] == "ok" and doc["text"] == "lookup served", doc
        assert callback.calls == [("lookup", {"k": "v"})]
        # Production without the mock allowance holds the payment for the operator.
        held = CapabilityGateway(b, pin_store_path=pins, payment_policy_path=str(d / "held.json"))
        doc = json.loads(held.invoke(cap))
        assert doc["status"] == "requires_payment_approval", doc
        assert sorted(doc) == ["approve_hint", "cap_id", "policy_reason", "quote_id", "status"]
        assert doc["cap_id"] == cap
        assert doc["approve_hint"] == f"approve quote {doc['quote_id']} via the payments consent API (operator surface)"
        assert len(callback.calls) == 1
    finally:
        handle.withdraw()


def test_publication_refusals(market):
    a, provider, peer, b, d = market
    cb = Counter()
    empty = ("publish_paid_tools requires a non-empty pricing map (tool name -> orv.pricing.terms@1 JSON from "
             "build_pricing_terms); use OrvMesh.publish_tools for free tools")

    def unpriced(names):
        return (f"publish_paid_tools: {names} have no pricing entry (would publish free) — every tool needs a "
                "orv.pricing.terms@1 entry keyed by its name, or use OrvMesh.publish_tools for free tools")

    def unmatched(names):
        return (f"publish_tools failed: pricing keys matched no discovered tool: {names} — price a tool by its "
                "wrapped name (not its sanitized channel id), and check for typos/renames")

    t = "{}"
    value_cases = [
        ([], {}, empty),
        ([("a", None, "{")], {}, empty),
        ([("a", None, t), ("b", None, "not json")], {"a": t}, unpriced('["b"]')),
        ([("b", None, t), ("a", None, t), ("b", None, t)], {"x": t}, unpriced('["b", "a", "b"]')),
        ([("Search Docs", None, t)], {"search_docs_000000": t}, unpriced('["Search Docs"]')),
        ([("a", None, "{")], {"a": t}, "tool `a`: input_schema is not valid JSON: "
                                        "EOF while parsing an object at line 1 column 1"),
    ]
    for tools, pricing, message in value_cases:
        with pytest.raises(ValueError) as e:
            provider.publish_paid_tools(tools, cb, pricing)
        assert str(e.value) == message, (tools, pricing)
    runtime_cases = [
        ([("a", None, t), ("b", None, t)], {"a": t, "b": t, "c": t}, unmatched('["c"]')),
        ([], {"k1": t, "k2": t}, unmatched('["k1", "k2"]')),
    ]
    for tools, pricing, message in runtime_cases:
        with pytest.raises(RuntimeError) as e:
            provider.publish_paid_tools(tools, cb, pricing)
        assert str(e.value) == message
    for pricing in [[("a", t)], {"a": 5}, {5: t}]:
        with pytest.raises(TypeError) as e:
            provider.publish_paid_tools([("a", None, t)], cb, pricing)
        assert "while processing 'pricing'" in getattr(e.value, "__notes__", []), pricing
    with pytest.raises(TypeError) as e:
        provider.publish_paid_tools("abc", cb, {"a": t})
    assert str(e.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        provider.publish_paid_tools([("a", None, t)], cb, {"a": t}, version=None)
    with pytest.raises(OverflowError):
        provider.publish_paid_tools([("a", None, t)], cb, {"a": t}, owner_origin=-1)
    assert cb.calls == []

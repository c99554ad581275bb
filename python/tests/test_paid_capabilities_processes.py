"""Paid capabilities between processes: a Python payer (CapabilityGateway in
this process) buying A2A tasks from a core provider process
(tests/payments/a2a_provider_peer.cpp), a core payer process
(tests/payments/a2a_payer_peer.cpp) buying from a Python provider process
(paid_provider_child.py, a PaymentProvider), priced tools invoked from this
process and from the core payer against the Python provider with one spend
store between them, operator approvals from a third process, and the
admission journal owned by the process that serves it."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from orv import MeshRpc, OrvMesh, RpcError
from orv._orv import CapabilityGateway, JournalOwnedElsewhere, PaymentProvider, PinStore
from c_mesh_node import LineChild
from mesh_helpers import eventually
from build_tree import built

PSK = "b7" * 32
HERE = pathlib.Path(__file__).resolve().parent
MOCK_WARNING = ("WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing events are "
                "emitted, and tools are served \u2014 but NO VALUE MOVES. Development and conformance only.")


class Child(LineChild):
    def __init__(self, argv, stderr=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True,
                                     bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.addr = f"127.0.0.1:{self.port}"


def peer_path(name):
    return built("tests", "payments", name)


def core_provider(directory):
    directory.mkdir(parents=True, exist_ok=True)
    return Child([str(peer_path("orv_a2a_provider_peer")), PSK, str(directory)])


def core_payer(directory, profile="dev_test"):
    directory.mkdir(parents=True, exist_ok=True)
    return Child([str(peer_path("orv_a2a_payer_peer")), PSK, str(directory), "25", profile])


def python_provider(directory):
    directory.mkdir(parents=True, exist_ok=True)
    err = open(directory / "stderr.txt", "w")
    return Child([sys.executable, str(HERE / "paid_provider_child.py"), PSK, str(directory)], stderr=err)


def reached_by(child, mesh):
    """The child accepts this process's node; it starts later."""
    child.send(f"accept {mesh.node_id}")
    mesh.connect(child.addr, child.public_key, child.node_id)
    assert child.answer() == "accepted"


def link(acceptor, connector):
    """Two children: `connector` connects to `acceptor`, which accepts."""
    acceptor.send(f"accept {connector.node_id}")
    assert connector.ask(f"connect {acceptor.addr} {acceptor.public_key} {acceptor.node_id}") == "connected"
    assert acceptor.answer() == "accepted"


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def operator(policy, verb, quote_id, profile="production"):
    """An operator verb run from a process of its own."""
    script = ("import sys\nfrom orv import OrvMesh\nfrom orv._orv import CapabilityGateway\n"
              "m = OrvMesh('127.0.0.1:0', sys.argv[1])\n"
              "g = CapabilityGateway(m, payment_policy_path=sys.argv[2], payment_profile=sys.argv[3])\n"
              "print(getattr(g, sys.argv[4])(sys.argv[5]))\nm.shutdown()\n")
    out = subprocess.run([sys.executable, "-c", script, PSK, str(policy), profile, verb, quote_id],
                         capture_output=True, text=True, timeout=120, env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_a_python_payer_buys_a_task_from_a_core_provider_once(mesh, tmp_path):
    provider = core_provider(tmp_path / "provider")
    reached_by(provider, mesh)
    mesh.start()
    assert provider.ask("start") == "started"
    assert provider.ask("serve") == "served"
    pid = provider.node_id
    gw = CapabilityGateway(mesh, payment_policy_path=str(tmp_path / "spend.json"), payment_profile="dev_test",
                           a2a_purchase_path=str(tmp_path / "purchases.json"))
    try:
        assert json.loads(gw.prepare_task(pid, "nope", "hello")) == {
            "message": f"provider {pid} serves no service named nope", "retryable": False, "status": "rejected"}
        first = json.loads(gw.prepare_task(pid, "summarise", "hello", ["ref-1"], ["t"], task_id="t1"))
        assert first["status"] == "ok", first
        assert first["prepared"]["brief"] == {"context_refs": ["ref-1"], "prompt": "hello", "revision": "r1",
                                              "service": "summarise", "tags": ["t"], "task_id": "t1"}
        quote = first["quote"]
        assert list(quote) == ["amount", "asset", "expires_at_ns", "network", "quote_id"]
        assert (quote["amount"], quote["asset"], quote["network"]) == ("1000", "musd", "mock:orv")
        prepared = json.dumps(first["prepared"])
        # The same task id again: the stored attempt and quote.
        again = json.loads(gw.prepare_task(pid, "summarise", "hello", ["ref-1"], ["t"], task_id="t1"))
        assert again["quote"]["quote_id"] == quote["quote_id"]
        # The same task id for other work is the purchase store's refusal: its
        # message, which names the purchase key.
        assert json.loads(gw.prepare_task(pid, "summarise", "other work", task_id="t1")) == {
            "message": f"purchase attempt for {mesh.entity_id.hex()}/{pid}/t1 commits to different work",
            "status": "conflict"}

        paid = gw.purchase_task(prepared)
        doc = json.loads(paid)
        assert doc["status"] == "paid", doc
        assert list(doc) == ["billing", "proof", "quote_id", "status", "task_id"]
        assert doc["quote_id"] == quote["quote_id"] == doc["proof"]["quote_id"]
        assert len(doc["proof"]["binding_sig"]) == 64 and list(doc["proof"]) == ["binding_sig", "quote_id"]
        assert gw.purchase_task(prepared) == paid
        assert provider.ask("pays") == "pays 1"

        assert json.loads(gw.submit_task(prepared)) == {"status": "accepted", "task_id": "t1"}
        assert eventually(lambda: provider.ask("runs t1") == "runs 1", timeout=30)
        assert provider.ask("settles") == "settles 1"
        rows = json.loads(gw.a2a_attempts())
        assert len(rows) == 1 and rows[0]["state"] == {"state": "submitted", "task_id": "t1"}
        assert rows[0]["retained"] is False and list(rows[0]) == sorted(rows[0])
    finally:
        provider.quit()
    # With the provider gone, the stored answers still come back: nothing is
    # sent again.
    assert json.loads(gw.submit_task(prepared)) == {"status": "accepted", "task_id": "t1"}
    assert json.loads(gw.purchase_task(prepared))["status"] == "failed"


def test_operator_approval_from_another_process_and_a_rejection(mesh, tmp_path):
    provider = core_provider(tmp_path / "provider")
    reached_by(provider, mesh)
    mesh.start()
    assert provider.ask("start") == "started"
    assert provider.ask("serve") == "served"
    pid = provider.node_id
    policy = tmp_path / "spend.json"
    gw = CapabilityGateway(mesh, payment_policy_path=str(policy), a2a_purchase_path=str(tmp_path / "purchases.json"))
    try:
        held = json.dumps(json.loads(gw.prepare_task(pid, "summarise", "approve me", task_id="held"))["prepared"])
        doc = json.loads(gw.purchase_task(held))
        assert doc["status"] == "requires_payment_approval", doc
        qid = doc["quote_id"]
        assert json.loads(gw.pending_payments())["pending"] == [qid]
        assert operator(policy, "approve_payment", qid) == {"changed": True, "quote_id": qid, "status": "ok"}
        assert json.loads(gw.purchase_task(held))["status"] == "paid"

        refused = json.dumps(json.loads(gw.prepare_task(pid, "summarise", "refuse me", task_id="refused"))["prepared"])
        doc = json.loads(gw.purchase_task(refused))
        assert doc["status"] == "requires_payment_approval"
        assert operator(policy, "reject_payment", doc["quote_id"])["changed"] is True
        assert json.loads(gw.purchase_task(refused)) == {
            "funds_ambiguous": False, "policy_reason": "the operator rejected this payment",
            "quote_id": doc["quote_id"], "status": "denied", "task_id": "refused"}
        assert provider.ask("pays") == "pays 1"
    finally:
        provider.quit()


def test_the_journal_of_a_serving_provider_process_is_owned(mesh, tmp_path):
    provider = core_provider(tmp_path / "provider")
    reached_by(provider, mesh)
    mesh.start()
    assert provider.ask("start") == "started"
    assert provider.ask("serve") == "served"
    journal = tmp_path / "provider" / "journal.json"
    ours = PaymentProvider(mesh, str(tmp_path / "engine.json"), unsafe_dev_mock_facilitator=True)
    offer = {"revision": "r1", "bounds": {"max_prompt_bytes": 10, "max_context_refs": 1, "max_tags": 1,
                                          "max_tag_bytes": 8, "max_in_flight": 1},
             "reservation_ttl_secs": 60, "reservation_retention_secs": 60, "retention_secs": 60}

    async def run(*args, **kwargs):
        return "x"

    try:
        with pytest.raises(JournalOwnedElsewhere) as e:
            ours.serve_a2a_configured(run, {"free": offer}, str(journal))
        assert str(e.value) == f"admission journal at {journal} is owned by another live holder"
    finally:
        provider.quit()
    # Once the other process let go, this one takes it.
    handle = ours.serve_a2a_configured(run, {"free": offer}, str(journal))
    assert handle.serving
    handle.stop()


def test_a_core_payer_buys_a_task_from_a_python_provider(tmp_path):
    provider = python_provider(tmp_path / "provider")
    payer = core_payer(tmp_path / "payer")
    try:
        link(provider, payer)
        assert provider.ask("start") == "started"
        assert payer.ask("start") == "started"
        assert provider.ask("provide") == "provided"
        assert provider.ask("serve") == "served"
        pid = provider.node_id
        prepared = payer.ask(f"prepare {pid} py-1")
        assert prepared.startswith("prepared "), prepared
        paid = json.loads(payer.ask(f"purchase {pid} py-1"))
        assert paid["status"] == "paid", paid
        assert json.loads(payer.ask(f"submit {pid} py-1")) == {"status": "accepted", "task_id": "py-1"}
        assert eventually(lambda: provider.ask("runs") == 'runs [["py-1", "hello", "summarise", "r1"]]', timeout=30)
        assert provider.ask("billing") == "billing 1"
        assert json.loads(payer.ask(f"submit {pid} py-1")) == {"status": "accepted", "task_id": "py-1"}
        assert provider.ask("runs").count("py-1") == 1
    finally:
        payer.quit()
        provider.quit()
    warnings = (tmp_path / "provider" / "stderr.txt").read_text().splitlines()
    assert warnings.count(MOCK_WARNING) == 1, warnings


def test_paid_tools_across_processes_share_one_spend_store(mesh, tmp_path):
    shared = tmp_path / "shared"
    provider = python_provider(tmp_path / "provider")
    payer = core_payer(shared)
    try:
        reached_by(provider, mesh)
        link(provider, payer)
        mesh.start()
        assert provider.ask("start") == "started"
        assert payer.ask("start") == "started"
        assert provider.ask("provide") == "provided"
        assert provider.ask("tools") == "published"
        cap = f"{provider.node_id}/search"
        pins = str(shared / "pins.json")
        PinStore(pins).approve(cap)
        gw = CapabilityGateway(mesh, pin_store_path=pins, payment_policy_path=str(shared / "spend.json"),
                               payment_profile="dev_test")
        assert eventually(lambda: json.loads(gw.describe(cap))["status"] == "ok", timeout=30)
        described = json.loads(gw.describe(cap))
        assert described["requires_approval"] is False and described["pricing_terms"].startswith('{"accepts":')

        doc = json.loads(gw.invoke(cap, '{"q":"a"}'))
        assert doc["status"] == "ok", doc
        assert doc["text"] == "found:a"
        assert provider.ask("calls") == "calls 1"
        # The core payer pays from the same store.
        core_doc = json.loads(payer.ask(f'invoke {cap} {{"q":"b"}}'))
        assert core_doc["status"] == "ok", core_doc
        assert provider.ask("calls") == "calls 2"
        spent = json.loads(gw.spent_today("mock:orv", "musd"))
        assert spent["spent"] == "2000", spent

        # Without a spend policy a priced capability is never served.
        unpaid = CapabilityGateway(mesh, pin_store_path=pins)
        assert json.loads(unpaid.invoke(cap, "{}")) == {
            "error": f"capability `{cap}` is paid but this caller has no payment flow configured (fail-closed: paid "
                     "capabilities never serve unpaid)", "status": "denied"}
        # Production holds each spend for the operator, who approves it from
        # another process; the next call pays it.
        policy = tmp_path / "production.json"
        strict = CapabilityGateway(mesh, pin_store_path=pins, payment_policy_path=str(policy))
        held = json.loads(strict.invoke(cap, '{"q":"c"}'))
        assert held["status"] == "requires_payment_approval", held
        assert list(held) == ["approve_hint", "cap_id", "policy_reason", "quote_id", "status"]
        assert provider.ask("calls") == "calls 2"
        assert operator(policy, "approve_payment", held["quote_id"])["changed"] is True
        done = json.loads(strict.invoke(cap, '{"q":"c"}'))
        assert done["status"] == "ok", done
        assert provider.ask("calls") == "calls 3"
    finally:
        payer.quit()
        provider.quit()
    warnings = (tmp_path / "provider" / "stderr.txt").read_text().splitlines()
    assert warnings.count(MOCK_WARNING) == 1, warnings


def paying_peer(spend_path):
    path = built("tests", "mcp", "orv_mcp_paying_peer")
    return Child([str(path), PSK, str(spend_path)])


def test_re_sent_quote_headers_are_refused_and_the_tool_does_not_run(mesh, tmp_path):
    """The provider process redeems each paid quote once: its headers sent
    again, by the core payer that paid or from this process's node, are
    refused by the gate and the callback does not run."""
    shared = tmp_path / "shared"
    provider = python_provider(tmp_path / "provider")
    payer = paying_peer(shared / "spend.json")
    try:
        reached_by(provider, mesh)
        link(provider, payer)
        mesh.start()
        assert provider.ask("start") == "started"
        assert payer.ask("start") == "started"
        assert provider.ask("provide") == "provided"
        assert provider.ask("tools") == "published"
        pid = provider.node_id
        cap = f"{pid}/search"
        pins = str(shared / "pins.json")
        PinStore(pins).approve(cap)
        gw = CapabilityGateway(mesh, pin_store_path=pins, payment_policy_path=str(shared / "spend.json"),
                               payment_profile="dev_test")
        assert eventually(lambda: json.loads(gw.describe(cap))["status"] == "ok", timeout=30)
        assert json.loads(gw.invoke(cap, '{"q":"a"}'))["text"] == "found:a"
        assert provider.ask("calls") == "calls 1"

        first = ""
        for _ in range(300):  # until the provider's announcement reached the payer
            first = payer.ask(f'pay {pid} search {{"q":"b"}}')
            if not first.startswith("error no capability") and "describe service" not in first:
                break
        assert first == "ok found:b", first
        assert provider.ask("calls") == "calls 2"
        redeemed = "quote already redeemed — one payment, one serve"
        assert payer.ask(f'replay {pid} search {{"q":"c"}}') == f"error {redeemed} | already_redeemed"
        assert provider.ask("calls") == "calls 2"

        # The same headers from another node: still one payment, one serve.
        words = payer.ask("headers").split()
        assert words[0] == "headers" and len(words) == 3, words
        quote_id, sig = words[1], bytes.fromhex(words[2])
        assert len(sig) == 64
        rpc = MeshRpc(mesh)
        with pytest.raises(RpcError) as e:
            rpc.call(pid, "search", b'{"q":"d"}', {"request_headers": [("orv-payment-quote", quote_id.encode()),
                                                                      ("orv-payment-quote-sig", sig)],
                                                  "deadline_ms": 30000})
        assert "status=0x8006" in str(e.value) and redeemed in str(e.value), str(e.value)
        assert provider.ask("calls") == "calls 2"
        spent = json.loads(gw.spent_today("mock:orv", "musd"))
        assert spent["spent"] == "2000", spent
    finally:
        payer.quit()
        provider.quit()

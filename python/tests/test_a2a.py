"""A2A tasks from Python: a node serving the free task service with a
coroutine executor, called by other nodes of this process and across
processes; bad inputs with their exact texts; the reply-size guard; and a
Python caller of a core provider that is killed with SIGKILL and restarted
on its admission journal."""

import asyncio
import json
import threading

import pytest

from orv import A2aServeHandle, MeshRpc, OrvMesh, PaymentRefused, RpcAppError
from mesh_helpers import eventually, pair

PSK = "a2" * 32
BRIEF_LIMIT = 1387
BRIEF_TOO_LARGE = (
    "a2a brief is {} bytes encoded, over the 1387-byte wire limit — the task id, the prompt, every context ref, "
    "every tag and JSON escaping share that one budget, so shorten the prompt or move the bulk into a context "
    "artifact ref"
)
TOGETHER = (
    "service and revision must be given together — a catalog-driven provider resolves a brief by the pair, so one "
    "without the other can never match an offer"
)


@pytest.fixture(scope="module")
def nodes():
    """(provider, caller, other): the two callers each have a session to the
    provider; all three are started."""
    provider = OrvMesh("127.0.0.1:0", PSK)
    caller = OrvMesh("127.0.0.1:0", PSK)
    other = OrvMesh("127.0.0.1:0", PSK)
    pair(provider, caller)
    pair(provider, other)
    for m in (provider, caller, other):
        m.start()
    yield provider, caller, other
    for m in (provider, caller, other):
        m.shutdown()


class Executor:
    """By prompt: "hold" waits until cancelled, "gate" until
    `release` is set, "boom" raises, "none" returns
    None, "long:NA:NZ" returns NA "a"s then NZ "z"s; anything else returns
    "ref:<prompt>". Records every call and every cancellation."""

    def __init__(self):
        self.calls = []
        self.cancelled = []
        self.finished = []
        self.release = threading.Event()

    async def __call__(self, task_id, prompt, context_refs, tags):
        self.calls.append((task_id, prompt, context_refs, tags))
        if prompt == "hold":
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                self.cancelled.append(task_id)
                raise
        if prompt == "gate":
            while not self.release.is_set():
                await asyncio.sleep(0.01)
            self.finished.append(task_id)
        if prompt == "boom":
            raise ValueError("boom")
        if prompt == "none":
            return None
        if prompt.startswith("long:"):
            _, na, nz = prompt.split(":")
            return "a" * int(na) + "z" * int(nz)
        return "ref:" + prompt

    def runs_of(self, task_id):
        return sum(1 for c in self.calls if c[0] == task_id)


@pytest.fixture
def served(nodes):
    """The provider serving an Executor; stopped after the test."""
    provider = nodes[0]
    executor = Executor()
    handle = provider.serve_a2a(executor)
    yield executor, provider.node_id
    handle.stop()


def state_of(mesh, target, task_id):
    text = mesh.task_status(target, task_id)
    return None if text is None else json.loads(text)["state"]


def wait_state(mesh, target, task_id, name):
    assert eventually(lambda: (state_of(mesh, target, task_id) or {}).get("state") == name, timeout=60), (
        state_of(mesh, target, task_id)
    )
    return state_of(mesh, target, task_id)


def test_a_serve_handle_serves_three_services_until_stopped(nodes):
    provider = nodes[0]
    handle = provider.serve_a2a(Executor())
    assert isinstance(handle, A2aServeHandle)
    assert (handle.serving, handle.services) == (True, 3)
    assert repr(handle) == "A2aServeHandle(serving=true, services=3)"
    with pytest.raises(RuntimeError) as e:
        provider.serve_a2a(Executor())
    assert str(e.value) == "serve_a2a failed: already serving service `orv.a2a.task` on this node"
    assert handle.stop() is None
    assert handle.stop() is None
    assert (handle.serving, handle.services) == (False, 0)
    assert repr(handle) == "A2aServeHandle(serving=false, services=0)"
    with pytest.raises(TypeError):
        A2aServeHandle()
    again = provider.serve_a2a(Executor())
    assert again.serving
    again.stop()


def test_stop_leaves_running_tasks_to_finish(nodes):
    provider, caller, _ = nodes
    executor = Executor()
    handle = provider.serve_a2a(executor)
    assert caller.submit_task(provider.node_id, "gate", task_id="g") == "g"
    assert wait_state(caller, provider.node_id, "g", "running") == {"state": "running"}
    handle.stop()
    executor.release.set()
    assert eventually(lambda: executor.finished == ["g"], timeout=30)
    assert executor.cancelled == []


def test_concurrent_submissions_from_threads(nodes, served):
    _, caller, _ = nodes
    executor, target = served
    acks, errors = [], []

    def submit(t):
        try:
            for k in range(5):
                acks.append(caller.submit_task(target, f"p{t}.{k}", task_id=f"c{t}.{k}"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=submit, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(120)
    assert errors == []
    assert sorted(acks) == sorted(f"c{t}.{k}" for t in range(8) for k in range(5))
    assert eventually(lambda: len(executor.calls) == 40, timeout=60)


def test_submit_status_and_cancel_between_nodes(nodes, served):
    _, caller, other = nodes
    executor, target = served

    assert caller.submit_task(target, "hello", ["ctx:1", "ctx:2"], ["t"], task_id="t1") == "t1"
    wait_state(caller, target, "t1", "completed")
    record = json.loads(caller.task_status(target, "t1"))
    assert list(record) == ["brief", "state", "updated_at"]
    assert record["brief"] == {"task_id": "t1", "prompt": "hello", "context_refs": ["ctx:1", "ctx:2"], "tags": ["t"]}
    assert record["state"] == {"state": "completed", "result_ref": "ref:hello"}
    # The text is the compact record, keys in order.
    assert caller.task_status(target, "t1") == json.dumps(record, separators=(",", ":"), ensure_ascii=False)
    assert executor.calls[0] == ("t1", "hello", ["ctx:1", "ctx:2"], ["t"])

    # The same brief again converges on the first task and runs nothing.
    assert caller.submit_task(target, "hello", ("ctx:1", "ctx:2"), ["t"], task_id="t1") == "t1"
    assert executor.runs_of("t1") == 1
    # Another prompt under that id is refused, and only for this caller.
    with pytest.raises(RuntimeError) as e:
        caller.submit_task(target, "other", task_id="t1")
    assert str(e.value) == (
        "executor rejected the task: task id t1 already names a different brief for this submitter; re-submitting an "
        "id is idempotent only for an identical brief"
    )
    assert other.task_status(target, "t1") is None
    assert other.cancel_task(target, "t1") is False
    assert other.submit_task(target, "other", task_id="t1") == "t1"

    # A random id: 32 lower-case hex digits; empty lists reach the callback.
    tid = caller.submit_task(target, "plain")
    assert len(tid) == 32 and all(ch in "0123456789abcdef" for ch in tid)
    wait_state(caller, target, tid, "completed")
    assert (tid, "plain", [], []) in executor.calls

    # service and revision are carried in the brief and ignored by the free path.
    assert caller.submit_task(target, "x", task_id="svc", service="", revision="") == "svc"
    wait_state(caller, target, "svc", "completed")
    brief = json.loads(caller.task_status(target, "svc"))["brief"]
    assert (brief["service"], brief["revision"]) == ("", "")

    assert caller.task_status(target, "never-seen") is None
    assert caller.cancel_task(target, "never-seen") is False
    assert caller.cancel_task(target, "t1") is False  # finished


def test_cancel_of_a_running_task_cancels_its_coroutine(nodes, served):
    _, caller, _ = nodes
    executor, target = served
    assert caller.submit_task(target, "hold", task_id="h") == "h"
    assert wait_state(caller, target, "h", "running") == {"state": "running"}
    assert caller.cancel_task(target, "h") is True
    assert wait_state(caller, target, "h", "cancelled") == {"state": "cancelled"}
    assert eventually(lambda: executor.cancelled == ["h"], timeout=30)
    assert caller.cancel_task(target, "h") is False


@pytest.mark.parametrize(
    "callback, prompt, starts",
    [
        ("executor", "boom", "a2a task handler raised: ValueError: boom"),
        ("executor", "none", "a2a task handler must return a str result ref: TypeError: "),
        ("plain", "x", "a2a executor: calling the task handler failed: TypeError: "),
        ("raises", "x", "a2a executor: calling the task handler failed: KeyError: 'nope'"),
        ("not callable", "x", "a2a executor: calling the task handler failed: TypeError: "),
    ],
)
def test_executor_failures_end_the_task_with_their_text(nodes, callback, prompt, starts):
    provider, caller, _ = nodes

    def raises(*_):
        raise KeyError("nope")

    chosen = {
        "executor": Executor(),
        "plain": lambda task_id, prompt, refs, tags: "ref",
        "raises": raises,
        "not callable": 42,
    }[callback]
    handle = provider.serve_a2a(chosen)
    try:
        tid = caller.submit_task(provider.node_id, prompt)
        state = wait_state(caller, provider.node_id, tid, "failed")
        assert state["error"].startswith(starts), state
        # The services keep serving after a failed task.
        assert caller.submit_task(provider.node_id, prompt, task_id="next-" + tid) == "next-" + tid
    finally:
        handle.stop()


def encoded_body_length(document):
    data = document.encode()
    return 2 + sum(len(str(b)) for b in data) + max(len(data) - 1, 0)


def test_a_status_record_over_the_reply_limit_is_refused_with_its_size(nodes, served):
    _, caller, _ = nodes
    _, target = served

    def status_body_length(task_id, prompt, result):
        # Any ten-digit updated_at encodes to the same length.
        record = {"brief": {"task_id": task_id, "prompt": prompt, "context_refs": [], "tags": []},
                  "state": {"state": "completed", "result_ref": result}, "updated_at": 1765000000}
        return encoded_body_length(json.dumps(record, separators=(",", ":")))

    results = {}
    for task_id, size in (("fit", 7084), ("big", 7085)):
        # "a" takes three bytes on the wire ("97,"), "z" four ("122,").
        need = size - status_body_length(task_id, "long:00000:00000", "")
        nz = need % 3
        na = (need - 4 * nz) // 3
        prompt = f"long:{na:05d}:{nz:05d}"
        results[task_id] = "a" * na + "z" * nz
        assert status_body_length(task_id, prompt, results[task_id]) == size
        assert caller.submit_task(target, prompt, task_id=task_id) == task_id

    assert eventually(lambda: state_of(caller, target, "fit") is not None
                      and state_of(caller, target, "fit")["state"] == "completed", timeout=60)
    assert state_of(caller, target, "fit")["result_ref"] == results["fit"]

    def refused():
        try:
            caller.task_status(target, "big")
        except RuntimeError as e:
            return str(e)
        return None

    assert eventually(lambda: refused() is not None, timeout=60)
    assert refused() == (
        "task_status: a2a reply exceeded the deliverable size: status record is 7085 bytes on the wire, over the "
        "7084-byte per-packet limit; a reply that large is never delivered, so it is refused instead"
    )


@pytest.mark.parametrize(
    "args, kwargs, exc, note",
    [
        ((-1, "p"), {}, OverflowError, "target_node_id"),
        ((2**64, "p"), {}, OverflowError, "target_node_id"),
        (("1", "p"), {}, TypeError, "target_node_id"),
        ((1, b"p"), {}, TypeError, "prompt"),
        ((1, "p", "abc"), {}, TypeError, "context_refs"),
        ((1, "p", None), {}, TypeError, "context_refs"),
        ((1, "p", [1]), {}, TypeError, "context_refs"),
        ((1, "p", [], "abc"), {}, TypeError, "tags"),
        ((1, "p", [], None), {}, TypeError, "tags"),
        ((1, "p"), {"task_id": b"t"}, TypeError, "task_id"),
        ((1, "p"), {"service": 3, "revision": "r"}, TypeError, "service"),
        ((1, "p", [], [], "t"), {}, TypeError, None),
        ((1, "p"), {"unknown": 1}, TypeError, None),
    ],
)
def test_submit_task_argument_refusals_come_first(nodes, args, kwargs, exc, note):
    with pytest.raises(exc) as e:
        nodes[1].submit_task(*args, **kwargs)
    if note:
        assert f"while processing '{note}'" in getattr(e.value, "__notes__", [])


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"task_id": ""}, "task_id must be a non-empty string (pass None for a random id)"),
        ({"service": "s"}, TOGETHER),
        ({"revision": "r"}, TOGETHER),
        ({"service": "", "revision": None}, TOGETHER),
    ],
)
def test_submit_task_value_refusals(nodes, kwargs, text):
    with pytest.raises(ValueError) as e:
        nodes[1].submit_task(nodes[0].node_id, "p", **kwargs)
    assert str(e.value) == text


def test_a_brief_of_1387_bytes_is_sent_and_one_of_1388_is_not(nodes, served):
    _, caller, _ = nodes
    executor, target = served
    empty = len(json.dumps({"task_id": "edge", "prompt": "", "context_refs": [], "tags": []}, separators=(",", ":")))
    assert caller.submit_task(target, "p" * (BRIEF_LIMIT - empty), task_id="edge") == "edge"
    with pytest.raises(RuntimeError) as e:
        caller.submit_task(target, "p" * (BRIEF_LIMIT - empty + 1), task_id="edgf")
    assert str(e.value) == "submit_task: " + BRIEF_TOO_LARGE.format(BRIEF_LIMIT + 1)
    # JSON escaping counts: a quote is two bytes.
    with pytest.raises(RuntimeError):
        caller.submit_task(target, '"' * ((BRIEF_LIMIT - empty) // 2 + 1), task_id="edgg")
    assert eventually(lambda: executor.runs_of("edge") == 1, timeout=30)
    assert executor.runs_of("edgf") == 0 and executor.runs_of("edgg") == 0


def test_calls_after_shutdown_convert_arguments_then_refuse():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    with pytest.raises(TypeError):
        mesh.submit_task(1, b"p")
    for call in (
        lambda: mesh.submit_task(1, "p", task_id=""),  # the ValueError checks do not run
        lambda: mesh.submit_task(1, "p"),
        lambda: mesh.submit_task_paid("not json", "not json"),  # nor the document readers
        lambda: mesh.describe_a2a(1),
        lambda: mesh.task_status(1, "t"),
        lambda: mesh.cancel_task(1, "t"),
        lambda: mesh.serve_a2a(Executor()),
    ):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "MeshNode has been shut down"
    with pytest.raises(OverflowError):
        mesh.task_status(-1, "t")
    with pytest.raises(TypeError):
        mesh.cancel_task(1, b"t")


def test_a_node_without_a_session_to_the_target_fails_with_the_transport_text(nodes):
    _, caller, other = nodes
    # caller and other share no session.
    for call, verb in (
        (lambda: caller.submit_task(other.node_id, "p"), "submit_task"),
        (lambda: caller.task_status(other.node_id, "t"), "task_status"),
        (lambda: caller.cancel_task(other.node_id, "t"), "cancel_task"),
        (lambda: caller.describe_a2a(other.node_id), "describe_a2a"),
    ):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(verb + ": a2a transport failed: "), str(e.value)


def offer(service_id, pricing=None, description=None):
    o = {"service_id": service_id, "revision": "r1"}
    if description is not None:
        o["description"] = description
    if pricing is not None:
        o["pricing_terms"] = pricing
    o["bounds"] = {"max_prompt_bytes": 200, "max_context_refs": 4, "max_tags": 4, "max_tag_bytes": 32,
                   "max_in_flight": 16}
    o.update({"reservation_ttl_secs": 600, "reservation_retention_secs": 3600, "retention_secs": 3600})
    return o


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


@pytest.fixture
def scripted(nodes):
    """serve(name, handler) on the provider with a plain RPC handler, standing
    in for a provider that answers what the test scripts."""
    provider = nodes[0]
    handles = []

    def serve(name, handler):
        handles.append(MeshRpc(provider).serve(name, handler))

    yield serve, provider.node_id
    for h in handles:
        h.close()


PRICED = compact({"object": "orv.pricing.terms@1", "amount": "5"})
OFFERS = [offer("a", description="first"), offer("b", pricing=PRICED), offer("c")]


def pages_of(script):
    """A describe handler answering script(after) for each page request."""

    def handler(request):
        after = json.loads(request).get("after")
        return compact(script(after)).encode()

    return handler


def endless(after):
    return {"offers": [], "next": (after or "") + "x", "services": 0}


def pages_up_to(n):
    def script(after):
        page = len(after or "")
        return {"offers": [], "services": 0} if page == n - 1 else {"offers": [], "next": "x" * (page + 1),
                                                                     "services": 0}

    return script


@pytest.mark.parametrize(
    "script, answer",
    [
        (lambda after: {"offers": [], "services": 0}, "[]"),
        (lambda after: {"offers": OFFERS[:2], "next": "b", "services": 3} if after is None
         else {"offers": OFFERS[2:], "services": 3}, compact(OFFERS)),
        (pages_up_to(64), "[]"),
        (lambda after: {"offers": OFFERS[:1], "next": "b", "services": 2},
         "describe_a2a: a2a decode error: catalog cursor did not advance: \"b\" -> \"b\""),
        (lambda after: {"offers": OFFERS[:1], "services": 2},
         "describe_a2a: a2a decode error: catalog walk collected 1 offers but the provider reports 2 services"),
        (endless, "describe_a2a: a2a transport failed: catalog did not complete within 64 pages"),
        (pages_up_to(65), "describe_a2a: a2a transport failed: catalog did not complete within 64 pages"),
    ],
)
def test_describe_walks_the_catalog(nodes, scripted, script, answer):
    serve, target = scripted
    serve("orv.a2a.describe", pages_of(script))
    if answer.startswith("describe_a2a:"):
        with pytest.raises(RuntimeError) as e:
            nodes[1].describe_a2a(target)
        assert str(e.value) == answer
    else:
        assert nodes[1].describe_a2a(target) == answer


def test_describe_of_a_free_only_provider_raises(nodes):
    # A node of its own: one that served describe before answers no sooner
    # than the call's deadline once it stops.
    caller = nodes[1]
    provider = OrvMesh("127.0.0.1:0", PSK)
    try:
        pair(provider, caller)
        provider.start()
        handle = provider.serve_a2a(Executor())
        with pytest.raises(RuntimeError) as e:
            caller.describe_a2a(provider.node_id)
        assert str(e.value).startswith("describe_a2a: a2a transport failed: "), str(e.value)
        handle.stop()
    finally:
        provider.shutdown()


def prepared_for(target, task_id="paid-1", prompt="paid work"):
    return {
        "provider_node": target,
        "brief": {"task_id": task_id, "prompt": prompt, "context_refs": [], "tags": [], "service": "a",
                  "revision": "r1"},
        "offer_hash": "0" * 64,
        "reservation": {"task_id": task_id, "admission_id": "ad", "commitment": "c" * 64, "purchase_hash": "p" * 64,
                        "capability": f"{target}/orv.a2a.task/a", "expires_at": 1765000000},
    }


PROOF = {"quote_id": "q-1", "binding_sig": [1, 2, 3], "payer_note": "extra keys are ignored"}
PREPARED_TEXT = "prepared_json is not a PreparedTask document (pass the `prepared` field of prepare_task's result " \
                "verbatim): "
PROOF_TEXT = "proof_json is not a TaskPaymentProof document (pass the `proof` field of purchase_task's result " \
             "verbatim): "


def test_a_paid_submission_goes_to_the_prepared_provider_with_its_proof(nodes, scripted):
    serve, target = scripted
    seen = []

    def task(request):
        seen.append(bytes(json.loads(request)))
        brief = json.loads(bytes(json.loads(request)))
        return compact(list(compact({"task_id": brief["task_id"], "accepted": True}).encode())).encode()

    serve("orv.a2a.task", task)
    caller = nodes[1]
    assert caller.submit_task_paid(compact(prepared_for(target)), compact(PROOF)) == "paid-1"
    assert json.loads(seen[0]) == prepared_for(target)["brief"]
    # The largest quote id a header carries still goes out.
    big = dict(PROOF, quote_id="q" * 4096)
    assert caller.submit_task_paid(compact(prepared_for(target, "paid-2")), compact(big)) == "paid-2"
    assert len(seen) == 2


@pytest.mark.parametrize(
    "prepared, proof, exc, text",
    [
        ("not json", compact(PROOF), ValueError, PREPARED_TEXT),
        ("{}", compact(PROOF), ValueError, PREPARED_TEXT),
        ("drop provider_node", compact(PROOF), ValueError, PREPARED_TEXT),
        ("ok", "[]", ValueError, PROOF_TEXT),
        ("ok", compact(dict(PROOF, binding_sig="0102")), ValueError, PROOF_TEXT),
        ("ok", compact(dict(PROOF, binding_sig=[256])), ValueError, PROOF_TEXT),
        ("ok", compact({"binding_sig": []}), ValueError, PROOF_TEXT),
        ("ok", compact(dict(PROOF, quote_id="q" * 4097)), ValueError,
         "submit_task_paid: a2a payment proof is not presentable: the quote id is 4097 bytes, over the 4096-byte "
         "request-header limit"),
        ("ok", compact(dict(PROOF, binding_sig=[0] * 4097)), ValueError,
         "submit_task_paid: a2a payment proof is not presentable: the binding signature is 4097 bytes, over the "
         "4096-byte request-header limit"),
        ("ok", compact(dict(PROOF, quote_id="q" * 4096, binding_sig=[0] * 4096)), ValueError,
         "submit_task_paid: a2a payment proof is not presentable: the framed request is "),
        ("long prompt", compact(PROOF), ValueError, "submit_task_paid: a2a brief is "),
    ],
)
def test_paid_documents_that_cannot_be_sent_are_value_errors(nodes, prepared, proof, exc, text):
    target = nodes[0].node_id
    document = prepared_for(target)
    if prepared == "drop provider_node":
        del document["provider_node"]
    if prepared == "long prompt":
        document["brief"]["prompt"] = "p" * 1400
    prepared_json = compact(document) if prepared in ("ok", "drop provider_node", "long prompt") else prepared
    with pytest.raises(exc) as e:
        nodes[1].submit_task_paid(prepared_json, proof)
    assert str(e.value).startswith(text), str(e.value)
    if prepared == "drop provider_node":
        assert "provider_node" in str(e.value)


def test_a_payment_refusal_raises_payment_refused(nodes, scripted):
    serve, target = scripted

    def refuse(request):
        raise RpcAppError(0x8006, b"this purchase carries no quote")

    serve("orv.a2a.task", refuse)
    with pytest.raises(PaymentRefused) as e:
        nodes[1].submit_task_paid(compact(prepared_for(target)), compact(PROOF))
    assert e.value.args == ("this purchase carries no quote", None)
    assert not hasattr(e.value, "schematic")


def test_a_rejected_paid_task_is_a_runtime_error(nodes, scripted):
    serve, target = scripted
    ack = compact({"task_id": "", "accepted": False})
    serve("orv.a2a.task", lambda request: compact(list(ack.encode())).encode())
    with pytest.raises(RuntimeError) as e:
        nodes[1].submit_task_paid(compact(prepared_for(target)), compact(PROOF))
    assert str(e.value) == "executor rejected the task: no reason given"


def test_a_caller_may_hold_any_number_of_unfinished_tasks(nodes, served):
    # The service keeps every task it is given, however many of one caller
    # are still running; finished ones go as their retention runs out.
    _, caller, other = nodes
    executor, target = served
    count = 100
    for k in range(count):
        assert caller.submit_task(target, "gate", task_id=f"many{k}") == f"many{k}"
    assert other.submit_task(target, "x", task_id="many0") == "many0"
    assert state_of(caller, target, f"many{count - 1}")["state"] in ("accepted", "running")
    executor.release.set()
    assert eventually(lambda: len(executor.finished) >= count, timeout=60)
    for k in (0, count - 1):
        assert eventually(lambda: state_of(caller, target, f"many{k}") == {"state": "completed",
                                                                            "result_ref": "ref:gate"}, timeout=60)


def body_of(document):
    return compact(list(document.encode())).encode()


def document_of(body):
    return bytes(json.loads(body)).decode()


def test_raw_requests_the_free_services_answer(nodes, served):
    _, caller, _ = nodes
    executor, target = served
    rpc = MeshRpc(caller)
    brief = compact({"task_id": "raw", "prompt": "p", "context_refs": [], "tags": []})
    # The brief's JSON itself rather than its bytes reads as no bytes at all.
    ack = json.loads(document_of(rpc.call(target, "orv.a2a.task", brief.encode())))
    assert ack["task_id"] == "" and ack["accepted"] is False
    assert ack["reason"].startswith("a2a decode error: ")
    assert document_of(rpc.call(target, "orv.a2a.task", body_of(brief))) == '{"task_id":"raw","accepted":true}'
    # A decode reason is cut at 256 bytes with a count of what was dropped.
    not_a_list = compact({"task_id": "t", "prompt": "p", "context_refs": "r" * 400})
    long_reason = json.loads(document_of(rpc.call(target, "orv.a2a.task", body_of(not_a_list))))["reason"]
    assert long_reason.startswith("a2a decode error: ")
    dropped = int(long_reason.rsplit("[", 1)[1].split()[0])
    assert long_reason.endswith(f"… [{dropped} more bytes dropped]")
    assert len(long_reason.encode()) - len(f"… [{dropped} more bytes dropped]".encode()) <= 256
    # Status and cancel bodies that are not one JSON string name no task.
    for bad in (b"", b"[]", body_of("raw"), body_of('"raw" x')):
        assert document_of(rpc.call(target, "orv.a2a.status", bad)) == "null"
        assert rpc.call(target, "orv.a2a.cancel", bad) == b"[102,97,108,115,101]"
    assert document_of(rpc.call(target, "orv.a2a.status", body_of('"raw"'))).startswith('{"brief":{"task_id":"raw"')


CONFIGURED_OFFER = {"revision": "r1", "bounds": {"max_prompt_bytes": 200, "max_context_refs": 4, "max_tags": 4,
                                                 "max_tag_bytes": 32, "max_in_flight": 8},
                    "reservation_ttl_secs": 600, "reservation_retention_secs": 3600, "retention_secs": 3600}
# The brief's prompt budget for service "echo" revision "r1": the wire limit
# less a brief with a 128-byte task id and an empty prompt.
PROMPT_ROOM = BRIEF_LIMIT - len(compact({"task_id": "t" * 128, "prompt": "", "context_refs": [], "tags": [],
                                         "service": "echo", "revision": "r1"}))
WIRE = "serve_a2a_configured refused to start: a2a service bounds cannot be honored by the wire: service echo cannot " \
       "be served: "


async def never_ends(task_id, prompt, context_refs, tags, *, service, revision):
    await asyncio.Event().wait()


def configured_offer(max_prompt_bytes=200, description=None):
    offer = json.loads(json.dumps(CONFIGURED_OFFER))
    offer["bounds"]["max_prompt_bytes"] = max_prompt_bytes
    if description is not None:
        offer["description"] = description
    return offer


@pytest.mark.parametrize("offer, principal, text", [
    (configured_offer(PROMPT_ROOM + 1), "session_peer",
     WIRE + f"it announces max_prompt_bytes {PROMPT_ROOM + 1} but a brief carrying a prompt that long encodes to 1388 "
     "bytes, over the 1387-byte wire limit — the task id, the service and revision names and the JSON structure come "
     "out of the same budget, so the advertised ceiling could never be used and a caller sizing real work against it "
     "would send a request that is never delivered rather than one that is refused; announce at most "
     f"{PROMPT_ROOM}"),
    (configured_offer(description="d" * 7100), "session_peer", WIRE + "its offer is "),
    (configured_offer(), "same_org",
     "serve_a2a_configured refused to start: protected service `orv.a2a.task` requires an installed node authority; "
     "adopt one before serving"),
])
def test_a_configured_service_that_cannot_be_served_refuses_to_start_and_leaves_nothing(tmp_path, offer, principal,
                                                                                       text):
    from orv._orv import PaymentProvider

    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.start()
    try:
        provider = PaymentProvider(mesh, str(tmp_path / "engine.json"), unsafe_dev_mock_facilitator=True)
        journal = str(tmp_path / "journal.json")
        with pytest.raises(ValueError) as e:
            provider.serve_a2a_configured(never_ends, {"echo": offer}, journal, principal=principal)
        assert str(e.value).startswith(text), str(e.value)
        # Nothing stayed registered and the journal was let go: the same node
        # serves a sound catalog on the same journal at once, with the prompt
        # budget used to the byte.
        handle = provider.serve_a2a_configured(never_ends, {"echo": configured_offer(PROMPT_ROOM)}, journal)
        assert handle.serving and handle.services == 5
        handle.stop()
    finally:
        mesh.shutdown()

"""CapabilityGateway and AsyncCapabilityGateway between two real nodes of
this process: a provider publishes Python tools, the consumer's gateway
searches, describes and invokes them through the schema check and the
consent gate fed by a real pin store file; the awaitable frame (pre-checks,
cancellation, no loop)."""

import asyncio
import inspect
import json
import threading
import time

import pytest

from orv import OrvMesh
from orv._orv import AsyncCapabilityGateway, CapabilityGateway, Identity, PinStore, PaymentProvider, lower_mcp_tool
from mesh_helpers import eventually, pair

PSK = "5d" * 32
CONSUMER_SEED = bytes(range(1, 33))

SCHEMA = {
    "type": "object",
    "required": ["message"],
    "properties": {"message": {"type": "string"}, "count": {"type": "integer"},
                   "either": {"type": ["string", "null"]}, "loose": {"type": ["number", 7]},
                   "anything": {"type": "whatever"}},
}
TOOLS = [
    ("echo", "Repeats the message", json.dumps(SCHEMA)),
    ("Get Weather", None, '{"type":"object"}'),
    ("ΟΔΟΣ", "a street", "{}"),
    ("pair", None, "{}"),
    ("gated", None, "{}"),
    ("forever", None, "{}"),
    ("slow_start", None, "{}"),
]

started = threading.Event()
release = threading.Event()
cancelled = threading.Event()
submitting = threading.Event()
submit = threading.Event()
held_coroutines = []


async def held_forever():
    await asyncio.Event().wait()


def answers(tool, args_json):
    """The tools' callback. A plain function that returns the coroutine, so
    `slow_start` can hold the pool thread that is handing it to the loop."""
    if tool == "slow_start":
        submitting.set()
        submit.wait(30)
        coro = held_forever()
        held_coroutines.append(coro)
        return coro
    return answer(tool, args_json)


async def answer(tool, args_json):
    args = json.loads(args_json)
    if tool == "echo":
        return "Echo: " + args["message"]
    if tool == "pair":
        return ("a", True)
    if tool == "gated":
        started.set()
        await asyncio.to_thread(release.wait, 30)
        return "released"
    if tool == "forever":
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.set()
            raise
    return tool


@pytest.fixture(scope="module")
def mesh():
    """(provider, consumer, provider node id); the provider publishes TOOLS to the consumer."""
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK, identity_seed=CONSUMER_SEED)
    pair(a, b)
    a.start()
    b.start()
    handle = a.publish_tools(TOOLS, answers, version="2.1", owner_origin=Identity.from_seed(CONSUMER_SEED).origin_hash)
    gateway = CapabilityGateway(b)
    assert eventually(lambda: len(json.loads(gateway.search(""))["capabilities"]) == len(TOOLS), timeout=60)
    yield a, b, a.node_id
    handle.withdraw()
    a.shutdown()
    b.shutdown()


@pytest.fixture
def pins(tmp_path):
    return str(tmp_path / "pins.json")


def tool_id(name):
    return json.loads(lower_mcp_tool(json.dumps({"name": name}), "2.1", "none"))["tool_id"]


def test_search_rows_and_query(mesh):
    a, b, pid = mesh
    g = CapabilityGateway(b)
    text = g.search("")
    doc = json.loads(text)
    assert doc["status"] == "ok"
    assert text.startswith('{"capabilities":[')
    rows = {r["cap_id"]: r for r in doc["capabilities"]}
    assert tool_id("Get Weather") == "get_weather_13e290"
    assert set(rows) == {f"{pid}/{tool_id(n)}" for n, _, _ in TOOLS}
    echo = rows[f"{pid}/echo"]
    assert echo == {"cap_id": f"{pid}/echo", "compat_tier": "mcp_bridge", "credential_status": "none",
                    "description": "Repeats the message", "name": "echo", "providers": [pid],
                    "requires_approval": True}
    assert list(echo) == sorted(echo)
    assert rows[f"{pid}/pair"]["description"] is None
    # Case and Unicode case are ignored; the query is not trimmed.
    for query, want in [("ECHO", {"echo"}), ("οδος", {"ΟΔΟΣ"}), ("weather", {"Get Weather"}), (" echo", set())]:
        found = {r["name"] for r in json.loads(g.search(query))["capabilities"]}
        assert found == want, query
    assert json.loads(g.search(query="street"))["capabilities"][0]["name"] == "ΟΔΟΣ"
    assert json.loads(g.search("no such thing")) == {"capabilities": [], "status": "ok"}


def test_describe_documents(mesh, pins):
    a, b, pid = mesh
    g = CapabilityGateway(b, pin_store_path=pins)
    text = g.describe(f"{pid}/echo")
    doc = json.loads(text)
    assert list(doc) == sorted(doc)
    assert doc == {"cap_id": f"{pid}/echo", "compat_tier": "mcp_bridge", "credential_status": "none",
                   "description": "Repeats the message", "input_schema": SCHEMA, "name": "echo",
                   "output_schema": None, "pricing_terms": None, "requires_approval": True, "status": "ok",
                   "substitutability": "provider_local", "version": "2.1"}
    # A hexadecimal provider is looked up, and checked against the pins, as its decimal twin.
    PinStore(pins).approve(f"{pid}/echo")
    hexed = json.loads(g.describe(f" {hex(pid)} /echo"))
    assert hexed["cap_id"] == f"{pid}/echo" and hexed["requires_approval"] is False
    cases = [
        ("abc", "invalid_capability_id", "capability id `abc` must be `provider/capability` (missing `/`)"),
        (f"{pid}/", "invalid_capability_id", f"capability id `{pid}/` has an empty provider or capability"),
        ("/echo", "invalid_capability_id", "capability id `/echo` has an empty provider or capability"),
        ("  /echo", "invalid_capability_id", "capability id `  /echo` has an empty provider or capability"),
        (f"{pid}/nope", "not_found", f"no capability found for `{pid}/nope`"),
        (f"{pid}/echo/more", "not_found", f"no capability found for `{pid}/echo/more`"),
        ("node/echo", "error", "provider `node` is not a node id"),
    ]
    for cap, status, error in cases:
        assert json.loads(g.describe(cap)) == {"error": error, "status": status}, cap


def test_a_relative_pin_store_stays_the_file_it_named_at_construction(mesh, tmp_path, monkeypatch):
    # The pins are read afresh on every call: after the host changed directory an approved capability must not
    # ask for approval again from an empty store there.
    a, b, pid = mesh
    (tmp_path / "served").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "served")
    PinStore("pins.json").approve(f"{pid}/echo")
    g = CapabilityGateway(b, pin_store_path="pins.json")
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert g.pin_store_path == "pins.json"
    assert json.loads(g.describe(f"{pid}/echo"))["requires_approval"] is False


def test_invoke_behind_the_consent_gate(mesh, pins):
    a, b, pid = mesh
    cap = f"{pid}/echo"
    g = CapabilityGateway(b, pin_store_path=pins)
    message = (f"Capability `{cap}` requires local approval before it can be invoked; a human approves it out of "
               f"band via `orv mcp pin approve {cap}`.")
    needs = {"approve_command": f"orv mcp pin approve {cap}", "cap_id": cap, "message": message,
             "status": "requires_approval"}
    # Without a store file, with a pending pin, with a store that does not parse: approval required.
    assert json.loads(g.invoke(cap, '{"message":"hi"}')) == needs
    PinStore(pins).request(cap)
    assert json.loads(g.invoke(cap, '{"message":"hi"}')) == needs
    # Bad arguments are reported before the gate.
    assert json.loads(g.invoke(cap, "{}"))["status"] == "validation_error"
    assert json.loads(CapabilityGateway(b).invoke(cap, '{"message":"hi"}')) == needs

    PinStore(pins).approve(cap)
    text = g.invoke(cap, '{"message":"hi"}')
    assert text == ('{"content":[{"text":"Echo: hi","type":"text"}],"is_error":false,"status":"ok",'
                    '"structured_content":null,"text":"Echo: hi"}')
    assert json.loads(g.invoke(cap_id=cap, arguments_json='{"message":"again"}'))["text"] == "Echo: again"
    assert [r["requires_approval"] for r in json.loads(g.search("Repeats"))["capabilities"]] == [False]
    # A tool-level error is still ok, with is_error set.
    PinStore(pins).approve(f"{pid}/pair")
    assert json.loads(g.invoke(f"{pid}/pair")) == {"content": [{"text": "a", "type": "text"}], "is_error": True,
                                                   "status": "ok", "structured_content": None, "text": "a"}
    with open(pins, "w") as f:
        f.write("{not json")
    assert json.loads(g.invoke(cap, '{"message":"hi"}')) == needs
    assert json.loads(g.invoke(f"{pid}/unknown")) == {"error": f"no capability found for `{pid}/unknown`",
                                                      "status": "not_found"}


@pytest.mark.parametrize("args,error", [
    ({}, "invalid argument `message`: missing required field `message`"),
    ({"message": 5}, "invalid argument `message`: field `message` must be of type `string`, got number"),
    ({"message": "m", "count": 1.5}, "invalid argument `count`: field `count` must be of type `integer`, got number"),
    ({"message": "m", "count": "2"}, "invalid argument `count`: field `count` must be of type `integer`, got string"),
    ({"message": "m", "either": 5},
     "invalid argument `either`: field `either` must be of type `string` or `null`, got number"),
    ({"message": "m", "count": 2, "either": None, "loose": "text", "anything": [1], "extra": {}}, None),
    ({"message": "m", "either": "s"}, None),
])
def test_arguments_are_checked_against_the_schema(mesh, pins, args, error):
    a, b, pid = mesh
    cap = f"{pid}/echo"
    PinStore(pins).approve(cap)
    doc = json.loads(CapabilityGateway(b, pin_store_path=pins).invoke(cap, json.dumps(args)))
    if error is None:
        assert doc["status"] == "ok" and doc["text"] == "Echo: m"
    else:
        assert doc == {"error": error, "status": "validation_error"}


def test_invalid_ids_and_arguments(mesh):
    a, b, pid = mesh
    g = CapabilityGateway(b)
    cases = [
        ("abc", "{}", "invalid_capability_id", "capability id `abc` must be `provider/capability` (missing `/`)"),
        ("abc", "[", "invalid_capability_id", "capability id `abc` must be `provider/capability` (missing `/`)"),
        (f"{pid}/echo", "[1]", "invalid_arguments", "arguments must be a JSON object"),
        (f"{pid}/echo", '"text"', "invalid_arguments", "arguments must be a JSON object"),
        (f"{pid}/echo", "5", "invalid_arguments", "arguments must be a JSON object"),
        (f"{pid}/echo", "true", "invalid_arguments", "arguments must be a JSON object"),
        (f"{pid}/echo", "{", "invalid_arguments",
         "arguments must be a JSON object: EOF while parsing an object at line 1 column 1"),
        (f"{pid}/echo", "{} x", "invalid_arguments",
         "arguments must be a JSON object: trailing characters at line 1 column 4"),
    ]
    for cap, args, status, error in cases:
        assert json.loads(g.invoke(cap, args)) == {"error": error, "status": status}, (cap, args)
    # null is the empty object: it reaches the schema check.
    assert json.loads(g.invoke(f"{pid}/echo", " null ")) == {
        "error": "invalid argument `message`: missing required field `message`", "status": "validation_error"}
    with pytest.raises(TypeError):
        g.invoke(f"{pid}/echo", None)
    with pytest.raises(TypeError):
        g.search()
    with pytest.raises(TypeError):
        g.search(5)


def test_blocking_calls_leave_the_interpreter_free(mesh, pins):
    """The provider's coroutine runs in this process and needs the lock: a
    blocking invoke that kept it would never finish. Two threads call at once."""
    a, b, pid = mesh
    cap = f"{pid}/gated"
    PinStore(pins).approve(cap)
    g = CapabilityGateway(b, pin_store_path=pins)
    started.clear()
    release.clear()
    out = []
    threads = [threading.Thread(target=lambda: out.append(json.loads(g.invoke(cap))["text"])) for _ in range(2)]
    for t in threads:
        t.start()
    assert started.wait(30)
    searches = [json.loads(g.search("gated"))["capabilities"][0]["name"] for _ in range(3)]
    release.set()
    for t in threads:
        t.join(60)
    assert out == ["released", "released"]
    assert searches == ["gated"] * 3


def test_async_gateway(mesh, pins):
    a, b, pid = mesh
    cap = f"{pid}/echo"
    PinStore(pins).approve(cap)

    async def main():
        g = AsyncCapabilityGateway(b, pin_store_path=pins)
        assert repr(g) == f"AsyncCapabilityGateway(pin_store={json.dumps(pins)})"
        found = json.loads(await g.search("echo"))
        assert [r["cap_id"] for r in found["capabilities"]] == [cap]
        assert json.loads(await g.describe(cap))["requires_approval"] is False
        assert json.loads(await g.invoke(cap, '{"message":"hi"}'))["text"] == "Echo: hi"
        # Pre-check failures come back as documents, already complete: nothing runs on the mesh.
        for early in (g.describe("abc"), g.invoke("abc"), g.invoke(cap, "[]")):
            assert early.done()
        assert json.loads(await g.describe("abc"))["status"] == "invalid_capability_id"
        assert json.loads(await g.invoke(cap, "[]"))["status"] == "invalid_arguments"
        several = await asyncio.gather(*(g.invoke(cap, json.dumps({"message": str(i)})) for i in range(8)))
        assert [json.loads(s)["text"] for s in several] == [f"Echo: {i}" for i in range(8)]
        with pytest.raises(TypeError):
            g.search()
        assert json.loads(await g.pending_payments())["status"] == "no_payment_policy"
        search = asyncio.ensure_future(g.search(""))
        search.cancel()
        with pytest.raises(asyncio.CancelledError):
            await search

    asyncio.run(main())
    g = AsyncCapabilityGateway(b)
    for call in (lambda: g.search(""), lambda: g.describe("abc"), lambda: g.invoke(cap)):
        with pytest.raises(RuntimeError):
            call()  # no running event loop in this thread


def invoke_then_cancel(consumer, pins, cap, once):
    """Awaits an invoke of `cap` and cancels it `once` the provider got that far."""
    async def main():
        g = AsyncCapabilityGateway(consumer, pin_store_path=pins)
        call = asyncio.ensure_future(g.invoke(cap))
        assert await asyncio.to_thread(once.wait, 30)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call

    asyncio.run(main())


def test_cancelling_an_awaited_invoke_cancels_the_tool(mesh, pins):
    a, b, pid = mesh
    cap = f"{pid}/forever"
    PinStore(pins).approve(cap)
    started.clear()
    cancelled.clear()
    invoke_then_cancel(b, pins, cap, once=started)
    assert cancelled.wait(30), "the provider's coroutine was not cancelled"


def test_a_cancel_that_lands_while_the_tool_is_being_submitted_still_cancels_it(mesh, pins):
    """The caller gives up while the provider's pool thread is still handing
    the coroutine to the loop: the coroutine must not be left running."""
    a, b, pid = mesh
    cap = f"{pid}/slow_start"
    PinStore(pins).approve(cap)
    submitting.clear()
    submit.clear()
    held_coroutines.clear()
    invoke_then_cancel(b, pins, cap, once=submitting)
    time.sleep(1)  # lets the CANCEL reach the provider while the submission is held
    submit.set()
    assert eventually(lambda: len(held_coroutines) == 1, timeout=30)
    assert eventually(lambda: inspect.getcoroutinestate(held_coroutines[0]) == inspect.CORO_CLOSED, timeout=30), \
        "the abandoned tool's coroutine was left running"


def test_a_priced_capability_without_a_payment_flow_fails_closed(mesh, pins, tmp_path):
    a, b, pid = mesh
    provider = PaymentProvider(a, str(tmp_path / "engine.json"), unsafe_dev_mock_facilitator=True)
    terms = json.dumps({"object": "orv.pricing.terms@1", "capability": f"{pid}/priced"})
    handle = provider.publish_paid_tools([("priced", None, "{}")], answers, {"priced": terms},
                                         owner_origin=Identity.from_seed(CONSUMER_SEED).origin_hash)
    try:
        cap = f"{pid}/priced"
        PinStore(pins).approve(cap)
        g = CapabilityGateway(b, pin_store_path=pins)
        assert eventually(lambda: json.loads(g.describe(cap))["status"] == "ok", timeout=30)
        assert json.loads(g.describe(cap))["pricing_terms"] == terms
        assert json.loads(g.invoke(cap)) == {
            "error": f"capability `{cap}` is paid but this caller has no payment flow configured (fail-closed: paid "
                     "capabilities never serve unpaid)",
            "status": "denied"}
    finally:
        handle.withdraw()

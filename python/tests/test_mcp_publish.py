"""OrvMesh.publish_tools between two real nodes of this process: the
consumer calls the published tools as a raw mesh RPC caller sees them (the
bridged tool's service), so every callback outcome shows as its status and
body; argument refusals; the handle's lifecycle; an abandoned call cancels
the callback's coroutine."""

import asyncio
import json
import threading
import time

import pytest

from orv import MeshRpc, OrvMesh, RpcServerError, RpcTimeoutError
from orv._orv import Identity, LocalPublicationHandle
from mesh_helpers import pair, eventually

PSK = "3c" * 32
CONSUMER_SEED = bytes(range(32))


@pytest.fixture(scope="module")
def nodes():
    """(provider mesh, consumer mesh, consumer origin hash), connected and started."""
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK, identity_seed=CONSUMER_SEED)
    pair(a, b)
    a.start()
    b.start()
    yield a, b, Identity.from_seed(CONSUMER_SEED).origin_hash
    a.shutdown()
    b.shutdown()


entered = threading.Event()
cancelled = threading.Event()


async def answers(tool, args_json):
    """Answers by tool name, as the table below expects."""
    args = json.loads(args_json)
    if tool == "echo":
        return f"echo:{args_json}"
    if tool == "flagged":
        return ("flagged text", args["flag"])
    if tool == "counted":
        return ("counted text", args["n"])
    if tool == "wrong":
        return 5
    if tool == "short":
        return ("only",)
    if tool == "raises":
        raise ValueError("boom")
    if tool == "forever":
        entered.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.set()
            raise
    return "unexpected"


TOOLS = [
    ("echo", "Repeats", "{}"),
    ("flagged", None, '{"type":"object"}'),
    ("counted", None, "{}"),
    ("wrong", None, "{}"),
    ("short", None, "{}"),
    ("raises", None, "{}"),
    ("forever", None, "{}"),
]


def call(consumer, provider, tool, args=b"{}", **opts):
    return MeshRpc(consumer).call(provider.node_id, tool, args, opts or None)


def text_of(reply):
    doc = json.loads(reply)
    return doc["content"][0]["text"], doc["isError"]


def test_callback_outcomes_reach_the_caller(nodes):
    a, b, origin = nodes
    handle = a.publish_tools(TOOLS, answers, version="2.1", owner_origin=origin)
    try:
        assert isinstance(handle, LocalPublicationHandle)
        assert handle.serving
        assert sorted(handle.tools) == sorted(t[0] for t in TOOLS)
        assert handle.skipped_tools == []
        assert repr(handle) == f"LocalPublicationHandle(serving=true, tools={len(TOOLS)})"

        assert text_of(call(b, a, "echo", b'{"x":1}')) == ('echo:{"x":1}', False)
        assert text_of(call(b, a, "flagged", b'{"flag":false}')) == ("flagged text", False)
        assert text_of(call(b, a, "counted", b'{"n":0}')) == ("counted text", False)

        # A tool-level error travels as status 0x8004 with the whole result.
        for tool, args in [("flagged", b'{"flag":true}'), ("counted", b'{"n":2}')]:
            with pytest.raises(RpcServerError) as e:
                call(b, a, tool, args)
            assert "status=0x8004" in str(e.value)
            body = str(e.value).split("message=", 1)[1]
            assert json.loads(body)["isError"] is True

        failures = [
            ("wrong", "local tool handler must return a str or a (str, bool) tuple"),
            ("short", "local tool handler must return a str or a (str, bool) tuple"),
            ("raises", "local tool `raises`: handler raised: ValueError: boom"),
        ]
        for tool, message in failures:
            with pytest.raises(RpcServerError) as e:
                call(b, a, tool)
            assert str(e.value).endswith(f"status=0x8003 message={message}"), str(e.value)
    finally:
        handle.withdraw()


def test_a_callback_that_is_not_a_coroutine_fails_each_call(nodes):
    a, b, origin = nodes

    def plain(tool, args_json):
        return "not awaited"

    def raising(tool, args_json):
        raise KeyError("k")

    for callback, message in [
        (plain, "local tool `t`: invoking the handler failed: TypeError: "),
        (raising, "local tool `t`: invoking the handler failed: KeyError: 'k'"),
    ]:
        handle = a.publish_tools([("t", None, "{}")], callback, owner_origin=origin)
        try:
            with pytest.raises(RpcServerError) as e:
                call(b, a, "t")
            assert "status=0x8003 message=" + message in str(e.value), str(e.value)
            assert handle.serving  # one failed call leaves the publication live
        finally:
            handle.stop()


def test_only_the_owner_may_call(nodes):
    a, b, origin = nodes
    own = a.publish_tools([("mine", None, "{}")], answers)  # this node's own origin only
    try:
        with pytest.raises(RpcServerError) as e:
            call(b, a, "mine")
        assert str(e.value).endswith("status=0x8001 message=caller root identity does not match owner scope")
    finally:
        own.withdraw()
    # allow_any_caller wins over owner_origin.
    anyone = a.publish_tools([("echo", None, "{}")], answers, owner_origin=1, allow_any_caller=True)
    try:
        assert text_of(call(b, a, "echo"))[0] == "echo:{}"
    finally:
        anyone.withdraw()


def test_withdraw_and_stop(nodes):
    a, b, origin = nodes
    first = a.publish_tools([("echo", None, "{}")], answers, owner_origin=origin)
    second = a.publish_tools([("counted", None, "{}")], answers, owner_origin=origin)
    assert first.withdraw() is None
    assert not first.serving
    assert first.tools == [] and first.skipped_tools == []
    assert repr(first) == "LocalPublicationHandle(serving=false, tools=0)"
    first.withdraw()  # a second call does nothing
    first.stop()
    # The other publication stays served.
    assert text_of(call(b, a, "counted", b'{"n":0}')) == ("counted text", False)
    with pytest.raises(Exception):
        call(b, a, "echo", deadline_ms=2000)
    second.stop()
    assert not second.serving
    second.stop()


def test_an_abandoned_call_cancels_the_coroutine(nodes):
    a, b, origin = nodes
    cancelled.clear()
    handle = a.publish_tools([("forever", None, "{}")], answers, owner_origin=origin)
    try:
        with pytest.raises(RpcTimeoutError):
            call(b, a, "forever", deadline_ms=300)
        assert eventually(cancelled.is_set, timeout=60)
    finally:
        handle.withdraw()


def end_by_dropping(holder):
    holder.pop()  # the last reference: the handle is destroyed here


# The three ways a publication ends, each given the list holding its handle.
ENDINGS = pytest.mark.parametrize("end", [
    lambda holder: holder[0].withdraw(),
    lambda holder: holder[0].stop(),
    end_by_dropping,
], ids=["withdraw", "stop", "destroyed"])


@ENDINGS
def test_ending_a_publication_drops_its_calls_in_flight(nodes, end):
    # The caller's deadline lies far beyond the test: it is answered with an
    # error when the publication ends, and the coroutine is cancelled.
    a, b, origin = nodes
    entered.clear()
    cancelled.clear()
    holder = [a.publish_tools([("forever", None, "{}")], answers, owner_origin=origin)]
    outcome = []

    def caller():
        try:
            outcome.append(call(b, a, "forever", deadline_ms=600_000))
        except Exception as e:  # noqa: BLE001 - the outcome is checked below
            outcome.append(e)

    t = threading.Thread(target=caller, daemon=True)
    t.start()
    try:
        assert entered.wait(60)
        end(holder)
        assert eventually(cancelled.is_set, timeout=60)
        t.join(60)
        assert outcome, "the caller is still waiting"
        assert isinstance(outcome[0], RpcServerError), repr(outcome[0])
        assert str(outcome[0]).endswith(
            "status=0x8003 message=local tool `forever`: the publication ended before the call completed"
        ), str(outcome[0])
    finally:
        for h in holder:
            h.stop()


hog_entered = threading.Event()
hog_release = threading.Event()
late_started = threading.Event()


async def hogs_the_loop(tool, args_json):
    """"hog" blocks the handler loop itself; "late" only notes that it ran."""
    if tool == "hog":
        hog_entered.set()
        hog_release.wait(60)  # blocking on purpose: nothing else runs on the loop
        return "hog done"
    late_started.set()
    return "late done"


@ENDINGS
def test_a_call_queued_behind_a_busy_loop_never_starts_once_its_caller_heard_the_end(nodes, end):
    a, b, origin = nodes
    for flag in (hog_entered, hog_release, late_started):
        flag.clear()
    holder = [a.publish_tools([("hog", None, "{}"), ("late", None, "{}")], hogs_the_loop, owner_origin=origin)]
    outcomes = {}

    def caller(tool):
        try:
            outcomes[tool] = call(b, a, tool, deadline_ms=600_000)
        except Exception as e:  # noqa: BLE001 - the outcome is checked below
            outcomes[tool] = e

    callers = [threading.Thread(target=caller, args=(tool,), daemon=True) for tool in ("hog", "late")]
    try:
        callers[0].start()
        assert hog_entered.wait(60)
        callers[1].start()
        # The late call's coroutine is handed to the loop, which is held.
        time.sleep(0.5)
        end(holder)
        for t in callers:
            t.join(60)
        assert set(outcomes) == {"hog", "late"}, outcomes
        for tool in ("hog", "late"):
            assert isinstance(outcomes[tool], RpcServerError), repr(outcomes[tool])
            assert str(outcomes[tool]).endswith(f"local tool `{tool}`: the publication ended before the call completed")
    finally:
        hog_release.set()
        for h in holder:
            h.stop()
    # The loop is free again; a late call that was going to start has by now.
    time.sleep(1.0)
    assert not late_started.is_set(), "the late tool ran after its caller heard the publication ended"


def test_skipped_blank_names(nodes):
    a, _, origin = nodes
    handle = a.publish_tools([("  ", None, "{}"), ("ok", None, "{}")], answers, owner_origin=origin)
    try:
        assert handle.tools == ["ok"]
        assert handle.skipped_tools == ["  "]
    finally:
        handle.withdraw()


BAD = [
    (("abc", answers), {}, TypeError, "Can't extract `str` to `Vec`", "tools"),
    ((5, answers), {}, TypeError, None, "tools"),
    (([["echo", None, "{}"]], answers), {}, TypeError, None, "tools"),
    (([("echo", None)], answers), {}, ValueError, "expected tuple of length 3, but got tuple of length 2", "tools"),
    (([(1, None, "{}")], answers), {}, TypeError, None, "tools"),
    (([("echo", None, "{}")], answers), {"version": 3}, TypeError, None, "version"),
    (([("echo", None, "{}")], answers), {"owner_origin": -1}, OverflowError, None, "owner_origin"),
    (([("echo", None, "{}")], answers), {"owner_origin": 2**64}, OverflowError, None, "owner_origin"),
    (([("echo", None, "{}")], answers), {"allow_any_caller": "yes"}, TypeError, None, "allow_any_caller"),
]


@pytest.mark.parametrize("args,kwargs,exc,message,param", BAD)
def test_argument_refusals(nodes, args, kwargs, exc, message, param):
    a, _, _ = nodes
    with pytest.raises(exc) as e:
        a.publish_tools(*args, **kwargs)
    if message:
        assert str(e.value) == message
    assert f"while processing '{param}'" in getattr(e.value, "__notes__", [])


def test_a_schema_that_is_not_json_publishes_nothing(nodes):
    a, _, _ = nodes
    with pytest.raises(ValueError) as e:
        a.publish_tools([("good", None, "{}"), ("bad", None, "{nope")], answers)
    assert str(e.value).startswith("tool `bad`: input_schema is not valid JSON: ")


def test_a_shut_down_node_is_refused_after_the_arguments():
    m = OrvMesh("127.0.0.1:0", PSK)
    m.shutdown()
    with pytest.raises(TypeError):
        m.publish_tools("abc", answers)
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        m.publish_tools([("t", None, "{}")], answers)


def test_withdraw_and_stop_reannounce_the_rest_to_peers(nodes):
    a, b, origin = nodes

    def peers_see(tag):
        return b.find_nodes({"require_tags": [tag]}) == [a.node_id]

    first = a.publish_tools([("first_tool", None, "{}")], answers, owner_origin=origin)
    second = a.publish_tools([("second_tool", None, "{}")], answers, owner_origin=origin)
    assert eventually(lambda: peers_see("first_tool") and peers_see("second_tool"), timeout=30)
    first.withdraw()
    assert eventually(lambda: not peers_see("first_tool"), timeout=30)
    assert peers_see("second_tool") and peers_see("mcp-bridge")
    second.stop()  # no announcement of its own: the withdrawal of its services is the next change
    assert eventually(lambda: not peers_see("second_tool"), timeout=30)
    assert peers_see("mcp-bridge")


def released_during(call):
    """With a switch interval far beyond the test, a thread waiting for the
    lock gets it only when the running thread gives it up in a C call. A
    watcher is woken and given time to queue for the lock while this thread
    keeps it (a busy loop gives nothing up), then `call` runs: the watcher
    sees `inside` set exactly when `call` released the lock while it
    blocked. A loaded machine may wake the watcher too late; a False is then
    worth another look, a call that never lets go gives False every time."""
    import sys

    inside = [False]
    seen = []
    go = threading.Event()

    def watcher():
        go.wait()
        seen.append(inside[0])

    t = threading.Thread(target=watcher)
    t.start()
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        go.set()
        queued = time.monotonic() + 0.2
        while time.monotonic() < queued:
            pass
        inside[0] = True
        result = call()
        inside[0] = False
    finally:
        sys.setswitchinterval(old)
        t.join(60)
    return seen == [True], result


def test_publish_and_withdraw_leave_the_interpreter_lock_free(nodes):
    a, _, origin = nodes
    publish_released = withdraw_released = False
    for attempt in range(5):
        released, handle = released_during(
            lambda: a.publish_tools([(f"gil_probe_{attempt}", None, "{}")], answers, owner_origin=origin))
        publish_released = publish_released or released
        released, _ = released_during(handle.withdraw)
        withdraw_released = withdraw_released or released
        if publish_released and withdraw_released:
            break
    assert publish_released and withdraw_released


@pytest.mark.parametrize("end_first,end_second", [("withdraw", "stop"), ("stop", "stop"), ("withdraw", "withdraw")])
def test_publishing_again_after_every_publication_ended_serves_and_announces(nodes, end_first, end_second):
    # The node's publications share one registry and one describe service:
    # after the last one ends, the next two publish, are announced, and go
    # from the peers' view when they end in turn.
    a, b, origin = nodes

    def peers_see(tag):
        return b.find_nodes({"require_tags": [tag]}) == [a.node_id]

    for round_no in range(3):
        names = (f"again_{end_first}_{end_second}_{round_no}_a", f"again_{end_first}_{end_second}_{round_no}_b")
        first = a.publish_tools([(names[0], None, "{}")], answers, owner_origin=origin)
        second = a.publish_tools([(names[1], None, "{}")], answers, owner_origin=origin)
        assert eventually(lambda: peers_see(names[0]) and peers_see(names[1]), timeout=30), round_no
        getattr(first, end_first)()
        getattr(second, end_second)()
        assert eventually(lambda: not peers_see(names[0]) and not peers_see(names[1]), timeout=30), round_no

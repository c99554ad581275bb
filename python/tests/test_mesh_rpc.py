"""Mesh RPC from Python between two real nodes of this process: the call
options and their refusals, byte-exact bodies up to a fragmented 1 MiB
reply, handler outcomes mapped to statuses and exceptions, deadlines and
cancellation reaching the server, serving and withdrawing, the observer and
the metrics snapshot."""

import asyncio
import os
import threading
import time

import pytest

from orv import (
    AsyncMeshRpc,
    Cancellable,
    MeshRpc,
    OrvMesh,
    RpcAppError,
    RpcCancelledError,
    RpcCapabilityDeniedError,
    RpcError,
    RpcNoRouteError,
    RpcServerError,
    RpcTimeoutError,
    ServeHandle,
)
from orv._orv import AsyncOrvMesh
from mesh_helpers import pair, eventually

PSK = "5e" * 32


@pytest.fixture(scope="module")
def nodes():
    """(server mesh, caller mesh), connected and started."""
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    pair(a, b)
    a.start()
    b.start()
    yield a, b
    a.shutdown()
    b.shutdown()


@pytest.fixture
def served(nodes):
    """serve(name, handler, **kw) on the server node; every handle is closed
    after the test. Returns the caller's MeshRpc and the server's node id."""
    a, b = nodes
    handles = []

    def serve(name, handler, async_class=False, **kw):
        rpc = AsyncMeshRpc(a) if async_class else MeshRpc(a)
        h = rpc.serve(name, handler, **kw)
        handles.append(h)
        return h

    yield serve, MeshRpc(b), a.node_id
    for h in handles:
        h.close()


# ---- options and arguments ----

BAD_OPTS = [
    ({"deadline_ms": None}, TypeError, "deadline_ms must be int: TypeError: "),
    ({"deadline_ms": 1.5}, TypeError, "deadline_ms must be int: TypeError: "),
    ({"request_window": -1}, TypeError, "request_window must be int: OverflowError: "),
    ({"stream_window_initial": 2**32}, TypeError, "stream_window_initial must be int: OverflowError: "),
    ({"request_headers": "ab"}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"request_headers": [("a", "text")]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"request_headers": [("a",)]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    (
        {"request_headers": ["ab"]},
        TypeError,
        "request_headers must be List[Tuple[str, bytes]]: TypeError: 'str' object is not an instance of 'tuple'",
    ),
    (
        {"cancel": "x", "cancel_token": 5},
        ValueError,
        "opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other",
    ),
    (
        {"cancel": "x"},
        TypeError,
        "opts['cancel'] must be a orv.Cancellable: 'str' object is not an instance of 'Cancellable'",
    ),
    (
        {"cancel_token": 0},
        ValueError,
        "opts['cancel_token'] == 0 is the 'no token' sentinel; pass None or omit the key instead",
    ),
    ({"cancel_token": -1}, TypeError, "opts['cancel_token'] must be a non-negative int: OverflowError: "),
]


@pytest.mark.parametrize("opts, exc, text", BAD_OPTS)
def test_bad_options_raise_before_anything_is_sent(nodes, opts, exc, text):
    a, _ = nodes
    # A target that does not exist: reaching the core would be a no-route
    # error, not the option's refusal.
    with pytest.raises(exc) as e:
        MeshRpc(a).call(12345, "echo", b"", opts)
    assert str(e.value).startswith(text), str(e.value)
    with pytest.raises(exc) as e:
        MeshRpc(a).call_service("echo", b"", opts)
    assert str(e.value).startswith(text)


def test_async_calls_check_options_at_call_time_and_ignore_the_cancel_keys(served, nodes):
    serve, _, target = served
    serve("opts-echo", lambda req: req)

    async def run(arpc):
        with pytest.raises(TypeError, match="^deadline_ms must be int"):
            arpc.call(target, "opts-echo", b"", {"deadline_ms": "1"})
        return await arpc.call(target, "opts-echo", b"ok", {"cancel": "junk", "cancel_token": 0})

    assert asyncio.run(run(AsyncMeshRpc(nodes[1]))) == b"ok"


def test_accepted_options_reach_the_call(served):
    serve, rpc, target = served
    serve("opts-ok", lambda req: req)
    for opts in (
        None,
        {},
        {"foo": 1},
        {"stream_window_initial": 4, "stream_window": "x"},
        {"stream_window_initial": 0, "request_window": 8},
        {"request_headers": [("a", b"1"), ("a", bytearray(b"2")), ("b", [3, 4])]},
        {"deadline_ms": False, "cancel": None, "cancel_token": 7},
        {"deadline_ms": 30000, "cancel": Cancellable(), "cancel_token": None},
    ):
        if opts and opts.get("deadline_ms") is False:
            # A bool is an int: a deadline of 0 ms ends the call at once.
            with pytest.raises(RpcTimeoutError):
                rpc.call(target, "opts-ok", b"x", opts)
            continue
        assert rpc.call(target, "opts-ok", b"x", opts) == b"x"


@pytest.mark.parametrize(
    "args, exc, note",
    [
        ((1, "s", bytearray(b"x")), TypeError, "while processing 'request'"),
        ((1, "s", memoryview(b"x")), TypeError, "while processing 'request'"),
        ((-1, "s", b""), OverflowError, "while processing 'target_node_id'"),
        ((1, 5, b""), TypeError, "while processing 'service'"),
        ((1, "s", b"", []), TypeError, "while processing 'opts'"),
    ],
)
def test_argument_refusals_name_the_argument(nodes, args, exc, note):
    with pytest.raises(exc) as e:
        MeshRpc(nodes[0]).call(*args)
    assert note in getattr(e.value, "__notes__", [])


def test_construction_needs_a_live_orv_mesh():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    for cls in (MeshRpc, AsyncMeshRpc):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            cls(mesh)
    live = OrvMesh("127.0.0.1:0", PSK)
    try:
        with pytest.raises(TypeError):
            AsyncMeshRpc(AsyncOrvMesh(live))
        with pytest.raises(TypeError):
            MeshRpc(mesh=None)
    finally:
        live.shutdown()


def test_no_running_loop_raises_at_once(nodes):
    with pytest.raises(RuntimeError):
        AsyncMeshRpc(nodes[1]).call(nodes[0].node_id, "echo", b"")


# ---- bodies ----

SIZES = [0, 1, 4096, 8065, 8066, 100_000, 1_048_569]


def test_bodies_return_byte_exact_sync_and_async(served, nodes):
    serve, rpc, target = served
    blobs = {n: os.urandom(n) for n in SIZES}
    serve("sized", lambda req: blobs[int(req)])
    serve("echo-body", lambda req: req)
    for n in SIZES:
        assert rpc.call(target, "sized", str(n).encode()) == blobs[n]
    for n in (0, 1, 4000, 8000):
        body = os.urandom(n)
        assert rpc.call(target, "echo-body", body) == body

    async def run():
        arpc = AsyncMeshRpc(nodes[1])
        got = await asyncio.gather(*(arpc.call(target, "sized", str(n).encode()) for n in SIZES))
        return got

    assert asyncio.run(run()) == [blobs[n] for n in SIZES]


@pytest.mark.parametrize("calls", [16, 64])
def test_concurrent_first_calls_to_a_fresh_target_all_succeed(calls):
    # Fresh nodes: no call has subscribed the reply channel or proven this
    # node to the target yet, and every call needs both at once.
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK)
    pair(a, b)
    a.start()
    b.start()
    try:
        h = MeshRpc(a).serve("first-echo", lambda req: req)

        async def run():
            arpc = AsyncMeshRpc(b)
            return await asyncio.gather(
                *(arpc.call(a.node_id, "first-echo", b"%d" % i) for i in range(calls)))

        assert asyncio.run(run()) == [b"%d" % i for i in range(calls)]
        h.close()
    finally:
        a.shutdown()
        b.shutdown()


def test_a_reply_over_the_fragment_limit_is_refused_with_the_transfer_body(served):
    serve, rpc, target = served
    serve("toolarge", lambda req: b"z" * 1_048_570)
    with pytest.raises(RpcServerError) as e:
        rpc.call(target, "toolarge", b"")
    assert str(e.value).startswith("orvrpc:server_error: status=0x0006 message=large RPC response: ")
    assert "do not automatically retry" in str(e.value)


# ---- handler outcomes ----


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no")


def _raise(exc):
    def handler(req):
        raise exc

    return handler


class MyAppError(RpcAppError):
    pass


OUTCOMES = [
    (_raise(RpcAppError(0x8001, b"bad")), "status=0x8001 message=bad"),
    (_raise(RpcAppError(0x8000, "bad")), "status=0x8000 message=bad"),
    (_raise(MyAppError(0x9000, b"sub")), "status=0x9000 message=sub"),
    # Each invalid UTF-8 sequence of an application body reads as U+FFFD.
    (_raise(RpcAppError(0x8002, b"ok\xff\xc3(")), "status=0x8002 message=ok\ufffd\ufffd("),
    (_raise(RpcAppError(0x7FFF, b"low")), "status=0x0006 message=low"),
    (_raise(RpcAppError(70000, b"big")), "status=0x0006 message=Python handler raised: RpcAppError: (70000, b'big')"),
    (_raise(RpcAppError(0x8001)), "status=0x0006 message=Python handler raised: RpcAppError: 32769"),
    (_raise(ValueError("bad input")), "status=0x0006 message=Python handler raised: ValueError: bad input"),
    (_raise(ValueError()), "status=0x0006 message=Python handler raised: ValueError: "),
    # All of a message, past a NUL character too.
    (_raise(ValueError("a\x00b")), "status=0x0006 message=Python handler raised: ValueError: a\x00b"),
    (_raise(Unprintable()), "status=0x0006 message=Python handler raised: Unprintable: <exception str() failed>"),
    (lambda req: "text", "status=0x0006 message=Python handler must return bytes: TypeError: "),
    (lambda req: None, "status=0x0006 message=Python handler must return bytes: TypeError: "),
]


@pytest.mark.parametrize("handler, text", OUTCOMES)
def test_handler_outcomes_become_statuses(served, handler, text):
    serve, rpc, target = served
    serve("outcome", handler)
    with pytest.raises(RpcServerError) as e:
        rpc.call(target, "outcome", b"")
    assert str(e.value).startswith("orvrpc:server_error: " + text), str(e.value)
    assert len(e.value.args) == 1


@pytest.mark.parametrize("value", [b"ab", bytearray(b"ab"), [97, 98]])
def test_byte_like_returns_are_taken(served, value):
    serve, rpc, target = served
    serve("bytes-like", lambda req: value)
    assert rpc.call(target, "bytes-like", b"") == b"ab"


async def _async_raise(req):
    await asyncio.sleep(0)
    raise ValueError("coro")


async def _async_no_param():
    return b""


async def _async_app(req):
    raise RpcAppError(0x8003, b"typed")


ASYNC_OUTCOMES = [
    (_async_raise, "status=0x0006 message=Python async handler raised: ValueError: coro"),
    (_async_no_param, "status=0x0006 message=Python handler raised: TypeError: "),
    (_async_app, "status=0x8003 message=typed"),
]


@pytest.mark.parametrize("handler, text", ASYNC_OUTCOMES)
def test_coroutine_handler_outcomes(served, handler, text):
    serve, rpc, target = served
    serve("async-outcome", handler, async_class=True)
    with pytest.raises(RpcServerError) as e:
        rpc.call(target, "async-outcome", b"")
    assert str(e.value).startswith("orvrpc:server_error: " + text), str(e.value)


def test_coroutine_handlers_run_on_the_dispatcher_loop_which_is_its_threads_current_loop(served):
    serve, rpc, target = served

    async def handler(req):
        running = asyncio.get_running_loop()
        current = asyncio.get_event_loop_policy().get_event_loop()
        return f"{threading.current_thread().name} {current is running}".encode()

    serve("async-loop", handler, async_class=True)
    assert rpc.call(target, "async-loop", b"") == b"orv-py-async-dispatcher True"


def test_an_async_def_served_by_the_blocking_class_fails_each_call(served):
    serve, rpc, target = served

    async def handler(req):
        return req

    serve("sync-class-coro", handler)
    with pytest.warns(RuntimeWarning):
        with pytest.raises(RpcServerError, match="message=Python handler must return bytes: TypeError: "):
            rpc.call(target, "sync-class-coro", b"")
            # The coroutine object is dropped on the server's thread; collect it here.
            import gc

            gc.collect()


def test_a_sleeping_handler_answers_internal_at_its_timeout_and_keeps_running(served):
    serve, rpc, target = served
    finished = threading.Event()

    def slow(req):
        time.sleep(4)
        finished.set()
        return b"late"

    serve("slow", slow, handler_timeout_ms=1500)
    with pytest.raises(RpcServerError) as e:
        rpc.call(target, "slow", b"")
    assert str(e.value) == "orvrpc:server_error: status=0x0006 message=Python handler did not respond within 1500 ms"
    # The answer came at the timeout, not when the handler ended.
    assert not finished.is_set()
    assert finished.wait(15), "the timed-out handler was stopped instead of running to its end"


def test_handlers_past_their_timeout_leave_later_calls_served(served):
    # However many timed-out handlers still hold their threads, the next
    # call gets a thread of its own and its handler's answer.
    serve, rpc, target = served
    release = threading.Event()

    def handler(req):
        if req == b"hold":
            release.wait(60)
        return b"answer " + req

    serve("held-threads", handler, handler_timeout_ms=50)
    try:
        for _ in range(20):
            with pytest.raises(RpcServerError, match="message=Python handler did not respond within 50 ms"):
                rpc.call(target, "held-threads", b"hold")
        assert rpc.call(target, "held-threads", b"quick") == b"answer quick"
    finally:
        release.set()


def test_a_coroutine_past_its_timeout_is_cancelled(served):
    serve, rpc, target = served
    seen = threading.Event()

    async def slow(req):
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen.set()
            raise
        return b""

    serve("async-slow", slow, async_class=True, handler_timeout_ms=300)
    with pytest.raises(RpcServerError) as e:
        rpc.call(target, "async-slow", b"")
    assert str(e.value) == "orvrpc:server_error: status=0x0006 message=Python async handler did not respond within 300 ms"
    assert seen.wait(10)


def test_a_coroutine_queued_behind_a_busy_loop_never_starts_once_its_call_timed_out(served):
    # The first handler holds the handler loop itself; the second's coroutine
    # waits there past its timeout, which its caller hears, and must not run
    # once the loop is free.
    serve, rpc, target = served
    entered, release, late = threading.Event(), threading.Event(), threading.Event()

    async def hog(req):
        entered.set()
        release.wait(60)  # blocking on purpose: nothing else runs on the loop
        return b"hog"

    async def queued(req):
        late.set()
        return b"late"

    serve("hog", hog, async_class=True)
    serve("queued", queued, async_class=True, handler_timeout_ms=300)
    hogged = []
    t = threading.Thread(target=lambda: hogged.append(rpc.call(target, "hog", b"")), daemon=True)
    t.start()
    try:
        assert entered.wait(60)
        with pytest.raises(RpcServerError) as e:
            rpc.call(target, "queued", b"")
        assert str(e.value).endswith("message=Python async handler did not respond within 300 ms")
    finally:
        release.set()
    t.join(60)
    assert hogged == [b"hog"]
    time.sleep(1.0)  # the loop is free: a coroutine that was going to start has
    assert not late.is_set(), "the handler ran after its caller heard the timeout"


# ---- deadlines and cancellation ----


def _cancel_watcher(serve, name):
    """Serves a coroutine that waits 2 s; the event is set when it sees its
    cancellation."""
    seen = threading.Event()

    async def handler(req):
        try:
            await asyncio.sleep(2)
        except asyncio.CancelledError:
            seen.set()
            raise
        return b"done"

    serve(name, handler, async_class=True)
    return seen


def test_a_deadline_times_the_call_out_and_cancels_the_handler(served):
    serve, rpc, target = served
    seen = _cancel_watcher(serve, "deadline")
    with pytest.raises(RpcTimeoutError) as e:
        rpc.call(target, "deadline", b"", {"deadline_ms": 200})
    text = str(e.value)
    assert text.startswith("orvrpc:timeout: elapsed_ms=")
    assert 150 <= int(text.rsplit("=", 1)[1]) < 2000
    assert seen.wait(5), "the server's handler never saw the CANCEL"


def test_cancel_from_another_thread_aborts_the_call(served):
    serve, rpc, target = served
    seen = _cancel_watcher(serve, "cancel-me")
    c = Cancellable()
    assert not c.is_cancelled()
    threading.Timer(0.3, c.cancel).start()
    start = time.monotonic()
    with pytest.raises(RpcCancelledError) as e:
        rpc.call(target, "cancel-me", b"", {"cancel": c})
    assert str(e.value) == "orvrpc:cancelled: call cancelled by caller"
    assert time.monotonic() - start < 1.9
    assert c.is_cancelled()
    assert seen.wait(5)
    c.cancel()  # idempotent


def test_a_latched_cancel_ends_every_later_call_at_once(served):
    serve, rpc, target = served
    calls = []
    serve("latched", lambda req: calls.append(req) or req)
    c = Cancellable()
    c.cancel()
    for _ in range(2):
        with pytest.raises(RpcCancelledError):
            rpc.call(target, "latched", b"", {"cancel": c})
    # A name nobody advertises is refused before the token is looked at.
    with pytest.raises(RpcNoRouteError):
        rpc.call_service("latched-nowhere", b"", {"cancel": c})


def test_a_service_the_target_does_not_serve_is_named_an_unknown_channel(served):
    # The call fails while subscribing to the service's reply channel; the
    # reason inside the text tells a missing service from a target that
    # serves nothing at all, as docs/rpc.md explains.
    serve, rpc, target = served
    serve("present", lambda req: req)
    with pytest.raises(RpcNoRouteError) as e:
        rpc.call(target, "absent", b"", {"deadline_ms": 5000})
    text = str(e.value)
    assert text.startswith("orvrpc:no_route: target=0x"), text
    assert "reason=reply-channel subscribe rejected by 0x" in text
    assert "(connection error: membership request rejected: Some(UnknownChannel))." in text


def test_unknown_option_keys_are_ignored(served):
    # Only the listed keys are read (docs/rpc.md): a misspelt deadline is no
    # deadline, and a value of any type under an unknown key is not looked at.
    serve, rpc, target = served
    serve("options", lambda req: req.upper())
    assert rpc.call(target, "options", b"hi", {"deadline": 300, "other": object()}) == b"HI"


def test_a_cancellable_is_released_after_its_call(served):
    serve, rpc, target = served
    serve("release", lambda req: req)
    c = Cancellable()
    assert rpc.call(target, "release", b"1", {"cancel": c}) == b"1"
    c.cancel()  # reaches no call now
    assert c.is_cancelled()


def test_an_asyncio_timeout_cancels_the_call_on_the_server(served, nodes):
    serve, _, target = served
    seen = _cancel_watcher(serve, "wait-for")
    caller = nodes[1]

    async def run():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(AsyncMeshRpc(caller).call(target, "wait-for", b""), 0.2)
        # The cancelled work may still be winding down on the binding runtime.
        await asyncio.sleep(0.2)

    asyncio.run(run())
    assert seen.wait(5), "the asyncio timeout did not send CANCEL"


# ---- serving ----


def test_serve_refusals_and_name_limits(served, nodes):
    serve, rpc, target = served
    a, _ = nodes
    with pytest.raises(RpcError) as e:
        serve("Svc", lambda r: r)
    assert str(e.value).startswith("serve failed: invalid service name: ")
    assert type(e.value) is RpcError
    serve("dup", lambda r: r)
    for cls in (MeshRpc, AsyncMeshRpc):
        with pytest.raises(RpcError, match=r"^serve failed: already serving service `dup` on this node$"):
            cls(a).serve("dup", lambda r: r)
    ok = serve("n" * 230, lambda r: b"long")
    assert rpc.call(target, "n" * 230, b"") == b"long"
    ok.close()
    # A reply-family name too long: the text names the service.
    with pytest.raises(RpcError) as e:
        serve("n" * 231, lambda r: r)
    assert str(e.value) == "serve failed: invalid service name: " + "n" * 231
    with pytest.raises(OverflowError):
        serve("neg", lambda r: r, handler_timeout_ms=-1)
    # ".requests" is a valid channel name: the empty name is served like any
    # other, once per node.
    for cls in (MeshRpc, AsyncMeshRpc):
        h = cls(a).serve("", lambda r: b"empty", handler_timeout_ms=None)
        assert isinstance(h, ServeHandle) and not h.is_closed()
        h.close()


def test_a_service_the_announcement_cannot_carry_is_not_served(nodes):
    """Served, its tag would have every later announcement refused, and peers
    would let the live node lapse; refused, the node announces as before."""
    a, b = nodes
    tags = []
    while True:
        more = tags + ["tag-%04d-xxxxxxxxxxxxxxxxxx" % len(tags)]
        try:
            a.announce_capabilities({"tags": more})
        except RuntimeError:
            break
        tags = more
    a.announce_capabilities({"tags": tags})
    name = "svc-" + "x" * 200
    try:
        for method in ("serve", "serve_streaming"):
            with pytest.raises(RpcError) as e:
                getattr(MeshRpc(a), method)(name, lambda *r: b"")
            assert str(e.value).startswith("serve failed: invalid service name: serving `" + name +
                                           "` makes this node's announcement ")
            assert str(e.value).endswith(" bytes of JSON, more than the 8104 bytes one packet carries; "
                                         "nothing was served")
        a.announce_capabilities({"tags": tags})
        assert not any(t.startswith("orvrpc:svc-") for t in a._test_indexed_tags(a.node_id))
    finally:
        a.announce_capabilities({})


SERVE_METHODS = [
    ("serve", "handler(req: bytes) -> bytes"),
    ("serve_streaming", "handler(req: bytes, sink: ResponseSinkSend) -> None"),
    ("serve_client_stream", "handler(stream: RequestStreamRecv) -> bytes"),
    ("serve_duplex", "handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None"),
]


@pytest.mark.parametrize("cls", [MeshRpc, AsyncMeshRpc])
@pytest.mark.parametrize("method, contract", SERVE_METHODS)
def test_serve_registers_without_looking_at_the_handler(cls, method, contract):
    """The serve methods take any handler object and any valid channel name,
    and do not look at the node's state; a handler that cannot be called
    fails each call in its adapter."""
    a = OrvMesh("127.0.0.1:0", PSK)
    a.start()
    rpc = cls(a)
    serve = getattr(rpc, method)
    h = serve("not-callable", 5)
    assert isinstance(h, ServeHandle) and not h.is_closed()
    h.close()
    serve("", lambda *args: b"").close()
    a.shutdown()
    # Nor do they look at whether the node still runs.
    h = serve("late", lambda *args: b"")
    assert isinstance(h, ServeHandle) and not h.is_closed()
    h.close()


def test_a_handler_that_cannot_be_called_fails_each_call(served):
    serve, rpc, target = served
    serve("five", 5)
    with pytest.raises(RpcServerError) as e:
        rpc.call(target, "five", b"")
    assert str(e.value) == ("orvrpc:server_error: status=0x0006 message=Python handler raised: TypeError: 'int' "
                            "object is not callable")


def test_serve_handle_withdraws_the_service(served, nodes):
    serve, rpc, target = served
    a, _ = nodes
    with MeshRpc(a).serve("withdrawn", lambda r: b"v1") as h:
        assert isinstance(h, ServeHandle)
        assert not h.is_closed()
        assert eventually(lambda: rpc.find_service_nodes("withdrawn") == [target], timeout=15)
        assert rpc.call_service("withdrawn", b"") == b"v1"
    assert h.is_closed()
    h.close()
    assert h.__exit__(None, None, None) is False
    # Peers learn of the withdrawal with the next announcement.
    assert eventually(lambda: rpc.find_service_nodes("withdrawn") == [])
    with pytest.raises(RpcNoRouteError) as e:
        rpc.call_service("withdrawn", b"")
    assert str(e.value) == (
        "orvrpc:no_route: target=0x0 reason=no nodes advertise `orvrpc:withdrawn` "
        "(have any servers for this service called serve_rpc + announce_capabilities?)"
    )
    # The name is free again.
    serve("withdrawn", lambda r: b"v2")
    assert rpc.call(target, "withdrawn", b"") == b"v2"


def _ended(call, bound=60.0):
    """What `call()` returned or raised, run on a thread of its own; a call
    that still waits after `bound` seconds fails the test instead of hanging
    it."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except Exception as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(bound)
    assert not t.is_alive(), "the call still waits"
    return out


def test_calls_to_a_closed_service_are_refused_until_it_is_served_again(served, nodes):
    serve, rpc, target = served
    a, _ = nodes
    h = MeshRpc(a).serve("closed", lambda r: b"v1")
    assert rpc.call(target, "closed", b"") == b"v1"
    a.poll(1000)
    h.close()
    # No deadline: the server's refusal ends the call, from a peer and from
    # the node itself alike.
    for caller in (rpc, MeshRpc(a)):
        got = _ended(lambda: caller.call(target, "closed", b""))
        assert type(got.get("error")) is RpcCapabilityDeniedError, got
        assert str(got["error"]) == f"orvrpc:capability_denied: target=0x{target:x} capability=closed"

    async def through_the_async_face():
        return await AsyncMeshRpc(nodes[1]).call(target, "closed", b"")

    got = _ended(lambda: asyncio.run(through_the_async_face()))
    assert type(got.get("error")) is RpcCapabilityDeniedError, got
    # The refused requests reached nobody's poll.
    assert a.poll(1000) == []
    serve("closed", lambda r: b"v2")
    assert rpc.call(target, "closed", b"") == b"v2"


def test_dropping_the_handle_withdraws_too(nodes):
    a, _ = nodes
    MeshRpc(a).serve("dropped", lambda r: r)
    # The handle was never kept: the name is free at once.
    h = MeshRpc(a).serve("dropped", lambda r: r)
    h.close()


def test_an_exception_in_the_with_block_propagates_and_withdraws(nodes):
    a, _ = nodes
    with pytest.raises(KeyError):
        with MeshRpc(a).serve("with-raise", lambda r: r):
            raise KeyError("x")
    MeshRpc(a).serve("with-raise", lambda r: r).close()


def test_new_services_reach_peers_with_the_trailing_broadcast(served):
    serve, rpc, target = served
    # The minimum interval between announcements is 10 s, and serving a new
    # service leaves the service registry's generation as it is: inside the
    # interval its announcement waits for the one trailing broadcast, which
    # carries every service served meanwhile.
    names = ("news-1", "news-2", "news-3")
    for name in names:
        serve(name, lambda r: r)
    assert eventually(lambda: all(rpc.find_service_nodes(n) == [target] for n in names), timeout=15)


def test_find_service_nodes_lists_without_network(served, nodes):
    # (A service served inside the 10 s between announcements reaches the
    # peers with the trailing broadcast: the waits below allow for it.)
    serve, rpc, target = served
    a, b = nodes
    assert rpc.find_service_nodes("nobody") == []
    assert AsyncMeshRpc(b).find_service_nodes("nobody") == []
    serve("listed", lambda r: r)
    assert eventually(lambda: AsyncMeshRpc(b).find_service_nodes("listed") == [target], timeout=15)


def test_async_call_service(served, nodes):
    serve, rpc, target = served
    serve("routed", lambda r: r + b"!")
    assert eventually(lambda: rpc.find_service_nodes("routed") == [target], timeout=15)
    caller = nodes[1]

    async def run():
        arpc = AsyncMeshRpc(caller)
        with pytest.raises(RpcNoRouteError, match="^orvrpc:no_route: target=0x0 reason=no nodes advertise"):
            await arpc.call_service("unrouted", b"")
        return await arpc.call_service("routed", b"r")

    assert asyncio.run(run()) == b"r!"


# ---- observer and metrics ----


def test_observer_events_and_refusals(served):
    serve, rpc, target = served
    serve("observed", lambda r: r)
    serve("observed-err", _raise(RpcAppError(0x8004, b"no")))
    events = []

    def observer(e):
        events.append(e)
        raise RuntimeError("observers cannot break calls")

    with pytest.raises(TypeError, match="^observer must be a callable or None$"):
        rpc.set_observer(42)
    rpc.set_observer(observer)
    try:
        assert rpc.call(target, "observed", b"abc") == b"abc"
        with pytest.raises(RpcServerError):
            rpc.call(target, "observed-err", b"")
        with pytest.raises(RpcTimeoutError):
            rpc.call(target, "observed", b"", {"deadline_ms": 0})
        assert eventually(lambda: len(events) >= 3)
    finally:
        rpc.set_observer()
    ok, err, timeout = events[:3]
    assert (ok.method, ok.status_kind, ok.status_message, ok.direction) == ("observed", "ok", None, "outbound")
    assert (ok.callee, ok.request_bytes, ok.response_bytes) == (target, 3, 3)
    assert ok.caller != target and ok.ts_unix_ms > 1_600_000_000_000
    assert err.status_kind == "error" and err.status_message.endswith("no")
    assert (err.request_bytes, err.response_bytes) == (0, 2)  # the error's body
    assert timeout.status_kind == "timeout" and timeout.status_message is None
    rpc.set_observer(None)


def test_a_stalled_observer_drops_beyond_1024_and_slows_no_call(nodes):
    _, b = nodes
    rpc = MeshRpc(b)
    entered, release = threading.Event(), threading.Event()
    got = []

    def observer(e):
        got.append(e)
        entered.set()
        release.wait(30)

    before = rpc.metrics_snapshot().observer_dropped_total
    rpc.set_observer(observer)
    try:
        # Calls to an unknown node end at once with no route; each is one event.
        with pytest.raises(RpcNoRouteError):
            rpc.call(0xDEAD, "obs", b"")
        assert entered.wait(10)
        start = time.monotonic()
        for _ in range(1100):
            with pytest.raises(RpcNoRouteError):
                rpc.call(0xDEAD, "obs", b"")
        elapsed = time.monotonic() - start
        assert rpc.metrics_snapshot().observer_dropped_total - before == 1100 - 1024
    finally:
        release.set()
        rpc.set_observer(None)
    assert eventually(lambda: len(got) == 1 + 1024)
    assert elapsed < 30


def test_metrics_snapshot(served, nodes):
    serve, rpc, target = served
    _, b = nodes
    for name in ("m-b", "m-a", "m-ab"):
        serve(name, lambda r: r)
        rpc.call(target, name, b"")
    snap = rpc.metrics_snapshot()
    names = [m.service for m in snap.services]
    wanted = [n for n in names if n.startswith("m-")]
    assert wanted == ["m-a", "m-ab", "m-b"]
    assert names == sorted(names, key=lambda n: n.encode())
    m = next(m for m in snap.services if m.service == "m-a")
    assert (m.calls_total, m.in_flight, m.errors_server, m.latency_count) == (1, 0, 0, 1)
    assert len(m.latency_buckets) == 12 and m.latency_buckets[-1] == m.latency_count
    assert m.latency_buckets == sorted(m.latency_buckets)
    assert m.latency_buckets is not m.latency_buckets
    again = rpc.metrics_snapshot()
    assert again is not snap
    rpc.call(target, "m-a", b"")
    assert next(x for x in snap.services if x.service == "m-a").calls_total == 1
    # The serving side counts on the server's node, where a service served
    # but never called has no entry until its first call.
    serve("m-idle", lambda r: r)
    server_rpc = MeshRpc(nodes[0])
    assert "m-idle" not in [x.service for x in server_rpc.metrics_snapshot().services]
    rpc.call(target, "m-idle", b"")
    assert "m-idle" in [x.service for x in server_rpc.metrics_snapshot().services]
    served_m = next(x for x in server_rpc.metrics_snapshot().services if x.service == "m-a")
    assert served_m.handler_invocations_total == 2 and served_m.handler_in_flight == 0
    assert served_m.handler_duration_buckets[-1] == served_m.handler_duration_count == 2

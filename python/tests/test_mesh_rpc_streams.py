"""Streaming mesh RPC from Python between two real nodes of this process:
server-streaming, client-streaming and duplex calls served by `def` and
`async def` handlers and called through MeshRpc and AsyncMeshRpc; windows,
deadlines and cancel reaching the server; the call objects' misuse texts,
close() racing a waiting send, split halves on two threads."""

import asyncio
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
    RpcError,
    RpcNoRouteError,
    RpcServerError,
    RpcTimeoutError,
    RpcTransportError,
)
from orv._orv import RpcCodecError
from mesh_helpers import pair, eventually

PSK = "5f" * 32
WAIT = 20.0  # generous: a loaded 2-core machine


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
    """serve(kind, name, handler, async_class=False) on the server node; every
    handle is closed after the test. Yields serve, the caller's MeshRpc and
    AsyncMeshRpc, the server's node id and a metrics reader."""
    a, b = nodes
    handles = []

    def serve(kind, name, handler, async_class=False, **kw):
        rpc = AsyncMeshRpc(a) if async_class else MeshRpc(a)
        h = getattr(rpc, kind)(name, handler, **kw)
        handles.append(h)
        return h

    def server_metrics(name):
        for m in MeshRpc(a).metrics_snapshot().services:
            if m.service == name:
                return m
        return None

    yield serve, MeshRpc(b), AsyncMeshRpc(b), a.node_id, server_metrics
    for h in handles:
        h.close()


def chunks(n, tag=b"c"):
    return [tag + str(i).encode() for i in range(n)]


# ---- server-streaming ----


def three_chunks(req, sink):
    for c in chunks(3, req):
        assert sink.send(c) is True


async def three_chunks_async(req, sink):
    await asyncio.sleep(0)
    for c in chunks(3, req):
        sink.send(c)


@pytest.mark.parametrize("async_server", [False, True])
def test_server_streaming_three_chunks_then_the_end(served, async_server):
    serve, rpc, arpc, target, metrics = served
    name = f"ss3-{int(async_server)}"
    serve("serve_streaming", name, three_chunks_async if async_server else three_chunks, async_class=async_server)

    stream = rpc.call_streaming(target, name, b"x")
    assert stream.flow_controlled() is False
    assert list(stream) == chunks(3, b"x")
    with pytest.raises(RpcError, match="^stream already closed$"):
        next(stream)
    stream.close()
    stream.close()

    async def run():
        s = await arpc.call_streaming(target, name, b"y")
        got = [c async for c in s]
        with pytest.raises(StopAsyncIteration):
            await s.__anext__()
        return got

    assert asyncio.run(run()) == chunks(3, b"y")
    assert eventually(lambda: metrics(name).streaming_chunks_emitted_total >= 6)


def test_a_stream_without_a_window_keeps_every_chunk_for_a_reader_that_comes_late(served):
    """Without a window nothing paces the server: the caller's queue holds
    what it sent, past 8,192 chunks, until the caller reads it."""
    serve, rpc, _, target, metrics = served
    count = 12_000
    done = threading.Event()

    def handler(req, sink):
        deadline = time.monotonic() + WAIT
        for c in chunks(count):
            # The server's own queue is bounded: it waits for room.
            while not sink.send(c):
                if time.monotonic() > deadline:
                    return
                time.sleep(0.001)
        done.set()

    serve("serve_streaming", "ss-late-reader", handler)
    stream = rpc.call_streaming(target, "ss-late-reader", b"")
    assert done.wait(WAIT)
    assert eventually(lambda: metrics("ss-late-reader").streaming_chunks_emitted_total >= count)
    time.sleep(0.5)  # for the last chunks to reach the caller's queue
    assert list(stream) == chunks(count)


def test_chunks_then_an_application_error(served):
    serve, rpc, arpc, target, _ = served

    def handler(req, sink):
        sink.send(b"a")
        sink.send(b"b")
        raise RpcAppError(0x8001, b"bad")

    serve("serve_streaming", "ss-app", handler)
    stream = rpc.call_streaming(target, "ss-app", b"")
    assert next(stream) == b"a"
    assert next(stream) == b"b"
    with pytest.raises(RpcServerError, match="status=0x8001 message=bad"):
        next(stream)
    with pytest.raises(RpcError, match="^stream already closed$"):
        next(stream)


def test_service_routed_streaming(served, nodes):
    serve, rpc, arpc, target, _ = served
    serve("serve_streaming", "ss-routed", three_chunks)
    # A streaming serve makes no announcement of its own; a unary serve's
    # announcement carries the node's whole service set.
    serve("serve", "ss-routed-announce", lambda r: r)
    assert eventually(lambda: target in rpc.find_service_nodes("ss-routed"), WAIT)
    assert list(rpc.call_service_streaming("ss-routed", b"r")) == chunks(3, b"r")
    with pytest.raises(RpcNoRouteError, match="no nodes advertise `orvrpc:nobody-streams`"):
        rpc.call_service_streaming("nobody-streams", b"")

    async def run():
        s = await arpc.call_service_streaming("ss-routed", b"q")
        return [c async for c in s]

    assert asyncio.run(run()) == chunks(3, b"q")
    with pytest.raises(TypeError):
        rpc.call_service_streaming("ss-routed", bytearray(b"x"))


@pytest.mark.parametrize(
    "opts, text",
    [
        ({"stream_window_initial": 0}, "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump"),
    ],
)
def test_zero_stream_window_is_refused_before_anything_is_sent(served, opts, text):
    _, rpc, _, target, _ = served
    with pytest.raises(RpcCodecError, match=text.replace("(", r"\(").replace(")", r"\)")):
        rpc.call_streaming(target, "whatever", b"", opts)


@pytest.mark.parametrize(
    "method, opts, text",
    [
        ("call_client_stream", {"request_window_initial": 0}, "request_window_initial must be None or >= 1"),
        ("call_duplex", {"request_window": 0, "stream_window_initial": 0}, "request_window_initial must be None or >= 1"),
        ("call_duplex", {"stream_window_initial": 0}, "stream_window_initial must be None or >= 1"),
    ],
)
def test_zero_windows_refused_at_open(served, method, opts, text):
    _, rpc, _, target, _ = served
    with pytest.raises(RpcCodecError, match=text):
        getattr(rpc, method)(target, "whatever", opts)


def test_grant_arguments_and_flow_control(served):
    serve, rpc, _, target, _ = served
    release = threading.Event()

    def handler(req, sink):
        sink.send(b"1")
        release.wait(WAIT)

    serve("serve_streaming", "ss-grant", handler)
    plain = rpc.call_streaming(target, "ss-grant", b"")
    assert plain.flow_controlled() is False
    plain.grant(5)  # nothing: no window
    windowed = rpc.call_streaming(target, "ss-grant", b"", {"stream_window_initial": 8})
    assert windowed.flow_controlled() is True
    windowed.grant(0)
    windowed.grant(4294967295)
    with pytest.raises(OverflowError):
        windowed.grant(-1)
    with pytest.raises(OverflowError):
        windowed.grant(2**32)
    with pytest.raises(TypeError):
        windowed.grant("1")
    assert next(windowed) == b"1"
    release.set()
    assert list(windowed) == []
    assert windowed.flow_controlled() is False
    plain.close()


# (window, the counts emitted after each of the first reads): a window of 2
# regrants one credit per chunk read, a window of 4 two after every second.
WINDOW_CADENCE = [(2, [2, 3, 4]), (4, [4, 4, 6, 6, 8])]


@pytest.mark.parametrize("window, emitted", WINDOW_CADENCE)
def test_a_stalled_reader_holds_the_server_to_its_window(served, window, emitted):
    serve, rpc, _, target, metrics = served
    pushed = threading.Event()
    name = f"ss-win{window}"

    def handler(req, sink):
        for c in chunks(20):
            sink.send(c)
        pushed.set()

    serve("serve_streaming", name, handler)
    stream = rpc.call_streaming(target, name, b"", {"stream_window_initial": window})
    assert pushed.wait(WAIT)
    assert eventually(lambda: metrics(name).streaming_chunks_emitted_total == window, WAIT)
    time.sleep(0.3)  # a stalled reader lets nothing more out
    assert metrics(name).streaming_chunks_emitted_total == window
    for i, count in enumerate(emitted[1:]):
        assert next(stream) == b"c%d" % i
        assert eventually(lambda: metrics(name).streaming_chunks_emitted_total == count, WAIT), (i, count)
    assert list(stream) == chunks(20)[len(emitted) - 1 :]


def test_items_queued_before_a_cancel_are_not_handed_out(served):
    serve, rpc, _, target, _ = served
    after_cancel = []
    done = threading.Event()

    def handler(stream, sink):
        first = next(stream)
        # Until the caller's CANCEL lands, the sink takes chunks.
        deadline = time.monotonic() + WAIT
        while sink.send(first) and time.monotonic() < deadline:
            time.sleep(0.01)
        after_cancel.append(next(stream, None))
        done.set()

    serve("serve_duplex", "dx-queued-cancel", handler)
    call = rpc.call_duplex(target, "dx-queued-cancel")
    for c in chunks(3):
        call.send(c)
    assert next(call) == b"c0"
    call.close()
    assert done.wait(WAIT)
    assert after_cancel == [None]


def test_deadline_during_a_stream(served):
    serve, rpc, _, target, _ = served
    release = threading.Event()

    def handler(req, sink):
        sink.send(b"first")
        release.wait(WAIT)

    serve("serve_streaming", "ss-deadline", handler)
    stream = rpc.call_streaming(target, "ss-deadline", b"", {"deadline_ms": 500})
    assert next(stream) == b"first"
    with pytest.raises(RpcTimeoutError):
        next(stream)
    release.set()


# ---- cancel ----


def pushing_until_refused(ended):
    def handler(req, sink):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if not sink.send(b"tick"):
                ended.set()
                return
            time.sleep(0.01)

    return handler


@pytest.mark.parametrize("how", ["close", "drop", "cancellable"])
def test_closing_an_unfinished_stream_ends_the_call_at_the_server(served, how):
    serve, rpc, _, target, _ = served
    ended = threading.Event()
    name = f"ss-cancel-{how}"
    serve("serve_streaming", name, pushing_until_refused(ended))
    cancel = Cancellable()
    stream = rpc.call_streaming(target, name, b"", {"cancel": cancel} if how == "cancellable" else None)
    assert next(stream) == b"tick"
    if how == "close":
        stream.close()
        with pytest.raises(RpcError, match="^stream already closed$"):
            next(stream)
    elif how == "drop":
        del stream
    else:
        cancel.cancel()
    assert ended.wait(WAIT)


def test_cancelling_an_awaited_pull_cancels_the_call(served):
    serve, _, arpc, target, _ = served
    ended = threading.Event()
    release = threading.Event()

    def handler(req, sink):
        sink.send(b"one")
        release.wait(WAIT)
        # The CANCEL is on its way: the sink reports drops once it is in.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if not sink.send(b"late"):
                ended.set()
                return
            time.sleep(0.01)

    serve("serve_streaming", "ss-async-cancel", handler)

    async def run():
        s = await arpc.call_streaming(target, "ss-async-cancel", b"")
        assert await s.__anext__() == b"one"
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(s.__anext__(), 0.3)
        release.set()
        # The cancelled pull took the call with it: the next pull says so,
        # then the stream is over.
        with pytest.raises(RpcCancelledError):
            await s.__anext__()
        with pytest.raises(StopAsyncIteration):
            await s.__anext__()

    asyncio.run(run())
    assert ended.wait(WAIT)


@pytest.mark.parametrize("shape", ["streaming", "duplex", "split", "split after the cancel"])
def test_a_pull_cancelled_after_its_chunk_came_leaves_it_to_the_next(served, shape):
    serve, _, arpc, target, _ = served
    release = threading.Event()
    name = "pull-given-back-" + shape.replace(" ", "-")

    def two_then_wait(sink):
        sink.send(b"one")
        sink.send(b"two")
        release.wait(WAIT)

    def after_the_first_request(stream, sink):
        next(stream)
        two_then_wait(sink)

    if shape == "streaming":
        serve("serve_streaming", name, lambda req, sink: two_then_wait(sink))
    else:
        serve("serve_duplex", name, after_the_first_request)

    async def run():
        if shape == "streaming":
            reader = await arpc.call_streaming(target, name, b"")
        else:
            reader = await arpc.call_duplex(target, name)
            await reader.send(b"go")
            if shape == "split":
                _, reader = reader.into_split()
        pending = reader.__anext__()
        # The loop is held up: the pull takes the chunk and its outcome waits
        # for the loop, which sees the cancel first.
        time.sleep(0.5)
        pending.cancel()
        if shape == "split after the cancel":
            _, reader = reader.into_split()
        assert await asyncio.wait_for(reader.__anext__(), WAIT) == b"one"
        reader.close()

    try:
        asyncio.run(run())
    finally:
        release.set()


# ---- client-streaming ----


def joined(stream):
    return b"|".join(stream)


async def joined_async(stream):
    got = []
    while (c := await asyncio.to_thread(next, stream, None)) is not None:
        got.append(c)
    return b"|".join(got)


@pytest.mark.parametrize("async_server", [False, True])
def test_client_streaming_request_and_chunks_arrive_in_order(served, async_server):
    serve, rpc, arpc, target, _ = served
    name = f"cs-{int(async_server)}"
    serve("serve_client_stream", name, joined_async if async_server else joined, async_class=async_server)

    call = rpc.call_client_stream(target, name)
    assert call.flow_controlled() is False
    assert call.call_id() > 0
    for c in chunks(4):  # the REQUEST's body and three chunks
        call.send(c)
    assert call.finish() == b"|".join(chunks(4))
    for op in (call.finish, lambda: call.send(b"x")):
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            op()

    empty = rpc.call_client_stream(target, name)
    assert empty.finish() == b""

    async def run():
        c = await arpc.call_client_stream(target, name, {"request_window_initial": 2})
        assert c.flow_controlled() is True
        for x in chunks(5, b"a"):
            await c.send(x)
        return await c.finish()

    assert asyncio.run(run()) == b"|".join(chunks(5, b"a"))


# (request window, items the caller has sent once the handler has taken
# 0, 1, 2, ... items): the REQUEST spends a credit like every chunk, and each
# item the handler takes hands one back, whatever the window.
UPLOAD_CADENCE = [(1, [1, 2, 3]), (2, [2, 3, 4, 5]), (8, [8, 9, 10, 11, 12])]


@pytest.mark.parametrize("window, sent_after", UPLOAD_CADENCE)
def test_upload_credit_follows_the_items_the_handler_takes(served, window, sent_after):
    serve, rpc, _, target, _ = served
    take = threading.Semaphore(0)
    name = f"cs-cadence{window}"

    def handler(stream):
        got = []
        while take.acquire(timeout=WAIT):
            item = next(stream, None)
            if item is None:
                break
            got.append(item)
        return b"%d" % len(got)

    serve("serve_client_stream", name, handler)
    call = rpc.call_client_stream(target, name, {"request_window_initial": window})
    total = sent_after[-1] + window
    sent = []

    def upload():
        for c in chunks(total):
            call.send(c)
            sent.append(c)

    uploader = threading.Thread(target=upload)
    uploader.start()
    try:
        for taken, expected in enumerate(sent_after):
            if taken:
                take.release()
            assert eventually(lambda: len(sent) == expected, WAIT), (taken, expected, len(sent))
            if taken + 1 == len(sent_after) or sent_after[taken + 1] == expected:
                time.sleep(0.3)  # a send beyond the credit stays waiting
                assert len(sent) == expected, (taken, expected)
    finally:
        take.release(total + 1)
        uploader.join(WAIT)
    assert not uploader.is_alive()
    assert call.finish() == b"%d" % total


# Which call shapes each streaming service admits. The caller's flags: a
# server-streaming call sets 0x02, client-streaming 0x10, duplex 0x12 and a
# unary call 0x40 (it accepts fragments). A client-streaming service
# requires 0x10 and looks at no other bit, so it serves a duplex caller too.
STREAMING_REFUSED = (
    "REQUEST on a server-streaming service must set FLAG_RPC_STREAMING_RESPONSE and must not set "
    "FLAG_RPC_CLIENT_STREAMING_REQUEST"
)
CLIENT_REFUSED = "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST"


def open_as(rpc, shape, target, name):
    """Calls `name` in `shape` with the request body b"q"; the reply chunks
    (or the one answer) as a list, or the error."""
    try:
        if shape == "unary":
            return [rpc.call(target, name, b"q", {"deadline_ms": 20000})]
        if shape == "streaming":
            return list(rpc.call_streaming(target, name, b"q", {"deadline_ms": 20000}))
        if shape == "client":
            call = rpc.call_client_stream(target, name, {"deadline_ms": 20000})
            call.send(b"q")
            return [call.finish()]
        call = rpc.call_duplex(target, name, {"deadline_ms": 20000})
        call.send(b"q")
        call.finish_sending()
        # A client-streaming answer is one plain response: the duplex caller
        # reads it as the stream's only item, then the end.
        return list(call)
    except RpcError as e:
        return e


@pytest.mark.parametrize(
    "kind, shape, flags, outcome",
    [
        ("serve_streaming", "streaming", 0x02, [b"got q"]),
        ("serve_streaming", "duplex", 0x12, STREAMING_REFUSED),
        ("serve_streaming", "client", 0x10, STREAMING_REFUSED),
        ("serve_streaming", "unary", 0x40, STREAMING_REFUSED),
        ("serve_client_stream", "client", 0x10, [b"got q"]),
        ("serve_client_stream", "duplex", 0x12, [b"got q"]),
        ("serve_client_stream", "streaming", 0x02, CLIENT_REFUSED),
        ("serve_client_stream", "unary", 0x40, CLIENT_REFUSED),
    ],
)
def test_the_flags_each_streaming_service_admits(served, kind, shape, flags, outcome):
    serve, rpc, _, target, metrics = served
    name = f"flags-{kind}-{flags:02x}"
    if kind == "serve_streaming":
        serve(kind, name, lambda req, sink: sink.send(b"got " + req) and None)
    else:
        serve(kind, name, lambda stream: b"got " + b"".join(stream))
    got = open_as(rpc, shape, target, name)
    if isinstance(outcome, list):
        assert got == outcome, (shape, got)
        return
    assert len(outcome) == (125 if kind == "serve_streaming" else 80)
    assert isinstance(got, RpcServerError), (shape, got)
    assert "status=0x0006" in str(got) and str(got).endswith("message=" + outcome), str(got)
    assert metrics(name).handler_invocations_total == 0


def test_request_stream_context_and_headers(served):
    serve, rpc, _, target, _ = served
    seen = {}

    def handler(stream):
        seen.update(
            headers=stream.headers, call_id=stream.call_id, deadline=stream.deadline_ns, origin=stream.caller_origin
        )
        list(stream)
        with pytest.raises(StopIteration):
            next(stream)
        return b"ok"

    serve("serve_client_stream", "cs-ctx", handler)
    call = rpc.call_client_stream(target, "cs-ctx", {"request_headers": [("x-k", b"\x00\xff")], "deadline_ms": 60000})
    call.send(b"")
    assert call.finish() == b"ok"
    assert ("x-k", b"\x00\xff") in seen["headers"]
    assert seen["call_id"] == call.call_id()
    assert seen["deadline"] > time.time_ns()
    assert seen["origin"] != 0


def test_a_second_concurrent_reader_waits_for_an_item(served):
    serve, rpc, _, target, _ = served
    got = []

    def handler(stream):
        def read():
            got.append(next(stream, None))

        readers = [threading.Thread(target=read) for _ in range(2)]
        for t in readers:
            t.start()
        for t in readers:
            t.join(WAIT)
        return b"done"

    serve("serve_client_stream", "cs-two-readers", handler)
    call = rpc.call_client_stream(target, "cs-two-readers")
    call.send(b"one")
    time.sleep(0.2)  # both readers wait meanwhile
    call.send(b"two")
    assert call.finish() == b"done"
    assert sorted(got) == [b"one", b"two"]


def test_close_aborts_a_send_waiting_for_upload_credit(served):
    serve, rpc, _, target, _ = served
    release = threading.Event()
    serve("serve_client_stream", "cs-stall", lambda stream: release.wait(WAIT) and b"")
    call = rpc.call_client_stream(target, "cs-stall", {"request_window_initial": 1})
    assert call.flow_controlled() is True
    call.send(b"uses the one credit")
    closer = threading.Timer(0.5, call.close)
    closer.start()
    try:
        with pytest.raises(RpcError, match=r"^send aborted by close\(\)$"):
            call.send(b"waits for credit")
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            call.send(b"after")
    finally:
        closer.join()
        release.set()


def early_duplex_answer(stream, sink):
    sink.send(b"r1")
    sink.send(b"r2")


def early_duplex_failure(stream, sink):
    sink.send(b"r1")
    raise RpcAppError(0x8001, b"nope")


# (shape, handler that answers without reading the upload, what the caller
# gets for it once a send found the upload credit closed by that answer:
# the body, or the chunks and the text of the error that ended them)
EARLY_ANSWERS = [
    ("client", lambda stream: b"early", b"early"),
    ("duplex", early_duplex_answer, [b"r1", b"r2"]),
    ("duplex-failing", early_duplex_failure, [b"r1", "orvrpc:server_error: status=0x8001 message=nope"]),
]


def read_all(call):
    got = []
    try:
        got.extend(call)
    except RpcServerError as e:
        got.append(str(e))
    return got


async def read_all_async(call):
    got = []
    try:
        async for c in call:
            got.append(c)
    except RpcServerError as e:
        got.append(str(e))
    return got


@pytest.mark.parametrize("use_async", [False, True])
@pytest.mark.parametrize("shape, handler, answer", EARLY_ANSWERS, ids=[s for s, _, _ in EARLY_ANSWERS])
def test_an_answer_that_ends_a_send_waiting_for_credit_still_reaches_the_caller(
    served, shape, handler, answer, use_async
):
    # The server answers while the caller's third item waits for upload
    # credit the server will never grant: that send fails, and what the
    # server answered is still what finish() (or the reads) give.
    serve, rpc, arpc, target, _ = served
    name = f"early-{shape}-{int(use_async)}"
    serve("serve_client_stream" if shape == "client" else "serve_duplex", name, handler)
    opts = {"request_window": 2}
    credit_closed = r"^orvrpc:transport: credit semaphore closed$"

    if not use_async:
        call = (rpc.call_client_stream if shape == "client" else rpc.call_duplex)(target, name, opts)
        with pytest.raises(RpcTransportError, match=credit_closed):
            for c in chunks(10):
                call.send(c)
        assert (call.finish() if shape == "client" else read_all(call)) == answer
        return

    async def run():
        call = await (arpc.call_client_stream if shape == "client" else arpc.call_duplex)(target, name, opts)
        with pytest.raises(RpcTransportError, match=credit_closed):
            for c in chunks(10):
                await call.send(c)
        if shape == "client":
            return await call.finish()
        return await read_all_async(call)

    assert asyncio.run(run()) == answer


def test_a_deadline_reached_waiting_for_upload_credit_ends_every_half_as_a_timeout(served):
    # The server never reads the upload, so the second item waits for credit
    # until the deadline; what the caller reads after is the same timeout,
    # not a cancel it never asked for.
    serve, rpc, _, target, _ = served
    release = threading.Event()
    serve("serve_client_stream", "cs-credit-deadline", lambda stream: release.wait(WAIT) and b"")
    serve("serve_duplex", "dx-credit-deadline", lambda stream, sink: release.wait(WAIT) and None)
    opts = {"request_window_initial": 1, "deadline_ms": 800}
    try:
        upload = rpc.call_client_stream(target, "cs-credit-deadline", opts)
        upload.send(b"uses the one credit")
        with pytest.raises(RpcTimeoutError):
            upload.send(b"waits for credit")

        sink, stream = rpc.call_duplex(target, "dx-credit-deadline", opts).into_split()
        sink.send(b"uses the one credit")
        with pytest.raises(RpcTimeoutError):
            sink.send(b"waits for credit")
        with pytest.raises(RpcTimeoutError):
            next(stream)
    finally:
        release.set()


def test_with_block_left_without_finish_cancels(served):
    serve, rpc, _, target, _ = served
    drained = threading.Event()
    counted = []

    def handler(stream):
        counted.append(len(list(stream)))
        drained.set()
        return b""

    serve("serve_client_stream", "cs-with", handler)
    with rpc.call_client_stream(target, "cs-with") as call:
        call.send(b"a")
        call.send(b"b")
    assert drained.wait(WAIT)
    with pytest.raises(RpcError, match="^client-stream call already closed$"):
        call.finish()
    with pytest.raises(TypeError):
        rpc.call_client_stream(target, "cs-with").send(bytearray(b"x"))


# ---- duplex ----


def echo_upper(stream, sink):
    for c in stream:
        sink.send(c.upper())


async def echo_upper_async(stream, sink):
    while (c := await asyncio.to_thread(next, stream, None)) is not None:
        sink.send(c.upper())


@pytest.mark.parametrize("async_server", [False, True])
def test_duplex_five_chunks_then_the_end(served, async_server):
    serve, rpc, arpc, target, _ = served
    name = f"dx-{int(async_server)}"
    serve("serve_duplex", name, echo_upper_async if async_server else echo_upper, async_class=async_server)

    call = rpc.call_duplex(target, name)
    got = []
    for c in chunks(5, b"d"):
        call.send(c)
        got.append(next(call))
    call.finish_sending()
    with pytest.raises(StopIteration):
        next(call)
    assert got == chunks(5, b"D")
    with pytest.raises(RpcError, match="^duplex call already closed$"):
        call.send(b"x")

    async def run():
        c = await arpc.call_duplex(target, name, {"request_window_initial": 2, "stream_window_initial": 2})
        for x in chunks(5, b"e"):
            await c.send(x)
        await c.finish_sending()
        return [x async for x in c]

    assert asyncio.run(run()) == chunks(5, b"E")


def test_duplex_misuse_texts(served):
    serve, rpc, _, target, _ = served
    serve("serve_duplex", "dx-misuse", echo_upper)
    call = rpc.call_duplex(target, "dx-misuse")
    call.send(b"a")
    assert next(call) == b"A"
    call.finish_sending()
    with pytest.raises(RpcCodecError, match=r"finish_sending\(\) called twice$"):
        call.finish_sending()
    with pytest.raises(RpcCodecError, match=r"send\(\) called after finish_sending\(\)$"):
        call.send(b"b")
    with pytest.raises(RpcError, match="^duplex call already closed$"):
        next(call)


def test_split_halves_from_two_threads(served):
    serve, rpc, _, target, _ = served
    serve("serve_duplex", "dx-split", echo_upper)
    call = rpc.call_duplex(target, "dx-split", {"request_window_initial": 2, "stream_window_initial": 4})
    assert call.flow_controlled() is True
    sink, stream = call.into_split()
    assert sink.call_id() == stream.call_id() == call.call_id()
    assert sink.flow_controlled() is True
    with pytest.raises(RpcError, match="^duplex call already closed$"):
        call.send(b"x")
    with pytest.raises(RpcError, match="^duplex call already closed$"):
        call.into_split()
    call.close()  # leaves the halves working

    items = chunks(200, b"s")
    got = []
    reader = threading.Thread(target=lambda: got.extend(stream))
    reader.start()
    with sink:
        for c in items:
            sink.send(c)
        sink.finish()
    reader.join(WAIT)
    assert got == [c.upper() for c in items]
    with pytest.raises(RpcError, match="^duplex sink already closed$"):
        sink.send(b"x")
    with pytest.raises(RpcError, match="^duplex stream already closed$"):
        next(stream)


def test_async_duplex_while_an_operation_holds_the_call(served):
    """A split is refused while a pull holds the call; a close() made then
    lets the pull deliver its chunk and leaves the call open toward the
    server until the next operation, which releases it and fails as on a
    closed call."""
    serve, _, arpc, target, _ = served
    ended = threading.Event()
    gate = threading.Event()

    def echo_until_cancelled(stream, sink):
        try:
            for item in stream:
                if item == b"b":
                    gate.wait(WAIT)
                sink.send(item.upper())
        except RpcError:
            pass
        ended.set()

    serve("serve_duplex", "dx-async-held", echo_until_cancelled)

    async def run():
        c = await arpc.call_duplex(target, "dx-async-held")
        await c.send(b"a")
        assert await c.__anext__() == b"A"
        await c.send(b"b")
        pull = asyncio.ensure_future(c.__anext__())
        await asyncio.sleep(0.2)
        with pytest.raises(RpcError, match="^duplex call busy — split during in-flight call$"):
            c.into_split()
        c.close()
        gate.set()
        assert await asyncio.wait_for(pull, WAIT) == b"B"
        # Close pending: the server has not been told yet.
        await asyncio.sleep(0.5)
        assert not ended.is_set()
        outcomes = []
        for op in (lambda: c.send(b"c"), c.finish_sending, c.__anext__):
            try:
                outcomes.append(await op())
            except (RpcError, StopAsyncIteration) as e:
                outcomes.append((type(e).__name__, str(e)))
        assert outcomes == [("RpcError", "duplex call already closed"),
                            ("RpcError", "duplex call already closed"),
                            ("StopAsyncIteration", "")]
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            c.into_split()

    asyncio.run(run())
    # The operation after the close released the call: the server ends.
    assert ended.wait(WAIT)


def test_an_async_duplex_pull_after_a_cancelled_one_ends_the_iteration(served):
    serve, _, arpc, target, _ = served
    serve("serve_duplex", "dx-async-cancelled-pull", echo_upper)

    async def run():
        for split in (False, True):
            c = await arpc.call_duplex(target, "dx-async-cancelled-pull")
            sink, reader = c.into_split() if split else (c, c)
            await sink.send(b"a")
            assert await reader.__anext__() == b"A"
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(reader.__anext__(), 0.3)
            # The cancelled pull took the call with it: the stream is over.
            with pytest.raises(StopAsyncIteration):
                await reader.__anext__()
            with pytest.raises(StopAsyncIteration):
                await reader.__anext__()

    asyncio.run(run())


def test_async_split_and_a_cancelled_send_cancels_the_call(served):
    serve, _, arpc, target, _ = served
    ended = threading.Event()
    release = threading.Event()

    def stall(stream, sink):
        # Reads nothing: the caller's upload window of one runs out.
        sink.send(b"first")
        release.wait(WAIT)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if not sink.send(b"late"):
                ended.set()
                return
            time.sleep(0.01)

    serve("serve_duplex", "dx-async-cancel", stall)

    async def run():
        c = await arpc.call_duplex(target, "dx-async-cancel", {"request_window_initial": 1})
        sink, stream = c.into_split()
        assert sink.flow_controlled() is True
        await sink.send(b"go")
        assert await stream.__anext__() == b"first"
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(sink.send(b"blocked"), 0.3)
        release.set()
        # The cancel is local at once; chunks the server sent before its
        # CANCEL landed may come first.
        with pytest.raises(RpcCancelledError):
            while True:
                assert await stream.__anext__() == b"late"
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    asyncio.run(run())
    assert ended.wait(WAIT)


def test_closing_an_async_sink_leaves_a_waiting_send_to_finish(served):
    serve, _, arpc, target, _ = served
    release = threading.Event()

    def two_then_done(stream, sink):
        # Reads nothing until released: the caller's window of one runs out.
        release.wait(WAIT)
        for _ in range(2):
            sink.send(next(stream).upper())

    serve("serve_duplex", "dx-async-close", two_then_done)

    async def run():
        c = await arpc.call_duplex(target, "dx-async-close", {"request_window_initial": 1})
        sink, stream = c.into_split()
        assert sink.finish.__doc__.startswith("Close the upload direction (emit REQUEST_END). Consumes\n")
        await sink.send(b"go")
        waiting = asyncio.ensure_future(sink.send(b"waits"))
        await asyncio.sleep(0.3)
        sink.close()
        await asyncio.sleep(0.3)
        assert not waiting.done()
        release.set()
        assert await asyncio.wait_for(waiting, WAIT) is None
        with pytest.raises(RpcError, match="^duplex sink already closed$"):
            await sink.send(b"after")
        with pytest.raises(RpcError, match="^duplex sink already closed$"):
            await sink.finish()
        # Closing the sink ended nothing for the stream.
        assert [await stream.__anext__() for _ in range(2)] == [b"GO", b"WAITS"]
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(stream.__anext__(), WAIT)
        sink.close()
        assert await sink.aclose() is None

    asyncio.run(run())


# ---- the handler's objects ----


def test_response_sink_reports_drops_and_refuses_non_bytes(served):
    serve, rpc, _, target, metrics = served
    kept = []

    def handler(req, sink):
        kept.append(sink)
        assert sink.send(b"") is True
        with pytest.raises(TypeError):
            sink.send("text")
        with pytest.raises(TypeError):
            sink.send(bytearray(b"x"))

    serve("serve_streaming", "ss-sink", handler)
    assert list(rpc.call_streaming(target, "ss-sink", b"")) == [b""]
    before = metrics("ss-sink").streaming_chunks_dropped_total
    assert kept[0].send(b"after the end") is False
    assert metrics("ss-sink").streaming_chunks_dropped_total == before + 1


def test_closing_the_serve_handle_ends_a_streaming_call(served):
    serve, rpc, _, target, _ = served
    ended = threading.Event()
    handle = serve("serve_streaming", "ss-withdraw", pushing_until_refused(ended))
    stream = rpc.call_streaming(target, "ss-withdraw", b"")
    assert next(stream) == b"tick"
    handle.close()
    assert ended.wait(WAIT)
    with pytest.raises(RpcServerError):
        for _ in stream:
            pass


@pytest.mark.parametrize(
    "kind, handler, text",
    [
        ("serve_streaming", lambda req, sink: 1 / 0, "Python streaming handler raised: "),
        ("serve_duplex", lambda stream, sink: 1 / 0, "Python duplex handler raised: "),
    ],
)
def test_handler_failures_name_the_shape(served, kind, handler, text):
    serve, rpc, _, target, _ = served
    name = "fail-" + kind
    serve(kind, name, handler)
    if kind == "serve_streaming":
        stream = rpc.call_streaming(target, name, b"")
    else:
        stream = rpc.call_duplex(target, name)
        stream.finish_sending()
    with pytest.raises(RpcServerError, match=text + "ZeroDivisionError"):
        next(stream)


def test_client_stream_handler_must_return_bytes(served):
    serve, rpc, _, target, _ = served
    serve("serve_client_stream", "cs-bad-return", lambda stream: "text")
    with pytest.raises(RpcServerError, match="Python client-streaming handler must return bytes: "):
        rpc.call_client_stream(target, "cs-bad-return").finish()


# ---- the caller's account ----


def test_streaming_calls_reach_the_callers_metrics_and_observer(served, nodes):
    serve, rpc, _, target, _ = served
    serve("serve_streaming", "acct-feed", three_chunks)
    serve("serve_client_stream", "acct-gather", joined)
    caller = MeshRpc(nodes[1])
    events = []
    caller.set_observer(events.append)

    def caller_metrics(name):
        return next(m for m in caller.metrics_snapshot().services if m.service == name)

    try:
        assert list(rpc.call_streaming(target, "acct-feed", b"xy")) == chunks(3, b"xy")
        unfinished = rpc.call_streaming(target, "acct-feed", b"z")
        assert caller_metrics("acct-feed").in_flight == 1
        unfinished.close()
        call = rpc.call_client_stream(target, "acct-gather")
        call.send(b"abc")
        assert call.finish() == b"abc"
        assert eventually(lambda: len(events) >= 3, WAIT)
    finally:
        caller.set_observer(None)
    feed = [e for e in events if e.method == "acct-feed"]
    assert [e.status_kind for e in feed] == ["ok", "canceled"]
    assert feed[0].request_bytes == 2 and feed[0].response_bytes == 9
    gather = [e for e in events if e.method == "acct-gather"]
    assert [(e.status_kind, e.request_bytes, e.response_bytes) for e in gather] == [("ok", 3, 3)]
    m = caller_metrics("acct-feed")
    assert (m.calls_total, m.in_flight, m.errors_transport) == (2, 0, 1)


@pytest.mark.parametrize("shape", ["streaming", "client", "duplex"])
def test_a_deadline_already_past_never_runs_the_handler(served, shape):
    serve, rpc, _, target, _ = served
    ran = []
    name = f"past-{shape}"
    if shape == "streaming":
        serve("serve_streaming", name, lambda req, sink: ran.append(req))
    elif shape == "client":
        serve("serve_client_stream", name, lambda stream: ran.append(b"".join(stream)) or b"")
    else:
        serve("serve_duplex", name, lambda stream, sink: ran.append(b"".join(stream)))

    def run(opts, body):
        if shape == "streaming":
            return list(rpc.call_streaming(target, name, body, opts))
        call = rpc.call_client_stream(target, name, opts) if shape == "client" else rpc.call_duplex(target, name, opts)
        call.send(body)
        if shape == "client":
            return call.finish()
        call.finish_sending()
        return list(call)

    with pytest.raises(RpcTimeoutError):
        run({"deadline_ms": 0}, b"late")
    # Requests are admitted in order: once a later call has run, the first
    # one's handler would have run too.
    run(None, b"on time")
    assert ran == [b"on time"]


# A header count or name length the wire's one length byte cannot hold. 257
# headers went out as a count of 1: the server read the first header, took
# the next one's bytes for the body and answered the request the caller
# never made.
MISREAD_HEADERS = [("a", b""), ("\x00\x00\x00HI", b"")] + [("a", b"")] * 255
OVER_THE_WIRE_LIMITS = [
    (MISREAD_HEADERS, "length 257 exceeds limit 32 for headers"),
    ([("n" * 300, b"v")], "length 300 exceeds limit 64 for header name"),
    ([("a", b"v")] * 33, "length 33 exceeds limit 32 for headers"),
]


@pytest.mark.parametrize("headers, text", OVER_THE_WIRE_LIMITS)
@pytest.mark.parametrize("shape", ["unary", "streaming", "client", "duplex"])
def test_request_headers_past_the_wire_limits_are_refused_before_anything_is_sent(served, shape, headers, text):
    serve, rpc, _, target, metrics = served
    name = f"bounds-{shape}-{len(headers)}-{len(headers[0][0])}"
    if shape == "unary":
        serve("serve", name, lambda req: req)
    elif shape == "streaming":
        serve("serve_streaming", name, lambda req, sink: sink.send(req) and None)
    elif shape == "client":
        serve("serve_client_stream", name, lambda stream: b"".join(stream))
    else:
        serve("serve_duplex", name, lambda stream, sink: [sink.send(x) for x in stream] and None)
    opts = {"request_headers": headers, "deadline_ms": 20000}
    body = b"the request made"
    with pytest.raises(RpcCodecError) as got:
        if shape == "unary":
            rpc.call(target, name, body, opts)
        elif shape == "streaming":
            list(rpc.call_streaming(target, name, body, opts))
        elif shape == "client":
            call = rpc.call_client_stream(target, name, opts)
            call.send(body)
            call.finish()
        else:
            call = rpc.call_duplex(target, name, opts)
            call.send(body)
            call.finish_sending()
            list(call)
    assert str(got.value) == "orvrpc:codec_encode: request exceeds wire bounds: " + text
    # Within the limits the same call goes through, and is the only one the
    # handler ran.
    opts["request_headers"] = [("a", b"v")] * 32
    assert open_as_with(rpc, shape, target, name, body, opts) == [body]
    assert metrics(name).handler_invocations_total == 1


def open_as_with(rpc, shape, target, name, body, opts):
    if shape == "unary":
        return [rpc.call(target, name, body, opts)]
    if shape == "streaming":
        return list(rpc.call_streaming(target, name, body, opts))
    if shape == "client":
        call = rpc.call_client_stream(target, name, opts)
        call.send(body)
        return [call.finish()]
    call = rpc.call_duplex(target, name, opts)
    call.send(body)
    call.finish_sending()
    return list(call)

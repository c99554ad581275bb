"""Mesh RPC between separate processes: this process's OrvMesh, a Python
child (rpc_child.py) and a core child (tests/rpc_peer.cpp) each serve and
call the other two; large replies cross a lossy relay; a server killed
mid-call ends the call once its session is gone, and a restarted server
answers again; hand-built frames from the core child meet a Python server;
the core child's allow-lists gate Python callers; nine large replies wanted
at once."""

import asyncio
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import pytest

from orv import (
    AsyncMeshRpc,
    MeshRpc,
    OrvMesh,
    RpcCapabilityDeniedError,
    RpcNoRouteError,
    RpcServerError,
    RpcTimeoutError,
    RpcTransportError,
)
import processes
from c_mesh_node import LineChild, child_path
from mesh_helpers import eventually
from rpc_child import digest, mixed_chunk
from udp_relay import LossPlan, LossyRelay

PSK = "7c" * 32
HERE = pathlib.Path(__file__).resolve().parent


def pattern(n):
    return bytes((i * 131 + (i >> 12)) & 0xFF for i in range(n))


class RpcChild(LineChild):
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     **processes.OWN_GROUP)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.addr = f"127.0.0.1:{self.port}"


def core_child(identity_seed=None):
    """The core child; one given the same identity seed is the same node."""
    path = child_path().with_name("orv_rpc_peer")
    assert path.exists(), f"{path} is not built"
    return RpcChild([str(path), PSK] + ([identity_seed] if identity_seed else []))


def python_child():
    return RpcChild([sys.executable, str(HERE / "rpc_child.py"), PSK])


def pair_children(acceptor, dialer):
    acceptor.send(f"accept {dialer.node_id}")
    assert dialer.ask(f"connect {acceptor.addr} {acceptor.public_key} {acceptor.node_id}") == "connected"
    assert acceptor.answer() == "accepted"


def child_dials(mesh, child, addr=None):
    """This process accepts while the child dials `addr` (ours unless given)."""
    t = threading.Thread(target=mesh.accept, args=(child.node_id,))
    t.start()
    time.sleep(0.05)
    assert child.ask(f"connect {addr or mesh.local_addr} {mesh.public_key} {mesh.node_id}") == "connected"
    t.join(30)


@pytest.fixture
def three():
    """(this process's mesh, Python child, core child), all paired and started."""
    me = OrvMesh("127.0.0.1:0", PSK)
    py, core = python_child(), core_child()
    try:
        child_dials(me, py)
        child_dials(me, core)
        pair_children(core, py)
        me.start()
        for c in (py, core):
            assert c.ask("start") == "started"
        yield me, py, core
    finally:
        for c in (py, core):
            c.kill()
        me.shutdown()


ECHO_SIZES = [0, 1, 4096, 8052]
REPLY_SIZES = [8065, 8066, 1_048_569]


def test_three_processes_serve_and_call_each_other(three):
    me, py, core = three
    rpc = MeshRpc(me)
    served = [rpc.serve("echo", lambda r: r), rpc.serve("sized", lambda r: pattern(int(r)))]
    for c in (py, core):
        for service in ("echo", "sized"):
            assert c.ask(f"serve {service}") == "served"
        assert c.ask("serve echo").endswith("already serving service `echo` on this node")
    ids = {"me": me.node_id, "py": py.node_id, "core": core.node_id}

    # This process calls both children, blocking and awaited.
    async def awaited(target):
        arpc = AsyncMeshRpc(me)
        return await asyncio.gather(*(arpc.call(target, "echo", pattern(n)) for n in ECHO_SIZES))

    for child in (py, core):
        for n in ECHO_SIZES:
            assert rpc.call(child.node_id, "echo", pattern(n)) == pattern(n)
        for n in REPLY_SIZES:
            assert rpc.call(child.node_id, "sized", str(n).encode()) == pattern(n)
        assert asyncio.run(awaited(child.node_id)) == [pattern(n) for n in ECHO_SIZES]

    # Each child calls the other two.
    for child, others in ((py, ("me", "core")), (core, ("me", "py"))):
        verbs = ("call", "acall") if child is py else ("call",)
        for other in others:
            for verb in verbs:
                for n in ECHO_SIZES:
                    assert child.ask(f"{verb} {ids[other]} echo {n}") == f"ok {n}", (child, other, n)
                for n in REPLY_SIZES:
                    assert child.ask(f"{verb} {ids[other]} sized {n}") == f"ok {n}", (child, other, n)
    for s in served:
        s.close()


STREAM_SHAPES = [
    ("streaming", "feed"),
    ("streaming", "feedfail"),
    ("streaming", "ticker"),
    ("client", "gather"),
    ("duplex", "echoes"),
]
UPLOAD = [b"r0", b"c1", b"c2", b"c3"]  # the REQUEST's body, then three chunks


def test_streaming_shapes_served_by_other_processes(three):
    me, py, core = three
    for c in (py, core):
        for shape, name in STREAM_SHAPES:
            assert c.ask(f"sserve {shape} {name}") == "served", (c, name)
    # The Python child also serves coroutine handlers.
    assert py.ask("sserve client agather") == "served"
    assert py.ask("sserve duplex aechoes") == "served"
    rpc, arpc = MeshRpc(me), AsyncMeshRpc(me)
    items = [b"d%d" % i for i in range(5)]

    for child in (py, core):
        t = child.node_id
        assert list(rpc.call_streaming(t, "feed", b"3")) == [b"c0", b"c1", b"c2"]
        failing = rpc.call_streaming(t, "feedfail", b"2")
        assert [next(failing), next(failing)] == [b"c0", b"c1"]
        with pytest.raises(RpcServerError, match="status=0x8001 message=bad"):
            next(failing)

        for name in ("gather", "agather") if child is py else ("gather",):
            call = rpc.call_client_stream(t, name)
            for item in UPLOAD:
                call.send(item)
            assert call.finish() == b"|".join(UPLOAD), (child, name)

        for name in ("echoes", "aechoes") if child is py else ("echoes",):
            duplex = rpc.call_duplex(t, name)
            got = []
            for item in items:
                duplex.send(item)
                got.append(next(duplex))
            duplex.finish_sending()
            with pytest.raises(StopIteration):
                next(duplex)
            assert got == items, (child, name)

        async def awaited():
            feed = [c async for c in await arpc.call_streaming(t, "feed", b"3")]
            call = await arpc.call_client_stream(t, "gather", {"request_window_initial": 2})
            for item in UPLOAD:
                await call.send(item)
            gathered = await call.finish()
            duplex = await arpc.call_duplex(t, "echoes", {"request_window_initial": 2, "stream_window_initial": 2})
            sink, stream = duplex.into_split()

            async def upload():
                for item in items:
                    await sink.send(item)
                await sink.finish()

            sent = asyncio.ensure_future(upload())
            echoed = [c async for c in stream]
            await sent
            return feed, gathered, echoed

        assert asyncio.run(awaited()) == ([b"c0", b"c1", b"c2"], b"|".join(UPLOAD), items)

        # A closed stream ends the server's call: its handler stops.
        ticker = rpc.call_streaming(t, "ticker", b"")
        assert next(ticker) == b"tick"
        ticker.close()
        assert eventually(lambda: child.ask("ended ticker") == "ended 1", 20), child

    # The core child calls the Python child's servers of each shape, plain
    # and coroutine handlers alike.
    p = py.node_id
    assert core.ask(f"scall {p} streaming feed 3") == "items c0,c1,c2 end"
    assert core.ask(f"scall {p} streaming feedfail 2") == "items c0,c1 error server returned status 0x8001: bad"
    for name in ("gather", "agather"):
        assert core.ask(f"scall {p} client {name} 4") == "answer u0|u1|u2|u3", name
    for name in ("echoes", "aechoes"):
        assert core.ask(f"scall {p} duplex {name} 5") == "items d0,d1,d2,d3,d4 end", name


def test_service_calls_choose_only_advertisers_and_forget_a_withdrawn_one(three):
    me, py, core = three
    rpc = MeshRpc(me)
    for c in (py, core):
        assert c.ask("serve who") == "served"
    both = sorted([py.node_id, core.node_id])
    assert eventually(lambda: rpc.find_service_nodes("who") == both)
    assert {int(rpc.call_service("who", b"")) for _ in range(4)} == set(both)
    assert core.ask("find who") == "nodes " + " ".join(map(str, both))
    with pytest.raises(RpcNoRouteError) as e:
        rpc.call_service("nobody-serves-this", b"")
    assert str(e.value) == (
        "orvrpc:no_route: target=0x0 reason=no nodes advertise `orvrpc:nobody-serves-this` "
        "(have any servers for this service called serve_rpc + announce_capabilities?)"
    )
    assert py.ask("unserve who") == "unserved"
    assert eventually(lambda: rpc.find_service_nodes("who") == [core.node_id])
    assert {int(rpc.call_service("who", b"")) for _ in range(4)} == {core.node_id}
    assert eventually(lambda: core.ask("find who") == f"nodes {core.node_id}")
    assert core.ask("callsvc who 0") == f"ok {core.node_id}"


def test_deadlines_across_processes(three):
    me, py, core = three
    for c in (py, core):
        assert c.ask("serve slow") == "served"
    rpc = MeshRpc(me)
    for child in (py, core):
        start = time.monotonic()
        with pytest.raises(RpcTimeoutError):
            rpc.call(child.node_id, "slow", b"2000", {"deadline_ms": 200})
        assert time.monotonic() - start < 1.9
        assert rpc.call(child.node_id, "slow", b"10") == b"slept"
    assert core.ask(f"call {py.node_id} slow 2000 200").startswith("error 1 timeout after ")
    assert py.ask(f"call {core.node_id} slow 2000 200").startswith("error RpcTimeoutError orvrpc:timeout: elapsed_ms=")


def test_an_upload_cut_by_the_withdrawal_of_its_service_never_ends_in_success(three):
    # The withdrawal ends each upload in flight, and the handler sees its
    # stream end: an answer built from that cut stream must not reach the
    # caller as a success, for the items sent after the cut went nowhere.
    me, py, core = three
    rpc = MeshRpc(me)
    for child in (py, core):
        for round_ in range(4):
            assert child.ask("sserve client cut") == "served"
            call = rpc.call_client_stream(child.node_id, "cut", {"deadline_ms": 20000})
            call.send(b"x")
            # The first item is in the handler's stream before the withdrawal.
            time.sleep(0.3)
            assert child.ask("unserve cut") == "unserved"
            time.sleep(0.3)
            for item in (b"y", b"z"):
                call.send(item)
            with pytest.raises(RpcServerError) as e:
                call.finish()
            assert str(e.value) == ("orvrpc:server_error: status=0x0006 message=service withdrawn while the call "
                                    "was streaming"), (child, round_)


@pytest.mark.parametrize("make_server", [core_child, python_child], ids=["core", "python"])
def test_large_replies_cross_a_lossy_relay_byte_exact(make_server):
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    server = make_server()
    # The server's packets to this process pass the relay: the reply's
    # fragments are lost, repeated and reordered, once the call's reply
    # channel is set up.
    relay = LossyRelay(int(me.local_addr.rsplit(":", 1)[1]), seed=23, passing=True)
    try:
        child_dials(me, server, relay.addr)
        me.start()
        assert server.ask("start") == "started"
        assert server.ask("serve sized") == "served"
        rpc = MeshRpc(me)
        # One small call while nothing is lost: the subscription's Acks have
        # a bounded number of sends (three in five seconds), which a run of
        # losses can use up, and the fragments are what this test moves
        # through the loss.
        assert rpc.call(server.node_id, "sized", b"1") == pattern(1)
        relay.passing = False
        for n in (8065, 8066, 1_048_569):
            assert rpc.call(server.node_id, "sized", str(n).encode(), {"deadline_ms": 60000}) == pattern(n)
    finally:
        server.kill()
        relay.close()
        me.shutdown()


@pytest.mark.parametrize("make_server", [core_child, python_child], ids=["core", "python"])
def test_streams_cross_a_lossy_relay_exactly_once_in_order(make_server):
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    server = make_server()
    # The server's chunks and grants to this process are lost, repeated and
    # reordered on the way, once the calls' reply channels are set up.
    relay = LossyRelay(int(me.local_addr.rsplit(":", 1)[1]), seed=29, passing=True)
    try:
        child_dials(me, server, relay.addr)
        me.start()
        assert server.ask("start") == "started"
        assert server.ask("sserve streaming feed") == "served"
        assert server.ask("sserve duplex echoes") == "served"
        rpc = MeshRpc(me)
        # One small call of each shape while nothing is lost: a subscription
        # and its acknowledgement have their own bounded retries, which the
        # loss can exhaust on a loaded machine, and the chunks are what this
        # test moves through the loss.
        assert list(rpc.call_streaming(server.node_id, "feed", b"1")) == [b"c0"]
        warm_sink, warm_stream = rpc.call_duplex(server.node_id, "echoes").into_split()
        warm_sink.send(b"w")
        warm_sink.finish()
        assert list(warm_stream) == [b"w"]
        relay.passing = False
        n = 2000
        opts = {"stream_window_initial": 16, "deadline_ms": 120000}
        got = list(rpc.call_streaming(server.node_id, "feed", str(n).encode(), opts))
        assert got == [b"c%d" % i for i in range(n)]

        items = [pattern(1 + (i * 37) % 3000) for i in range(300)]
        duplex = rpc.call_duplex(
            server.node_id, "echoes", {"request_window_initial": 8, "stream_window_initial": 8, "deadline_ms": 120000}
        )
        sink, stream = duplex.into_split()
        echoed = []
        reader = threading.Thread(target=lambda: echoed.extend(stream))
        reader.start()
        for item in items:
            sink.send(item)
        sink.finish()
        reader.join(120)
        assert echoed == items
    finally:
        server.kill()
        relay.close()
        me.shutdown()



@pytest.mark.parametrize("make_server", [core_child, python_child], ids=["core", "python"])
def test_a_server_gone_silent_ends_each_streaming_wait_at_the_callers_deadline(make_server):
    # Every packet of the server is lost while its session lives on (a long
    # session time-out here): only the call's own deadline can end a wait.
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=120000)
    server = make_server()
    relay = LossyRelay(int(me.local_addr.rsplit(":", 1)[1]), seed=41, passing=True)
    try:
        child_dials(me, server, relay.addr)
        me.start()
        assert server.ask("start") == "started"
        for shape, name in (("streaming", "mixed"), ("client", "digest"), ("duplex", "echoes")):
            assert server.ask(f"sserve {shape} {name}") == "served"
        rpc, arpc = MeshRpc(me), AsyncMeshRpc(me)
        # Reply channels are set up while nothing is lost.
        assert list(rpc.call_streaming(server.node_id, "mixed", b"1")) == [mixed_chunk(0)]
        warm = rpc.call_client_stream(server.node_id, "digest")
        warm.send(b"w")
        assert warm.finish() == digest([b"w"])
        warm_sink, warm_stream = rpc.call_duplex(server.node_id, "echoes").into_split()
        warm_sink.send(b"w")
        warm_sink.finish()
        assert list(warm_stream) == [b"w"]
        relay.passing = False
        relay.drop_all = True

        opts = {"deadline_ms": 800}
        # Each wait runs on a thread the test can give up on: a reader that
        # outlived the deadline by a minute is a failure, not a hang.
        def ends_with_timeout(wait):
            outcome = []

            def run():
                try:
                    wait()
                    outcome.append("returned")
                except RpcTimeoutError as e:
                    outcome.append(e)
                except Exception as e:  # noqa: BLE001 - reported below
                    outcome.append(e)

            t = threading.Thread(target=run, daemon=True)
            t.start()
            t.join(60)
            assert outcome, "the wait outlived the call's deadline"
            assert isinstance(outcome[0], RpcTimeoutError), outcome[0]
            assert str(outcome[0]).startswith("orvrpc:timeout: elapsed_ms=")

        stream = rpc.call_streaming(server.node_id, "mixed", b"3", opts)
        ends_with_timeout(lambda: list(stream))

        # With nothing acknowledged the session's send window may fill too:
        # then a first item held back is the wait that ends at the deadline.
        sink, down = rpc.call_duplex(server.node_id, "echoes", opts).into_split()
        ends_with_timeout(lambda: (sink.send(b"x"), next(down)))

        # Window 1: the second item waits for a grant that is lost.
        call = rpc.call_client_stream(server.node_id, "digest", {"request_window_initial": 1, **opts})
        ends_with_timeout(lambda: (call.send(b"a"), call.send(b"b")))

        call = rpc.call_client_stream(server.node_id, "digest", opts)
        ends_with_timeout(lambda: (call.send(b"a"), call.finish()))

        async def awaited():
            s = await arpc.call_streaming(server.node_id, "mixed", b"3", opts)
            return [c async for c in s]

        ends_with_timeout(lambda: asyncio.run(awaited()))
    finally:
        server.kill()
        relay.close()
        me.shutdown()


class TwoWayLossyRelay(LossyRelay):
    """LossyRelay whose loss plan also applies to the target's packets:
    data, grants and acknowledgements are lost, repeated and reordered both
    ways."""

    def __init__(self, target_port, seed, passing=False):
        self.back_plan = LossPlan(seed * 7919)
        super().__init__(target_port, seed, passing)

    def to_client(self, data):
        if self.is_handshake(data) or self.passing:
            self.sock.sendto(data, self.client)
            return
        for d in self.back_plan.apply(data):
            self.sock.sendto(d, self.client)


def first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return i
    return None if len(got) == len(want) else min(len(got), len(want))


# With a fifth of the packets lost both ways, 10,000 items per shape take
# 25-30 s against either server on two loaded cores, and the rest of this
# file about 60 s: the default run moves 1,000 (3-4 s each), and
# ORV_FULL_SIZE_TESTS=1 the full 10,000.
LOSSY_ITEMS = 10_000 if os.environ.get("ORV_FULL_SIZE_TESTS") == "1" else 1_000


@pytest.mark.parametrize("make_server", [core_child, python_child], ids=["core", "python"])
def test_items_each_way_cross_a_two_way_lossy_relay_once_and_in_order(make_server):
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    server = make_server()
    relay = TwoWayLossyRelay(int(me.local_addr.rsplit(":", 1)[1]), seed=37, passing=True)
    try:
        child_dials(me, server, relay.addr)
        me.start()
        assert server.ask("start") == "started"
        for shape, name in (("streaming", "mixed"), ("client", "digest"), ("duplex", "echoes")):
            assert server.ask(f"sserve {shape} {name}") == "served"
        rpc = MeshRpc(me)
        n = LOSSY_ITEMS
        items = [mixed_chunk(i) for i in range(n)]
        deadline = {"deadline_ms": 600_000}

        # One small call of each shape while nothing is lost sets up the
        # reply channels; a subscription has its own bounded retries, which
        # a fifth of the packets lost both ways can exhaust, and the items
        # are what this test moves through the loss.
        assert list(rpc.call_streaming(server.node_id, "mixed", b"1", deadline)) == items[:1]
        warm = rpc.call_client_stream(server.node_id, "digest", deadline)
        warm.send(items[0])
        assert warm.finish() == digest(items[:1])
        warm_sink, warm_stream = rpc.call_duplex(server.node_id, "echoes", deadline).into_split()
        warm_sink.send(items[0])
        warm_sink.finish()
        assert list(warm_stream) == items[:1]
        relay.passing = False

        got = list(rpc.call_streaming(server.node_id, "mixed", b"%d" % n, {"stream_window_initial": 16, **deadline}))
        assert first_difference(got, items) is None

        call = rpc.call_client_stream(server.node_id, "digest", {"request_window_initial": 8, **deadline})
        for item in items:
            call.send(item)
        assert call.finish() == digest(items)

        duplex = rpc.call_duplex(
            server.node_id, "echoes", {"request_window_initial": 8, "stream_window_initial": 16, **deadline}
        )
        sink, stream = duplex.into_split()
        echoed = []
        reader = threading.Thread(target=lambda: echoed.extend(stream))
        reader.start()
        for item in items:
            sink.send(item)
        sink.finish()
        reader.join(600)
        assert not reader.is_alive()
        assert first_difference(echoed, items) is None
    finally:
        server.kill()
        relay.close()
        me.shutdown()


# (window, the counts the server has sent after each chunk the consumer
# reads): the caller grants half its window (at least one) each time it has
# read that many chunks.
WINDOW_CADENCE = [(2, [2, 3, 4]), (4, [4, 4, 6, 6, 8]), (8, [8, 8, 8, 8, 12])]


@pytest.mark.parametrize("window, emitted", WINDOW_CADENCE)
def test_a_stopped_consumer_process_holds_the_server_to_its_window(window, emitted):
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    consumer = python_child()
    try:
        child_dials(me, consumer)
        me.start()
        assert consumer.ask("start") == "started"
        rpc = MeshRpc(me)
        name = f"win{window}"
        accepted = []

        def handler(req, sink):
            # Pushes until the call's bounded queue refuses: the server holds
            # no more than that, however long the consumer stalls.
            i = 0
            while sink.send(b"c%d" % i):
                i += 1
            accepted.append(i)

        def sent():
            return next(m for m in rpc.metrics_snapshot().services if m.service == name).streaming_chunks_emitted_total

        with rpc.serve_streaming(name, handler):
            assert consumer.ask(f"sopen {me.node_id} {name} {window}") == "opened"
            assert eventually(lambda: accepted, 30)
            assert window < accepted[0] <= 1024 + window + 1
            assert eventually(lambda: sent() == window, 30)
            processes.stop(consumer.proc)
            try:
                time.sleep(0.5)  # a stopped consumer grants nothing: nothing more leaves
                assert sent() == window
            finally:
                processes.resume(consumer.proc)
            for i, count in enumerate(emitted[1:]):
                assert consumer.ask("sread 1") == f"read c{i}"
                assert eventually(lambda: sent() == count, 30), (i, count, sent())
            assert consumer.ask("sread 20") == f"read c{len(emitted) + 18}"
    finally:
        consumer.kill()
        me.shutdown()


def test_a_server_killed_mid_call_ends_the_call_and_a_restarted_one_answers():
    # Short heartbeats and timeouts: the dead server's session is retired
    # (after thirty silent timeouts) in seconds.
    me = OrvMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=100, session_timeout_ms=400)
    server = python_child()
    try:
        child_dials(me, server)
        me.start()
        assert server.ask("start") == "started"
        assert server.ask("serve slow") == "served"
        rpc = MeshRpc(me)
        got = {}

        def call():
            try:
                got["body"] = rpc.call(server.node_id, "slow", b"60000")
            except Exception as e:  # noqa: BLE001 - checked below
                got["error"] = e

        t = threading.Thread(target=call)
        t.start()
        time.sleep(0.5)
        server.kill()
        killed = time.monotonic()
        t.join(60)
        assert not t.is_alive(), "the call outlived its server's session"
        assert isinstance(got.get("error"), RpcTransportError), got
        assert str(got["error"]) == "orvrpc:transport: rpc client pending sender dropped (no response will arrive)"
        assert time.monotonic() - killed > 0.5

        restarted = python_child()
        try:
            # This node has started: it dials, the restarted server accepts.
            restarted.send(f"accept {me.node_id}")
            me.connect(restarted.addr, restarted.public_key, restarted.node_id)
            assert restarted.answer() == "accepted"
            assert restarted.ask("start") == "started"
            assert restarted.ask("serve slow") == "served"
            assert rpc.call(restarted.node_id, "slow", b"1") == b"slept"
        finally:
            restarted.kill()
    finally:
        server.kill()
        me.shutdown()


def test_a_caller_killed_mid_transfer_reconnects_when_restarted_and_calls_again():
    seed = os.urandom(32).hex()
    # A handshake from another address replaces a session only once that
    # session has been silent for the session time-out: short here.
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=2000)
    # Loss both ways stretches the 1 MiB reply over many round trips, so the
    # kill lands while its fragments are still going out.
    relay = TwoWayLossyRelay(int(me.local_addr.rsplit(":", 1)[1]), seed=43, passing=True)
    caller = core_child(seed)
    restarted = None
    try:
        child_dials(me, caller, relay.addr)
        me.start()
        assert caller.ask("start") == "started"
        rpc = MeshRpc(me)
        asked = threading.Event()

        def sized(req):
            asked.set()
            return pattern(int(req))

        n = 1_048_569
        with rpc.serve("sized", sized):
            assert caller.ask(f"call {me.node_id} sized 8065 60000") == "ok 8065"
            asked.clear()
            relay.passing = False
            caller.send(f"call {me.node_id} sized {n} 60000")
            assert asked.wait(30)
            caller.kill()

            # The same node again, in a new process and from a new address: a
            # started node answers only the routed handshake, and lets it
            # replace the dead session once that has gone silent.
            restarted = core_child(seed)
            assert restarted.node_id == caller.node_id
            assert restarted.ask("start") == "started"
            dial = f"connectvia {me.local_addr} {me.public_key} {me.node_id}"
            assert eventually(lambda: restarted.ask(dial) == "connected", 60)
            assert restarted.ask(f"call {me.node_id} sized {n} 60000") == f"ok {n}"
            assert restarted.ask(f"call {me.node_id} sized 8066 60000") == "ok 8066"
    finally:
        for c in (caller, restarted):
            if c:
                c.kill()
        relay.close()
        me.shutdown()


def test_a_reply_from_a_node_other_than_the_target_is_ignored():
    me = OrvMesh("127.0.0.1:0", PSK)
    target, other = core_child(), core_child()
    try:
        child_dials(me, target)
        child_dials(me, other)
        me.start()
        for c in (target, other):
            assert c.ask("start") == "started"
        assert target.ask("serve hostile") == "served"
        rpc = MeshRpc(me)

        def waiting_call():
            got = {}

            def run():
                try:
                    got["body"] = rpc.call(target.node_id, "hostile", b"wait", {"deadline_ms": 30000})
                except Exception as e:  # noqa: BLE001 - checked below
                    got["error"] = e

            t = threading.Thread(target=run)
            t.start()
            word, origin, call_id = target.answer().split()
            assert word == "callid"
            return t, got, f"{me.node_id} hostile {origin} {call_id}"

        # Sent by the target, the hand-built reply is the call's answer...
        t, got, call = waiting_call()
        assert target.ask(f"forge {call}") == "forged"
        t.join(30)
        assert got == {"body": b"forged"}

        # ...sent by another node for the same kind of call, it is not: the
        # call goes on to the target's own answer.
        t, got, call = waiting_call()
        assert other.ask(f"forge {call}") == "forged"
        assert target.ask("release") == "released"
        t.join(30)
        assert got == {"body": b"genuine"}
    finally:
        for c in (target, other):
            c.kill()
        me.shutdown()


@pytest.fixture
def pair():
    """(this process's mesh, core child), paired and started."""
    me = OrvMesh("127.0.0.1:0", PSK)
    core = core_child()
    try:
        child_dials(me, core)
        me.start()
        assert core.ask("start") == "started"
        yield me, core
    finally:
        core.kill()
        me.shutdown()


def test_hand_built_frames_get_a_python_servers_statuses(pair):
    me, core = pair
    rpc = MeshRpc(me)
    release = threading.Event()

    def hold(req):
        release.wait(60)
        return req

    served = [rpc.serve("echo", lambda r: r), rpc.serve("hold", hold)]
    t = me.node_id
    # Past the ten seconds of clock skew a server allows: refused unrun.
    assert core.ask(f"raw {t} echo past 11000") == "status 3 deadline already passed when request landed"
    # Within them: the call runs.
    assert core.ask(f"raw {t} echo past 9000") == "status 0 \x04\x02"
    # A second REQUEST with the first's call id is refused while the first
    # runs, and the first still completes.
    assert core.ask(f"raw {t} hold dup") == "status 6 duplicate REQUEST for already-in-flight call_id"
    release.set()
    assert core.ask("rawheld") == "status 0 2"
    # A CANCEL that overtakes its REQUEST cancels it.
    assert core.ask(f"raw {t} echo precancel").startswith("status 5 ")

    # Frames claiming node 0 or another node than the sender are dropped
    # unrun; the sender's next honest frame runs.
    def invocations():
        return next(m for m in rpc.metrics_snapshot().services if m.service == "echo").handler_invocations_total

    before = invocations()
    for origin in (0, core.node_id ^ 1, me.node_id):
        assert core.ask(f"raw {t} echo origin {origin}") == "sent"
    assert core.ask(f"raw {t} echo past 0").startswith("status 0 ")
    assert invocations() == before + 1
    for s in served:
        s.close()


def test_a_core_servers_allow_lists_gate_python_callers(pair):
    me, core = pair
    rpc = MeshRpc(me)
    assert core.ask("serve echo") == "served"
    assert eventually(lambda: rpc.find_service_nodes("echo") == [core.node_id])
    denied = f"orvrpc:capability_denied: target=0x{core.node_id:x} capability=echo"

    def service_call_refused():
        try:
            rpc.call_service("echo", b"x")
        except RpcCapabilityDeniedError as e:
            assert str(e) == denied
            return True
        return False

    cases = [
        ("none", True),
        (f"nodes {me.node_id}", True),
        (f"nodes {me.node_id + 1}", False),
        ("groups", False),
        # Lists that admit again: the filter follows the newest announcement.
        (f"nodes {core.node_id} {me.node_id}", True),
    ]
    for lists, admitted in cases:
        assert core.ask(f"lists {lists}") == "listed"
        if admitted:
            assert rpc.call(core.node_id, "echo", b"x") == b"x", lists
            assert eventually(lambda: not service_call_refused()), lists
            continue
        # The server's own gate refuses at once; the caller's filter stops
        # offering the node once the announcement has arrived.
        with pytest.raises(RpcCapabilityDeniedError) as e:
            rpc.call(core.node_id, "echo", b"x")
        assert str(e.value) == denied, lists
        assert eventually(service_call_refused), lists


def test_the_ninth_large_reply_wanted_at_once_is_refused_at_once():
    # The core child reaches this process through a relay that drops its
    # packets until the ninth reply has been answered: the eight transfers
    # hold the child's eight sender permits until then, however slowly the
    # machine runs them, and are sent again once the relay passes.
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    core = core_child()
    relay = LossyRelay(int(me.local_addr.rsplit(":", 1)[1]), passing=True)
    try:
        child_dials(me, core, relay.addr)
        me.start()
        assert core.ask("start") == "started"
        rpc = MeshRpc(me)
        assert core.ask("serve nine") == "served"
        assert rpc.call(core.node_id, "nine", b"1") == pattern(1)  # subscribed before the burst
        n = 1_048_569
        results = [None] * 9

        def call(i):
            try:
                results[i] = rpc.call(core.node_id, "nine", str(n).encode(), {"deadline_ms": 60000})
            except Exception as e:  # noqa: BLE001 - checked below
                results[i] = e

        relay.drop_all = True
        relay.passing = False
        threads = [threading.Thread(target=call, args=(i,)) for i in range(9)]
        for th in threads:
            th.start()
        assert core.ask("ninth") == "answered"
        time.sleep(0.25)  # the ninth's permit is asked for as its reply leaves the handler
        relay.passing = True
        for th in threads:
            th.join(90)
        refused = [r for r in results if isinstance(r, Exception)]
        assert [r for r in results if not isinstance(r, Exception)] == [pattern(n)] * 8
        assert len(refused) == 1
        assert isinstance(refused[0], RpcServerError), refused
        assert str(refused[0]) == (
            "orvrpc:server_error: status=0x0004 message=large RPC response: sender capacity exhausted; "
            "no fragments sent; handler may have completed; do not automatically retry"
        )
    finally:
        core.kill()
        relay.close()
        me.shutdown()


def test_service_calls_pass_over_an_advertiser_gone_silent():
    # Short heartbeats and timeouts: a silent peer is held for failed within
    # a few seconds and evicted only after thirty timeouts. Not shorter: a
    # live child slowed by a sanitizer must not be held for failed too.
    me = OrvMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=200, session_timeout_ms=2000)
    py, core = python_child(), core_child()
    try:
        child_dials(me, py)
        child_dials(me, core)
        me.start()
        for c in (py, core):
            assert c.ask("start") == "started"
            assert c.ask("serve who") == "served"
        rpc = MeshRpc(me)
        both = sorted([py.node_id, core.node_id])
        assert eventually(lambda: rpc.find_service_nodes("who") == both)
        assert {int(rpc.call_service("who", b"")) for _ in range(4)} == set(both)
        py.kill()

        def only_core():
            try:
                return {int(rpc.call_service("who", b"", {"deadline_ms": 300})) for _ in range(4)} == {core.node_id}
            except (RpcTimeoutError, RpcNoRouteError):
                # A slowed live child may be held for failed a moment too.
                return False

        assert eventually(only_core, 30)
        # Held for failed, it is no longer advertised either.
        assert rpc.find_service_nodes("who") == [core.node_id]
        assert {int(rpc.call_service("who", b"")) for _ in range(6)} == {core.node_id}
    finally:
        for c in (py, core):
            c.kill()
        me.shutdown()


def large_failure(reason):
    return (
        f"orvrpc:server_error: status=0x0006 message=large RPC response: {reason}; "
        "handler may have completed; do not automatically retry"
    )


def test_fragments_from_a_hostile_server(pair):
    me, core = pair
    rpc = MeshRpc(me)
    assert core.ask("serve hostile") == "served"
    t = core.node_id
    assert rpc.call(t, "hostile", b"reverse") == pattern(9000)
    for case, reason in (
        ("contradict", "contradictory duplicate fragment"),
        ("length", "invalid fragment length"),
        ("bounds", "fragment bounds exceeded"),
    ):
        with pytest.raises(RpcServerError) as e:
            rpc.call(t, "hostile", case.encode(), {"deadline_ms": 20000})
        assert str(e.value) == large_failure(reason), case

    # Eight 1 MiB assemblies hold the caller's whole budget: the ninth is
    # refused, the eight wait out their deadline.
    results = [None] * 9

    def call(i):
        try:
            results[i] = rpc.call(t, "hostile", b"budget", {"deadline_ms": 3000})
        except Exception as e:  # noqa: BLE001 - checked below
            results[i] = e

    threads = [threading.Thread(target=call, args=(i,)) for i in range(9)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    refused = [r for r in results if isinstance(r, RpcServerError)]
    assert [str(r) for r in refused] == [large_failure("aggregate reassembly budget exhausted")], results
    assert sum(isinstance(r, RpcTimeoutError) for r in results) == 8, results
    # The budget is back: a whole reply rebuilds again.
    assert rpc.call(t, "hostile", b"reverse") == pattern(9000)

#!/usr/bin/python3
"""Streaming mesh RPC through a lossy UDP relay: time per 1,000 chunks and
the server's reliable-stream recovery traffic.

A core server process (tests/rpc_peer.cpp, "streaming mixed") answers this
process's Python caller with N mixed-size chunks (window 16) through the
relay of the lossy-relay process tests, under each of these plans:
  - clean: nothing lost;
  - drop5 / drop20: 5% / 20% of the datagrams lost, both ways;
  - plan: 20% lost, 5% repeated, 10% held behind the next one, both ways
    (the process test's plan);
  - plan-oneway: the same plan on the server's packets only;
  - plan-w64: the test's plan with window 64;
  - upload / duplex: the test's plan on a client-streaming upload (request
    window 8) and a duplex echo (request window 8, response window 16), the
    other two shapes of the lossy process test.
Per row: seconds per 1,000 items, and per item the server's
retransmissions and loss reports (its stream counters, read before and
after).

  PYTHONPATH=build/python:python bench/rpc_stream_lossy_bench.py [-n 1000] [--reps 1]
"""

import argparse
import pathlib
import random
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python" / "tests"))

from orv import MeshRpc, OrvMesh  # noqa: E402
import threading  # noqa: E402

from rpc_child import digest, mixed_chunk  # noqa: E402
from test_mesh_rpc_processes import PSK, child_dials, core_child  # noqa: E402
from udp_relay import LossyRelay  # noqa: E402


class Plan:
    """Loses `drop`, repeats `repeat` and holds `hold` of the datagrams."""

    def __init__(self, seed, drop, repeat=0.0, hold=0.0):
        self.rng = random.Random(seed)
        self.drop, self.repeat, self.hold = drop, repeat, hold
        self.held = None

    def apply(self, data):
        roll = self.rng.random()
        if roll < self.drop:
            return []
        out = [data, data] if roll < self.drop + self.repeat else [data]
        if roll > 1.0 - self.hold and self.held is None:
            self.held = data
            return []
        if self.held is not None:
            out.append(self.held)
            self.held = None
        return out


class Relay(LossyRelay):
    def __init__(self, target_port, forth, back):
        super().__init__(target_port, passing=True)
        self.plan, self.back_plan = forth, back

    def to_client(self, data):
        if self.is_handshake(data) or self.passing or self.back_plan is None:
            self.sock.sendto(data, self.client)
            return
        for d in self.back_plan.apply(data):
            self.sock.sendto(d, self.client)


def plans(name):
    """(caller -> server plan, server -> caller plan, window)."""
    clean = Plan(1, 0.0)
    if name == "clean":
        return clean, None, 16
    if name == "drop5":
        return Plan(37, 0.05), Plan(37 * 7919, 0.05), 16
    if name == "drop20":
        return Plan(37, 0.20), Plan(37 * 7919, 0.20), 16
    full = (Plan(37, 0.20, 0.05, 0.10), Plan(37 * 7919, 0.20, 0.05, 0.10))
    if name == "plan":
        return full[0], full[1], 16
    if name == "plan-oneway":
        return clean, full[1], 16
    if name == "plan-w64":
        return full[0], full[1], 64
    if name in ("upload", "duplex"):
        return full[0], full[1], 16
    raise ValueError(name)


CASES = ["clean", "drop5", "drop20", "plan", "plan-oneway", "plan-w64", "upload", "duplex"]


def rstats(server):
    words = server.ask("rstats").split()
    return int(words[1]), int(words[2])


def moved(case, rpc, server, n, window, opts):
    """Moves n items in the case's shape; checks they arrived whole."""
    items = [mixed_chunk(i) for i in range(n)]
    if case == "upload":
        call = rpc.call_client_stream(server.node_id, "digest", {"request_window_initial": 8, **opts})
        for item in items:
            call.send(item)
        assert call.finish() == digest(items)
        return
    if case == "duplex":
        sink, stream = rpc.call_duplex(
            server.node_id, "echoes", {"request_window_initial": 8, "stream_window_initial": 16, **opts}
        ).into_split()
        echoed = []
        reader = threading.Thread(target=lambda: echoed.extend(stream))
        reader.start()
        for item in items:
            sink.send(item)
        sink.finish()
        reader.join()
        assert echoed == items
        return
    got = list(rpc.call_streaming(server.node_id, "mixed", b"%d" % n, {"stream_window_initial": window, **opts}))
    assert len(got) == n and got[-1] == mixed_chunk(n - 1)


def run(case, n):
    forth, back, window = plans(case)
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    server = core_child()
    relay = Relay(int(me.local_addr.rsplit(":", 1)[1]), forth, back)
    try:
        child_dials(me, server, relay.addr)
        me.start()
        assert server.ask("start") == "started"
        for shape, name in (("streaming", "mixed"), ("client", "digest"), ("duplex", "echoes")):
            assert server.ask(f"sserve {shape} {name}") == "served"
        rpc = MeshRpc(me)
        opts = {"deadline_ms": 600_000}
        # One small call of each shape while nothing is lost sets up the
        # reply channels.
        for warm in ("plan", "upload", "duplex"):
            moved(warm, rpc, server, 1, window, opts)
        relay.passing = False
        r0, l0 = rstats(server)
        t0 = time.perf_counter()
        moved(case, rpc, server, n, window, opts)
        took = time.perf_counter() - t0
        r1, l1 = rstats(server)
        return took * 1000 / n, (r1 - r0) / n, (l1 - l0) / n
    finally:
        server.kill()
        relay.close()
        me.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("cases", nargs="*", default=CASES)
    args = ap.parse_args()
    print(f"{'case':<12} {'s/1000':>8} {'retx/chunk':>11} {'reports/chunk':>14}")
    for case in args.cases:
        rows = [run(case, args.n) for _ in range(args.reps)]
        med = [statistics.median(r[i] for r in rows) for i in range(3)]
        print(f"{case:<12} {med[0]:>8.2f} {med[1]:>11.3f} {med[2]:>14.3f}", flush=True)


if __name__ == "__main__":
    main()

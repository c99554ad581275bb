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
  - plan-w64: the test's plan with window 64.
Per row: seconds per 1,000 chunks, and per chunk the server's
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
from rpc_child import mixed_chunk  # noqa: E402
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
    raise ValueError(name)


CASES = ["clean", "drop5", "drop20", "plan", "plan-oneway", "plan-w64"]


def rstats(server):
    words = server.ask("rstats").split()
    return int(words[1]), int(words[2])


def run(case, n):
    forth, back, window = plans(case)
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    server = core_child()
    relay = Relay(int(me.local_addr.rsplit(":", 1)[1]), forth, back)
    try:
        child_dials(me, server, relay.addr)
        me.start()
        assert server.ask("start") == "started"
        assert server.ask("sserve streaming mixed") == "served"
        rpc = MeshRpc(me)
        opts = {"deadline_ms": 600_000}
        assert list(rpc.call_streaming(server.node_id, "mixed", b"1", opts)) == [mixed_chunk(0)]
        relay.passing = False
        r0, l0 = rstats(server)
        t0 = time.perf_counter()
        got = list(rpc.call_streaming(server.node_id, "mixed", b"%d" % n, {"stream_window_initial": window, **opts}))
        took = time.perf_counter() - t0
        r1, l1 = rstats(server)
        assert len(got) == n and got[-1] == mixed_chunk(n - 1)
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

#!/usr/bin/python3
"""Python FoldQueryClient.query_latest beside the C client on the same server.

For each server program (tests/query_server.cpp, python/tests/query_server.py)
a fresh server process is paired first with a Python OrvMesh and then, in a
second server process, with a C mesh handle (liborv.so through ctypes). Each
face makes the same calls: query_latest with a TTL of 0 (every call on the
wire: calls/s, p50, p99) and with a long TTL (cache hits/s). Prints one line
per face and server.

Run with the built tree on the path:
  PYTHONPATH=build/python:python/tests /usr/bin/python3 bench/python_query_clients_bench.py [--calls N]
"""

import argparse
import ctypes
import statistics
import time

from orv import FoldQueryClient
from query_clients_support import SERVERS, QueryServer, paired_mesh
from test_query_clients import CClients, _c_library


def measure(call, n):
    lat = []
    t0 = time.perf_counter()
    for _ in range(n):
        t = time.perf_counter()
        call()
        lat.append(time.perf_counter() - t)
    total = time.perf_counter() - t0
    lat.sort()
    return n / total, statistics.median(lat) * 1e6, lat[int(len(lat) * 0.99) - 1] * 1e6


def python_face(server, n):
    mesh = paired_mesh(server)
    try:
        client = FoldQueryClient(mesh).with_ttl(0)
        for _ in range(50):
            client.query_latest(server.node_id, 1)
        wire = measure(lambda: client.query_latest(server.node_id, 1), n)
        client.with_ttl(3_600_000)
        client.query_latest(server.node_id, 1)
        hits = measure(lambda: client.query_latest(server.node_id, 1), n * 10)
        return wire, hits
    finally:
        mesh.shutdown()


def c_face(server, n):
    lib = _c_library()
    lib.orv_fold_query_client_set_ttl.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    c = CClients(lib, server)
    try:
        lib.orv_fold_query_client_set_ttl(c.fold, 0)
        for _ in range(50):
            c.query_latest(server.node_id, 1)
        wire = measure(lambda: c.query_latest(server.node_id, 1), n)
        lib.orv_fold_query_client_set_ttl(c.fold, 3_600_000)
        c.query_latest(server.node_id, 1)
        hits = measure(lambda: c.query_latest(server.node_id, 1), n * 10)
        return wire, hits
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    args = ap.parse_args()
    print(f"{'server':8} {'face':7} {'wire calls/s':>13} {'p50 us':>8} {'p99 us':>8} {'cache hits/s':>13}")
    for which in SERVERS:
        for face, run in (("python", python_face), ("c", c_face)):
            server = QueryServer(which)
            try:
                (rate, p50, p99), (hits, _, _) = run(server, args.calls)
            finally:
                server.kill()
            print(f"{which:8} {face:7} {rate:13.0f} {p50:8.0f} {p99:8.0f} {hits:13.0f}")


if __name__ == "__main__":
    main()

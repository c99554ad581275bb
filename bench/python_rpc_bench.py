#!/usr/bin/python3
"""Mesh RPC from Python between two processes, beside raw mesh traffic over
the same session.

A child process (this script with the argument "serve") serves "echo" and
"sized" with MeshRpc and echoes every event of a reliable stream back on a
stream of its own; this process calls it. Cases:
  - unary round trips of 64 B and 4 KiB bodies, MeshRpc.call (blocking) and
    AsyncMeshRpc.call (awaited one after another), beside one event sent on
    the reliable stream and its echo received (the baseline): calls/s, p50
    and p99 in microseconds;
  - a 1 MiB reply (256 fragments) beside the same bytes sent back on the
    reliable stream in 8000-byte events;
  - the first call to a new (target, service) beside the second.

  PYTHONPATH=build/python /usr/bin/python3 bench/python_rpc_bench.py
"""

import asyncio
import statistics
import subprocess
import sys
import threading
import time

from orv import AsyncMeshRpc, MeshRpc, OrvMesh

PSK = "b7" * 32
STREAM_UP, STREAM_DOWN = 41, 42
ROUNDS = 2000
MIB = 1_048_569
CHUNK = 8000
NEW_SERVICES = 50


def serve():
    mesh = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    print("ready", mesh.node_id, mesh.public_key, mesh.local_addr, flush=True)
    caller = int(sys.stdin.readline())
    mesh.accept(caller)
    mesh.start()
    rpc = MeshRpc(mesh)
    blob = bytes(MIB)
    handles = [rpc.serve("echo", lambda r: r), rpc.serve("sized", lambda r: blob)]
    handles += [rpc.serve(f"new-{i}", lambda r: r) for i in range(NEW_SERVICES)]
    inbox = mesh.open_stream_inbox(STREAM_UP, capacity=100000)
    down = mesh.open_stream(caller, STREAM_DOWN, "reliable", window_bytes=0)

    def echo_events():
        while True:
            d = inbox.recv(timeout_ms=200)
            if d is None:
                continue
            if d.payload == b"mib":
                for off in range(0, MIB, CHUNK):
                    mesh.send_blocking(down, [blob[off : off + CHUNK]])
            else:
                mesh.send_blocking(down, [d.payload])

    threading.Thread(target=echo_events, daemon=True).start()
    print("serving", flush=True)
    sys.stdin.readline()
    for h in handles:
        h.close()
    mesh.shutdown()


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2] * 1e6, s[int(len(s) * 0.99)] * 1e6


def timed(fn, rounds=ROUNDS):
    samples = []
    start = time.perf_counter()
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return rounds / (time.perf_counter() - start), *percentiles(samples)


def main():
    child = subprocess.Popen([sys.executable, __file__, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1)
    _, node_id, key, addr = child.stdout.readline().split()
    target = int(node_id)
    me = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    child.stdin.write(f"{me.node_id}\n")
    child.stdin.flush()
    time.sleep(0.1)
    me.connect(addr, key, target)
    me.start()
    assert child.stdout.readline().strip() == "serving"
    rpc, arpc = MeshRpc(me), AsyncMeshRpc(me)
    inbox = me.open_stream_inbox(STREAM_DOWN, capacity=100000)
    up = me.open_stream(target, STREAM_UP, "reliable", window_bytes=0)

    def raw_echo(body):
        me.send_blocking(up, [body])
        d = inbox.recv(timeout_ms=5000)
        assert d is not None and len(d.payload) == len(body)

    rows = []
    for size in (64, 4096):
        body = bytes(size)
        rpc.call(target, "echo", body)
        raw = timed(lambda: raw_echo(body))
        sync = timed(lambda: rpc.call(target, "echo", body))

        async def awaited_rounds():
            samples = []
            start = time.perf_counter()
            for _ in range(ROUNDS):
                t = time.perf_counter()
                await arpc.call(target, "echo", body)
                samples.append(time.perf_counter() - t)
            return ROUNDS / (time.perf_counter() - start), *percentiles(samples)

        awaited = asyncio.run(awaited_rounds())
        rows += [
            (f"raw stream echo {size} B (baseline)", raw, raw[0]),
            (f"MeshRpc.call {size} B", sync, raw[0]),
            (f"AsyncMeshRpc.call {size} B", awaited, raw[0]),
        ]
    print(f"{'case':<38}{'calls/s':>10}{'p50 us':>10}{'p99 us':>10}{'ratio':>8}")
    for name, (rate, p50, p99), base in rows:
        print(f"{name:<38}{rate:>10,.0f}{p50:>10,.0f}{p99:>10,.0f}{rate / base:>8.2f}")

    def raw_mib():
        me.send_blocking(up, [b"mib"])
        got = 0
        while got < MIB:
            d = inbox.recv(timeout_ms=5000)
            assert d is not None
            got += len(d.payload)

    mib_raw = statistics.median(timed(raw_mib, 1)[1] for _ in range(9))
    mib_rpc = statistics.median(timed(lambda: rpc.call(target, "sized", b""), 1)[1] for _ in range(9))
    print(f"\n{'1 MiB reply':<38}{'median ms':>10}{'ratio':>8}")
    print(f"{'raw reliable stream (baseline)':<38}{mib_raw / 1000:>10,.1f}{1.0:>8.2f}")
    print(f"{'MeshRpc.call':<38}{mib_rpc / 1000:>10,.1f}{mib_rpc / mib_raw:>8.2f}")

    firsts, seconds = [], []
    for i in range(NEW_SERVICES):
        firsts.append(timed(lambda: rpc.call(target, f"new-{i}", b"x"), 1)[1])
        seconds.append(timed(lambda: rpc.call(target, f"new-{i}", b"x"), 1)[1])
    first, second = statistics.median(firsts), statistics.median(seconds)
    print(f"\n{'new (target, service)':<38}{'median us':>10}{'ratio':>8}")
    print(f"{'second call (baseline)':<38}{second:>10,.0f}{1.0:>8.2f}")
    print(f"{'first call':<38}{first:>10,.0f}{first / second:>8.2f}")

    child.stdin.write("quit\n")
    child.stdin.flush()
    child.wait(30)
    me.shutdown()


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        serve()
    else:
        main()

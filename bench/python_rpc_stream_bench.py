#!/usr/bin/python3
"""Streaming mesh RPC from Python between two nodes of this process.

Cases (chunks/s and MB/s):
  - server-streaming: a `def` handler pushes N chunks through ResponseSinkSend
    (retrying a refused chunk, so none is lost), the caller drains RpcStream;
    256 B and 4 KiB chunks, no window, window 8, window 64;
  - upload: ClientStreamCall.send of 256 B items with request windows 1, 16,
    1024, the handler draining RequestStreamRecv;
  - duplex echo: one item up, its echo down, one at a time.

  PYTHONPATH=build/python /usr/bin/python3 bench/python_rpc_stream_bench.py
"""

import sys
import threading
import time

sys.path.insert(0, "python/tests")

from mesh_helpers import pair  # noqa: E402
from orv import MeshRpc, OrvMesh, RpcTransportError  # noqa: E402

PSK = "b8" * 32
N = 20000


def feed(req, sink):
    size, n = (int(x) for x in req.split(b","))
    chunk = bytes(size)
    for _ in range(n):
        while not sink.send(chunk):
            time.sleep(0.0002)


def gather(stream):
    count = 0
    for _ in stream:
        count += 1
    return str(count).encode()


def echo(stream, sink):
    for c in stream:
        sink.send(c)


def rate(n, size, seconds):
    return f"{n / seconds:10.0f} chunks/s {n * size / seconds / 1e6:8.1f} MB/s"


def main():
    a = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    b = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    pair(a, b)
    a.start()
    b.start()
    server, caller = MeshRpc(a), MeshRpc(b)
    handles = [server.serve_streaming("feed", feed), server.serve_client_stream("gather", gather),
               server.serve_duplex("echo", echo)]
    t = a.node_id
    for size in (256, 4096):
        for window in (None, 8, 64):
            opts = {"stream_window_initial": window} if window else None
            start = time.perf_counter()
            got = 0
            try:
                for _ in caller.call_streaming(t, "feed", b"%d,%d" % (size, N), opts):
                    got += 1
            except RpcTransportError as e:
                # Without a window a reader slower than the server overflows
                # its bounded queue and the call ends.
                print(f"server-streaming {size:5d} B window {str(window):>4}: ended after {got} chunks: {e}")
                continue
            assert got == N
            print(f"server-streaming {size:5d} B window {str(window):>4}: {rate(N, size, time.perf_counter() - start)}")
    for window in (1, 16, 1024):
        call = caller.call_client_stream(t, "gather", {"request_window_initial": window})
        item = bytes(256)
        start = time.perf_counter()
        for _ in range(N):
            call.send(item)
        assert call.finish() == str(N).encode()
        print(f"upload 256 B request window {window:5d}: {rate(N, 256, time.perf_counter() - start)}")
    duplex = caller.call_duplex(t, "echo")
    rounds = N // 4
    start = time.perf_counter()
    for i in range(rounds):
        duplex.send(b"x" * 64)
        next(duplex)
    print(f"duplex echo 64 B one at a time: {rounds / (time.perf_counter() - start):10.0f} round trips/s")
    duplex.close()
    for h in handles:
        h.close()
    a.shutdown()
    b.shutdown()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Streaming mesh RPC between two separate core processes (tests/rpc_peer.cpp),
beside the same bytes on a raw reliable mesh stream between the same two
processes.

Cases (chunks/s and MB/s, wall time seen by this driver, from the command to
the last chunk in):
  - server-streaming: N chunks of 256 B and 4 KiB, no window, window 8, 64;
  - raw: the same N events in batches of 20 on a reliable stream, counted in
    the receiver's inbox (the baseline the server-streaming rows divide by);
  - upload: N items of 256 B on a client-streaming call, request windows 1,
    16, 1024;
  - duplex echo: N items of 256 B, both windows 16.
Each case runs --reps times in alternating order with its baseline; the
table shows medians and the ratio to the raw stream.

  bench/rpc_stream_process_bench.py [--build build] [--reps 3] [-n 20000]

Run under `taskset -c 0,1` for figures on two cores.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PSK = "3d" * 32


class Peer:
    def __init__(self, binary):
        self.proc = subprocess.Popen(
            [str(binary), PSK], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.key, self.port = int(ready[1]), ready[2], int(ready[3])

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self):
        return self.proc.stdout.readline().strip()

    def ask(self, line):
        self.send(line)
        return self.answer()

    def close(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except Exception:  # noqa: BLE001 - a stuck peer is killed
            self.proc.kill()


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("-n", type=int, default=20000)
    args = ap.parse_args()
    binary = pathlib.Path(args.build) / "tests" / "orv_rpc_peer"
    server, caller = Peer(binary), Peer(binary)
    try:
        server.send(f"accept {caller.node_id}")
        assert caller.ask(f"connect 127.0.0.1:{server.port} {server.key} {server.node_id}") == "connected"
        assert server.answer() == "accepted"
        for p in (server, caller):
            assert p.ask("start") == "started"
        assert server.ask("bserve") == "served"
        n, t = args.n, server.node_id
        stream_id = [9000]

        def rpc_stream(size, window):
            def run():
                out = caller.ask(f"bstream {t} {n} {size} {window}")
                assert out == f"done {n}", out

            return run

        def raw(size):
            def run():
                stream_id[0] += 1
                assert server.ask(f"brawopen {stream_id[0]} {n}") == "opened"
                server.send("brawwait")
                assert caller.ask(f"brawsend {t} {stream_id[0]} {n} {size}") == "sent"
                out = server.answer()
                assert out == f"got {n}", out

            return run

        def upload(window):
            def run():
                out = caller.ask(f"bupload {t} {n} 256 {window}")
                assert out == f"done {n * 256}", out

            return run

        def duplex():
            out = caller.ask(f"bduplex {t} {n} 256 16")
            assert out == f"done {n}", out

        # Warm every path once.
        rpc_stream(256, 0)()
        raw(256)()
        upload(16)()
        duplex()

        rows = []
        for size in (256, 4096):
            for window in (0, 8, 64):
                case, base = [], []
                for rep in range(args.reps):
                    order = [("c", rpc_stream(size, window)), ("b", raw(size))]
                    if rep % 2:
                        order.reverse()
                    for tag, fn in order:
                        (case if tag == "c" else base).append(timed(fn)[0])
                c, b = statistics.median(case), statistics.median(base)
                label = f"server-streaming {size} B, window {window or 'none'}"
                rows.append((label, n / c, n * size / c / 1e6, n / b, b / c))
        for window in (1, 16, 1024):
            c = statistics.median(timed(upload(window))[0] for _ in range(args.reps))
            rows.append((f"upload 256 B, request window {window}", n / c, n * 256 / c / 1e6, None, None))
        c = statistics.median(timed(duplex)[0] for _ in range(args.reps))
        rows.append(("duplex echo 256 B, windows 16", n / c, n * 256 / c / 1e6, None, None))

        print(f"{'case':<44} {'chunks/s':>10} {'MB/s':>8} {'raw ev/s':>10} {'ratio':>6}")
        for label, rate, mbs, raw_rate, ratio in rows:
            extra = f"{raw_rate:>10.0f} {ratio:>6.2f}" if raw_rate else ""
            print(f"{label:<44} {rate:>10.0f} {mbs:>8.1f} {extra}")
    finally:
        server.close()
        caller.close()


if __name__ == "__main__":
    sys.exit(main())

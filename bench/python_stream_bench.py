#!/usr/bin/python3
"""Receive rate of a stream inbox from Python beside polling the same events
from the node's shards.

Two OrvMesh nodes in this process; the sender sends 20,000 events of 64 bytes
on an unbounded fire-and-forget stream (20 a batch) and the receiver takes
them with StreamInbox.recv (one call per event) or, with no inbox open, with
OrvMesh.poll (up to 1,000 a call). The time runs from the first send to the
last event taken; the table gives events/s and the inbox's ratio to polling.

  PYTHONPATH=build/python /usr/bin/python3 bench/python_stream_bench.py
"""

import threading
import time

from orv import OrvMesh

PSK = "d4" * 32
EVENTS = 20000
BATCH = [bytes(64)] * 20


def pair():
    a = OrvMesh("127.0.0.1:0", PSK)
    b = OrvMesh("127.0.0.1:0", PSK, num_shards=1)
    t = threading.Thread(target=b.accept, args=(a.node_id,))
    t.start()
    time.sleep(0.05)
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join()
    a.start()
    b.start()
    return a, b


def run(inbox_path, stream_id):
    a, b = pair()
    try:
        inbox = b.open_stream_inbox(stream_id, capacity=EVENTS) if inbox_path else None
        s = a.open_stream(b.node_id, stream_id, window_bytes=0)
        t0 = time.perf_counter()
        sender = threading.Thread(target=lambda: [a.send_on_stream(s, BATCH) for _ in range(EVENTS // len(BATCH))])
        sender.start()
        got = 0
        while got < EVENTS:
            if inbox_path:
                if inbox.recv(timeout_ms=2000) is None:
                    break
                got += 1
            else:
                page = b.poll(1000)
                if not page:
                    if time.perf_counter() - t0 > 20:
                        break
                    time.sleep(0.0005)
                got += len(page)
        elapsed = time.perf_counter() - t0
        sender.join()
        return got / elapsed, got
    finally:
        a.shutdown()
        b.shutdown()


def main():
    inbox_rate, inbox_got = run(True, 7)
    poll_rate, poll_got = run(False, 8)
    print(f"{'case':<28}{'events/s':>14}{'received':>10}{'ratio':>8}")
    print(f"{'StreamInbox.recv':<28}{inbox_rate:>14,.0f}{inbox_got:>10}{inbox_rate / poll_rate:>8.2f}")
    print(f"{'OrvMesh.poll (baseline)':<28}{poll_rate:>14,.0f}{poll_got:>10}{1.0:>8.2f}")


if __name__ == "__main__":
    main()

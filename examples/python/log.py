#!/usr/bin/python3
"""The event log (Redex): a persistent channel in a temporary directory,
appended to, closed, opened again by a new manager as a restarted program
would, read back, and followed live with a tail.

Exits 0 when every step worked.
"""

import tempfile
import threading

from orv import Redex, RedexFile

CHANNEL = "example/orders"


def open_channel(directory: str) -> RedexFile:
    # persistent=True puts the channel in files below the manager's
    # directory; a Redex() without one keeps channels in memory only.
    # fsync_every_n=1 flushes every append to disk before it returns.
    return Redex(directory).open_file(CHANNEL, persistent=True, fsync_every_n=1)


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="orv-example-log.") as directory:
        # First run.
        orders = open_channel(directory)
        for order in (b"order 1", b"order 2", b"order 3"):
            print(f"appended {order!r} as seq {orders.append(order)}")
        # Only one manager at a time, in any process, may hold a persistent
        # channel: close() flushes it and lets it go.
        orders.close()

        # Second run: the channel comes back from its files, sequence
        # numbers and all.
        orders = open_channel(directory)
        events = orders.read_range(0, len(orders))
        print("after reopening:", [(e.seq, e.payload) for e in events])
        if [e.payload for e in events] != [b"order 1", b"order 2", b"order 3"]:
            raise SystemExit(f"example failed: the reopened channel holds {events}")

        # A tail yields the retained events from a position on, then every
        # append as it happens. It buffers 1024 events: one that starts
        # further back, or whose reader falls that far behind, fails with
        # RedexError "lagged" (read old events with read_range instead).
        tail = orders.tail(2)
        threading.Timer(0.1, lambda: orders.append(b"order 4")).start()
        for want in (2, 3):
            event = next(tail)
            print(f"tail: seq {event.seq} {event.payload!r}")
            if event.seq != want:
                raise SystemExit(f"example failed: the tail gave seq {event.seq} where {want} was due")

        # Closing the channel ends its tails once their buffered events are out.
        orders.close()
        if next(tail, None) is not None:
            raise SystemExit("example failed: the tail outlived its channel")
    print("log example: ok")


if __name__ == "__main__":
    main()

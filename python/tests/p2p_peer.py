"""One side of an encrypted UDP pair, as its own process, driven over its
standard input (the restart tests kill and restart such processes):

    python3 p2p_peer.py '<Orv keywords as JSON>'

prints "up" once the bus is built (a responder: once its initiator's
handshake is done), or "failed <text>" and exits 1. Then, until "quit", it
polls continuously, printing "got <payload> <payload> ..." per page, and obeys
these lines on its input:
    send <from> <count>  ingests the events "<from>" .. "<from+count-1>",
                         flushes, prints "sent <from> <count> <accepted> 0"
                         (or the flush's error instead of the 0)
    stats                prints "stats <events_ingested> <events_dropped>"
    quit                 shuts the bus down, prints "bye 0"
"""

import json
import select
import sys

import orv


def main():
    try:
        bus = orv.Orv(**json.loads(sys.argv[1]))
    except Exception as e:  # noqa: BLE001  (reported to the driver)
        print("failed", e, flush=True)
        sys.exit(1)
    print("up", flush=True)
    cursor = None
    pending = ""
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], 0.002)
        if ready:
            chunk = sys.stdin.buffer.raw.read(4096).decode()
            if not chunk:
                break
            pending += chunk
            while "\n" in pending:
                line, pending = pending.split("\n", 1)
                words = line.split()
                if words[:1] == ["send"]:
                    start, count = int(words[1]), int(words[2])
                    accepted = bus.ingest_raw_batch([str(n) for n in range(start, start + count)])
                    try:
                        bus.flush()
                        flushed = "0"
                    except RuntimeError as e:
                        flushed = repr(str(e))
                    print("sent", start, count, accepted, flushed, flush=True)
                elif words[:1] == ["stats"]:
                    s = bus.stats()
                    print("stats", s.events_ingested, s.events_dropped, flush=True)
                elif words[:1] == ["quit"]:
                    bus.shutdown()
                    print("bye 0", flush=True)
                    return
        page = bus.poll(500, cursor=cursor)
        if page.events:
            print("got", " ".join(e.raw for e in page.events), flush=True)
        cursor = page.next_id or cursor


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Quickstart: a four-shard event bus stored in Redis Streams.

Ingests 100,000 JSON events, makes sure they reached Redis, then polls them
all back page by page with the cursor, and prints the rate of both halves.

The Redis server is the first argument, else ORV_REDIS_URL (default
redis://127.0.0.1:6379). Each run writes under its own key prefix and deletes
its streams at the end.
"""

import json
import os
import sys
import time
import uuid

from orv import Orv

EVENTS = 100_000
BATCH = 10_000
PAGE = 10_000


def main() -> None:
    url = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ORV_REDIS_URL") or "redis://127.0.0.1:6379"
    prefix = "quickstart-" + uuid.uuid4().hex[:12]

    try:
        # The bus connects to Redis here and fails when it cannot.
        bus = Orv(num_shards=4, redis_url=url, redis_prefix=prefix)
    except RuntimeError as e:
        raise SystemExit(f"example failed: no bus on Redis at {url}: {e}")
    with bus:
        # Ingest: raw JSON text in batches is the fastest path; ingest() takes
        # a dict and ingest_raw() a single string.
        payloads = [json.dumps({"seq": i, "kind": "click", "user": i % 1000}) for i in range(EVENTS)]
        start = time.perf_counter()
        accepted = 0
        for i in range(0, EVENTS, BATCH):
            accepted += bus.ingest_raw_batch(payloads[i:i + BATCH])
        bus.flush()  # returns once every accepted event is in Redis
        ingest_s = time.perf_counter() - start
        print(f"ingested {accepted:,} events into {bus.num_shards()} shards in {ingest_s:.2f} s: "
              f"{accepted / ingest_s:,.0f} events/s")

        # Poll: each page hands back a cursor that continues after it.
        start = time.perf_counter()
        seen: set[int] = set()
        cursor: str | None = None
        while True:
            page = bus.poll(limit=PAGE, cursor=cursor)
            for event in page:
                seen.add(json.loads(event.raw)["seq"])
            cursor = page.next_id or cursor
            if not page.has_more and len(page) == 0:
                break
        poll_s = time.perf_counter() - start
        print(f"polled {len(seen):,} events back in {poll_s:.2f} s: {len(seen) / poll_s:,.0f} events/s")

        stats = bus.stats()
        print(f"stats: {stats.events_ingested:,} ingested, {stats.events_dropped:,} dropped, "
              f"{stats.batches_dispatched:,} batches")
        if len(seen) != accepted:
            raise SystemExit(f"expected {accepted:,} events back, got {len(seen):,}")

    cleanup(url, prefix)


def cleanup(url: str, prefix: str) -> None:
    """Deletes this run's streams with redis-cli, when it is installed."""
    import shutil
    import subprocess
    from urllib.parse import urlparse

    cli = shutil.which("redis-cli")
    u = urlparse(url)
    if cli is None or u.scheme not in ("redis", "valkey"):
        return
    base = [cli, "-h", u.hostname or "127.0.0.1", "-p", str(u.port or 6379)]
    keys = subprocess.run(base + ["--scan", "--pattern", f"{prefix}:shard:*"], capture_output=True, text=True)
    for key in keys.stdout.split():
        subprocess.run(base + ["DEL", key], capture_output=True)


if __name__ == "__main__":
    main()

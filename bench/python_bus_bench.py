#!/usr/bin/python3
"""Python face of the bus: ingest throughput and per-call overhead.

Measures, on a bus over the no-op adapter (storage speed is not the point
here):
  - single ingest_raw and ingest (dict) calls, events/s;
  - ingest_raw_batch in batches of several sizes, events/s;
  - the cost of one call of a trivial method of the module beside a plain
    CPython builtin of the same shape, ns/call.
With ORV_REDIS_URL set it also times batch ingest into Redis Streams up to
the end of flush(), and polling every event back page by page.

Run with the built extension on the path:
  PYTHONPATH=build/python /usr/bin/python3 bench/python_bus_bench.py [--quick]
"""

import argparse
import gc
import json
import os
import sys
import time

import orv


def best_of(repeat, fn):
    """Best wall time of `repeat` runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def per_call_ns(fn, arg, calls, repeat):
    """ns per call of fn(arg) (or fn() when arg is None), loop cost included."""
    if arg is None:
        def run():
            for _ in range(calls):
                fn()
    else:
        def run():
            for _ in range(calls):
                fn(arg)
    return best_of(repeat, run) / calls * 1e9


def empty_loop_ns(calls, repeat):
    def run():
        for _ in range(calls):
            pass
    return best_of(repeat, run) / calls * 1e9


def new_bus():
    # Rings big enough that the measured events are not dropped in bulk
    # (drop_oldest never refuses anyway); four shards as in the quickstart.
    return orv.Orv(num_shards=4, ring_buffer_capacity=1 << 20)


def redis_rows(url, payloads):
    import uuid

    prefix = "bench-" + uuid.uuid4().hex[:10]
    bus = orv.Orv(num_shards=4, ring_buffer_capacity=1 << 20, redis_url=url, redis_prefix=prefix)
    t0 = time.perf_counter()
    for i in range(0, len(payloads), 10000):
        bus.ingest_raw_batch(payloads[i:i + 10000])
    bus.flush()
    ingest_s = time.perf_counter() - t0
    rows = [("Redis: ingest_raw_batch (10000) + flush", len(payloads) / ingest_s, "events/s")]
    for page in (1000, 10000):
        t0 = time.perf_counter()
        got, cursor = 0, None
        while True:
            r = bus.poll(page, cursor=cursor)
            got += len(r)
            cursor = r.next_id or cursor
            if len(r) == 0 and not r.has_more:
                break
        rows.append((f"Redis: poll every event back ({page} per page)", got / (time.perf_counter() - t0), "events/s"))
    bus.shutdown()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer events, for a smoke run")
    args = parser.parse_args()
    n = 100_000 if args.quick else 1_000_000
    calls = 200_000 if args.quick else 2_000_000
    repeat = 3 if args.quick else 5

    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cpus, {n} events per run, best of {repeat}")
    rows = []

    payloads = [json.dumps({"id": i, "kind": "click", "user": i % 977}) for i in range(n)]
    dicts = [{"id": i, "kind": "click", "user": i % 977} for i in range(n // 10)]

    bus = new_bus()
    ingest_raw = bus.ingest_raw

    def single_raw():
        for p in payloads:
            ingest_raw(p)

    t = best_of(repeat, single_raw)
    rows.append(("ingest_raw (one call per event)", n / t, "events/s"))

    ingest = bus.ingest

    def single_dict():
        for d in dicts:
            ingest(d)

    t = best_of(repeat, single_dict)
    rows.append(("ingest dict (json.dumps + ingest)", len(dicts) / t, "events/s"))

    for size in (100, 1000, 10000):
        batches = [payloads[i:i + size] for i in range(0, n, size)]
        batch = bus.ingest_raw_batch

        def batched():
            for b in batches:
                batch(b)

        t = best_of(repeat, batched)
        rows.append((f"ingest_raw_batch ({size} per call)", n / t, "events/s"))

    stats = bus.stats()
    bus.shutdown()

    # Overhead of one call: the module's own argument binding and object
    # borrowing beside CPython's builtins of the same shape.
    loop = empty_loop_ns(calls, repeat)
    bus = new_bus()
    num = 5
    label = "orders"
    pairs = [
        ("Orv.num_shards() (method, no args)", bus.num_shards, None),
        ("int.bit_length() (builtin method, no args)", num.bit_length, None),
        ("stream_id_from_label(str) (function, one arg)", orv.stream_id_from_label, label),
        ("len(str) (builtin function, one arg)", len, label),
        ("hash(str) (builtin function, one arg)", hash, label),
    ]
    for name, fn, arg in pairs:
        rows.append((name, per_call_ns(fn, arg, calls, repeat) - loop, "ns/call"))
    bus.shutdown()

    url = os.environ.get("ORV_REDIS_URL")
    if url:
        rows.extend(redis_rows(url, payloads))

    width = max(len(r[0]) for r in rows)
    for name, value, unit in rows:
        print(f"{name:<{width}}  {value:>14,.1f} {unit}")
    print(f"(last ingest bus: {stats.events_ingested:,} ingested, {stats.events_dropped:,} dropped; "
          f"empty loop {loop:.1f} ns/iteration subtracted from the per-call rows)")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Python face of the database models beside the raw event log:
  - a task mutation until wait_for_seq returns, beside a raw append until a
    tail delivers it, microseconds per round (median of many), synchronous
    and through the async twins (awaited on one event loop);
  - list_tasks over 100,000 tasks with an ASCII and a non-ASCII needle.

Run with the built extension on the path:
  PYTHONPATH=build/python /usr/bin/python3 bench/python_db_bench.py
"""

import asyncio
import statistics
import time

from orv import AsyncRedexFile, AsyncTasksAdapter, Redex, TasksAdapter


def rounds(n, fn):
    times = []
    for i in range(n):
        t0 = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e6


async def async_rounds(n):
    a = AsyncTasksAdapter(TasksAdapter.open(Redex(), 3))
    f = AsyncRedexFile(Redex().open_file("bench/async_raw"))
    tail = await f.tail(0)
    payload = bytes(40)

    async def timed(fn):
        times = []
        for i in range(n):
            t0 = time.perf_counter()
            await fn(i)
            times.append(time.perf_counter() - t0)
        return statistics.median(times) * 1e6

    async def mutation(i):
        await a.wait_for_seq(a.create(i % 1000, "bench title", i))

    async def raw(_):
        f.append(payload)
        await tail.__anext__()

    return await timed(mutation), await timed(raw)


def main():
    t = TasksAdapter.open(Redex(), 1)
    mutation = rounds(5000, lambda i: t.wait_for_seq(t.create(i % 1000, "bench title", i)))
    f = Redex().open_file("bench/raw")
    tail = f.tail(0)
    payload = bytes(40)

    def raw(_):
        f.append(payload)
        next(tail)

    raw_us = rounds(5000, raw)
    print(f"mutation -> wait_for_seq: {mutation:.1f} us (raw append -> tail delivery: {raw_us:.1f} us)")
    async_us, async_raw_us = asyncio.run(async_rounds(5000))
    print(f"async mutation -> await wait_for_seq: {async_us:.1f} us "
          f"(raw append -> async tail delivery: {async_raw_us:.1f} us)")
    big = TasksAdapter.open(Redex(), 2)
    last = 0
    for i in range(100000):
        last = big.create(i, ("Quarterly Report " if i % 10 == 0 else "weekly straße note ") + str(i), i)
    big.wait_for_seq(last)
    for needle in ("REPORT", "STRAßE"):
        t0 = time.perf_counter()
        n = len(big.list_tasks(title_contains=needle))
        print(f"list_tasks over 100000, needle {needle!r}: {(time.perf_counter() - t0) * 1e3:.1f} ms ({n} found)")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Python face of the query engine beside plain Python loops.

Each operator (filter, window, hash join, sort-merge join, grouped count
and avg, percentile, distinct) runs over the same rows through
MeshQueryRunner.execute and as a plain Python loop over the same payloads
(json.loads per row where the operator reads a field). Prints ms per run.

Run with the built extension on the path:
  PYTHONPATH=build/python /usr/bin/python3 bench/python_query_bench.py [--rows N]
"""

import argparse
import gc
import json
import random
import time

from orv import InMemoryChainReader, MeshQuery, MeshQueryRunner, Predicate


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n = args.rows
    rng = random.Random(7)
    reader = InMemoryChainReader()
    payloads = []
    for seq in range(n):
        p = json.dumps({"x": rng.randrange(100000) + 0.5, "k": f"key{rng.randrange(1000)}"}).encode()
        payloads.append(p)
        reader.append(1, seq, p)
        if seq % 2 == 0:
            reader.append(2, seq, b"r")
    runner = MeshQueryRunner(reader)
    left, right = MeshQuery.between(1, 0, n), MeshQuery.between(2, 0, n)
    right_seqs = list(range(0, n, 2))
    rows = list(enumerate(payloads))

    def plain_filter():
        return [(s, p) for s, p in rows if json.loads(p)["x"] >= 50000]

    def plain_window():
        buckets = {}
        for s, p in rows:
            buckets.setdefault(s // 100, []).append((s, p))
        return buckets

    def plain_join():
        table = {s: p for s, p in rows}
        return [(table[s], s) for s in right_seqs if s in table]

    def plain_sort_merge():
        a = sorted(rows, key=lambda r: r[0].to_bytes(8, "little"))
        b = sorted(right_seqs, key=lambda s: s.to_bytes(8, "little"))
        out, i, j = [], 0, 0
        while i < len(a) and j < len(b):
            ka, kb = a[i][0].to_bytes(8, "little"), b[j].to_bytes(8, "little")
            if ka < kb:
                i += 1
            elif ka > kb:
                j += 1
            else:
                out.append((a[i], b[j]))
                i += 1
                j += 1
        return out

    def plain_count():
        groups = {}
        for s, p in rows:
            groups[1] = groups.get(1, 0) + 1
        return groups

    def plain_avg():
        total = count = 0
        for s, p in rows:
            total += json.loads(p)["x"]
            count += 1
        return total / count

    def plain_percentile():
        v = sorted(json.loads(p)["x"] for s, p in rows)
        return v[int((len(v) - 1) * 0.9)]

    def plain_distinct():
        return len({json.dumps(json.loads(p)["k"]) for s, p in rows})

    cases = [
        ("filter", MeshQuery.filter(left, Predicate.numeric_at_least("x", 50000)), plain_filter),
        ("window", MeshQuery.window(left, 100), plain_window),
        ("hash join", MeshQuery.join(left, right, "inner", "seq"), plain_join),
        ("sort-merge join", MeshQuery.join(left, right, "inner", "seq", strategy="sort_merge"), plain_sort_merge),
        ("grouped count", MeshQuery.count(left, group_by=["origin"]), plain_count),
        ("grouped avg", MeshQuery.avg(left, "x", group_by=["origin"]), plain_avg),
        ("percentile", MeshQuery.percentile(left, "x", 0.9), plain_percentile),
        ("distinct", MeshQuery.distinct_count(left, "k"), plain_distinct),
    ]
    print(f"{n} rows, best of {args.repeat}, ms per run")
    print(f"{'operator':<18}{'MeshQueryRunner':>18}{'plain Python':>16}")
    for name, query, plain in cases:
        engine_ms = best_of(args.repeat, lambda: runner.execute(query))
        plain_ms = best_of(args.repeat, plain)
        print(f"{name:<18}{engine_ms:>18.1f}{plain_ms:>16.1f}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Cost of one call into the module beside CPython builtins of the same shape.

Each case is a statement timed in a tight loop (timeit's, so the statement is
inlined, not called through a helper); the loop's own cost, measured the same
way, is subtracted. Cases run in random order, several rounds, all in this one
process, and the table gives each case's median with the ratio of every orv
case to its builtin baseline:

  no arguments:   Orv.num_shards()              vs int.bit_length(), list.__len__()
  keywords:       RevocationRegistry.revoke_below(issuer=, generation=)
                                                vs int.to_bytes(length=, byteorder=)
  one positional: stream_id_from_label(str)     vs hash(str) on a fresh str
  getter:         Identity.node_id              vs slice.start

Times are CPU time of the calling thread, so that a busy machine's
preemptions do not land on one case.

Run with the built extension on the path:
  PYTHONPATH=build/python /usr/bin/python3 bench/python_call_bench.py [--quick]
"""

import argparse
import gc
import os
import random
import statistics
import sys
import time
import timeit

import orv

# (name, statement, baseline name or None for a baseline)
CASES = [
    ("empty loop", "pass", None),
    ("int.bit_length()", "n.bit_length()", None),
    ("list.__len__()", "lst.__len__()", None),
    ("Orv.num_shards()", "bus.num_shards()", "int.bit_length()"),
    ("int.to_bytes(length=, byteorder=)", "n.to_bytes(length=8, byteorder='big')", None),
    ("RevocationRegistry.revoke_below(issuer=, generation=)", "reg.revoke_below(issuer=iss, generation=0)",
     "int.to_bytes(length=, byteorder=)"),
    ("hash(str)", "hash(label)", None),
    ("stream_id_from_label(str)", "stream_id_from_label(label)", "hash(str)"),
    ("slice.start (getter)", "sl.start", None),
    ("Identity.node_id (getter)", "ident.node_id", "slice.start (getter)"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer calls, for a smoke run")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--only", default=None, help="run only the case with this statement (for profiling)")
    parser.add_argument("--calls", type=int, default=None, help="calls per sample")
    args = parser.parse_args()
    calls = args.calls or (100_000 if args.quick else 1_000_000)
    rounds = args.rounds or (3 if args.quick else 7)

    bus = orv.Orv(num_shards=4)
    ns = {
        "bus": bus,
        "n": 5,
        "lst": [1, 2, 3],
        "reg": orv.RevocationRegistry(),
        "iss": bytes(range(32)),
        # hash() of a str is cached in the object; a str built once is the
        # cheapest call of the shape, which is the fair baseline.
        "label": "orders",
        "stream_id_from_label": orv.stream_id_from_label,
        "sl": slice(1, 2),
        "ident": orv.Identity.generate(),
    }

    if args.only is not None:
        timeit.Timer(args.only, globals=ns).timeit(calls * rounds)
        bus.shutdown()
        return

    samples = {name: [] for name, _, _ in CASES}
    # CPU time of this thread: on a busy machine, time the thread spends
    # preempted would otherwise land on whichever case ran meanwhile.
    timers = {name: timeit.Timer(stmt, timer=time.thread_time, globals=ns) for name, stmt, _ in CASES}
    for t in timers.values():
        t.timeit(calls // 10)  # warm up
    gc.disable()
    order = [name for name, _, _ in CASES]
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            samples[name].append(timers[name].timeit(calls) / calls * 1e9)
    gc.enable()
    bus.shutdown()

    med = {name: statistics.median(v) for name, v in samples.items()}
    loop = med["empty loop"]
    net = {name: med[name] - loop for name in med}
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cpus (affinity {len(os.sched_getaffinity(0))}), "
          f"{calls} calls per sample, median of {rounds} interleaved rounds; "
          f"empty loop {loop:.1f} ns subtracted")
    width = max(len(name) for name, _, _ in CASES)
    print(f"{'case':<{width}}  {'ns/call':>8}  {'ratio':>6}")
    for name, _, base in CASES:
        if base is None and name == "empty loop":
            continue
        ratio = f"{net[name] / net[base]:6.2f}" if base else ""
        print(f"{name:<{width}}  {net[name]:8.1f}  {ratio:>6}")
    print(f"{'Orv.num_shards() / list.__len__()':<{width}}  {'':8}  {net['Orv.num_shards()'] / net['list.__len__()']:6.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Runs Google Benchmark programs case by case and prints a table per program.

Each orv case runs beside its baseline (bench/baselines.txt): the pairs are
shuffled, each pair's two runs come in random order, and the whole set is
repeated, so load on a shared machine falls on both sides alike. Every run is
its own process (--benchmark_filter on the exact name, JSON output). The
table shows medians over the repetitions and the ratio of orv's speed to the
baseline's (1.0: as fast, higher is better), with the spread of the
per-repetition ratios.

  scripts/bench_driver.py [--reps 3] [--filter REGEX] [--programs a,b]
                          [--bin-dir DIR] [--baselines FILE] [--seed N]
                          [--json OUT]

Run under `taskset -c 0,1` for figures on two cores.
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_rules(path):
    """program -> [(compiled case regex, baseline template)] in file order."""
    rules = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) != 3:
                sys.exit(f"{path}:{lineno}: expected: program case-regex baseline")
            program, case, baseline = fields
            rules.setdefault(program, []).append((re.compile(case), baseline))
    return rules


def list_cases(binary):
    out = subprocess.run([binary, "--benchmark_list_tests"], check=True, capture_output=True, text=True)
    return [line.strip() for line in out.stdout.splitlines() if line.strip()]


def pair_cases(names, rules):
    """[(case, baseline or None)]: every name once, as a case or a baseline."""
    present = set(names)
    baseline_of = {}
    for name in names:
        for regex, template in rules:
            m = regex.match(name)
            if not m:
                continue
            baseline = m.expand(template)
            if baseline in present and baseline != name:
                baseline_of[name] = baseline
                break
    used_as_baseline = set(baseline_of.values())
    units = []
    for name in names:
        if name in baseline_of:
            units.append((name, baseline_of[name]))
        elif name not in used_as_baseline:
            units.append((name, None))
    return units


def run_one(binary, name):
    """The JSON record of one benchmark run in its own process."""
    pattern = "^" + re.escape(name) + "$"
    proc = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error_occurred": True, "error_message": f"exit {proc.returncode}: {proc.stderr.strip()[-200:]}"}
    try:
        doc = json.loads(proc.stdout)
    except json.JSONDecodeError as e:
        return {"error_occurred": True, "error_message": f"unreadable output: {e}"}
    runs = [b for b in doc.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        return {"error_occurred": True, "error_message": "no result"}
    return runs[0]


TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
STANDARD_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
                 "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
                 "items_per_second", "bytes_per_second", "label", "error_occurred", "error_message",
                 "aggregate_name", "aggregate_unit"}


def speed_metrics(record):
    """Speeds of a run (higher is better): items/s, bytes/s and runs/s."""
    if record.get("error_occurred"):
        return {}
    out = {}
    for key in ("items_per_second", "bytes_per_second"):
        if key in record:
            out[key] = float(record[key])
    t = float(record.get("real_time", 0.0)) * TIME_UNITS.get(record.get("time_unit", "ns"), 1e-9)
    if t > 0:
        out["per_second"] = 1.0 / t
    return out


def common_metric(a, b):
    for key in ("items_per_second", "bytes_per_second", "per_second"):
        if key in a and key in b:
            return key
    return None


def fmt_speed(value, key):
    if value is None:
        return "-"
    if key == "per_second":
        return fmt_time(1.0 / value)
    unit = {"items_per_second": "/s", "bytes_per_second": "B/s"}[key]
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.3g}{suffix}{unit}"
    return f"{value:.3g}{unit}"


def fmt_time(seconds):
    for scale, suffix in ((1.0, "s"), (1e-3, "ms"), (1e-6, "us")):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {suffix}"
    return f"{seconds / 1e-9:.3g} ns"


def counters_of(record):
    """User counters of a run (latency percentiles, sizes, ...)."""
    return {k: v for k, v in record.items() if k not in STANDARD_KEYS and isinstance(v, (int, float))}


def median_counters(records):
    keys = sorted({k for r in records for k in counters_of(r)})
    out = {}
    for k in keys:
        vals = [counters_of(r)[k] for r in records if k in counters_of(r)]
        if vals:
            out[k] = statistics.median(vals)
    return out


def fmt_counters(counters):
    return " ".join(f"{k}={v:.4g}" for k, v in counters.items())


def short(name):
    # The run settings every case of a program shares say nothing in a table.
    return re.sub(r"/(min_time:[0-9.]+|iterations:\d+|real_time)", "", name)


def table(rows, headers):
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    lines = ["  ".join(str(h).ljust(w) for h, w in zip(headers, widths)).rstrip()]
    for r in rows:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(lines)


def report(program, units, results):
    rows = []
    for unit, reps in zip(units, results):
        case, baseline = unit
        errors = [r.get("error_message", "?") for rep in reps for r in rep.values() if r.get("error_occurred")]
        # Repetitions where both sides ran, so per-repetition ratios pair up.
        good = [rep for rep in reps if not any(r.get("error_occurred") for r in rep.values())]
        good_mine = [rep[case] for rep in good]
        good_theirs = [rep[baseline] for rep in good] if baseline else []
        extra = fmt_counters(median_counters(good_mine))
        theirs = fmt_counters(median_counters(good_theirs))
        if theirs:
            extra += " | baseline: " + theirs
        if errors:
            extra = ("error: " + errors[0] + " " + extra).strip()
        if not good_mine:
            rows.append((short(case), "-", short(baseline) if baseline else "", "-", "", "", extra))
            continue
        mine_speeds = [speed_metrics(r) for r in good_mine]
        if baseline and good_theirs:
            their_speeds = [speed_metrics(r) for r in good_theirs]
            key = common_metric(mine_speeds[0], their_speeds[0])
        else:
            their_speeds, key = [], None
        if key is None:
            key = next(k for k in ("items_per_second", "bytes_per_second", "per_second") if k in mine_speeds[0])
        m = statistics.median(s[key] for s in mine_speeds)
        if their_speeds:
            b = statistics.median(s[key] for s in their_speeds)
            per_rep = sorted(x[key] / y[key] for x, y in zip(mine_speeds, their_speeds) if y[key] > 0)
            ratio = f"{m / b:.2f}" if b > 0 else "-"
            spread = f"{per_rep[0]:.2f}-{per_rep[-1]:.2f}" if per_rep else ""
            rows.append((short(case), fmt_speed(m, key), short(baseline), fmt_speed(b, key), ratio, spread, extra))
        else:
            rows.append((short(case), fmt_speed(m, key), "", "", "", "", extra))
    print(f"== {program}")
    print(table(rows, ("case", "median", "baseline", "median", "ratio", "reps", "counters")))
    print(flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--filter", default="", help="regex over case names; a pair runs when either side matches")
    ap.add_argument("--programs", default="", help="comma-separated program names (default: all)")
    ap.add_argument("--bin-dir", default=os.path.join(os.environ.get("ORV_BUILD_DIR", os.path.join(ROOT, "build")), "bench"))
    ap.add_argument("--baselines", default=os.path.join(ROOT, "bench", "baselines.txt"))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--json", default="", help="write every run's record here")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    rules = read_rules(args.baselines)
    wanted = [p for p in args.programs.split(",") if p]
    programs = sorted(p for p in os.listdir(args.bin_dir)
                      if p.endswith("_bench") and os.access(os.path.join(args.bin_dir, p), os.X_OK))
    if wanted:
        missing = [p for p in wanted if p not in programs]
        if missing:
            sys.exit("no such bench program: " + ", ".join(missing))
        programs = [p for p in programs if p in wanted]
    name_filter = re.compile(args.filter) if args.filter else None

    everything = {}
    for program in programs:
        binary = os.path.join(args.bin_dir, program)
        units = pair_cases(list_cases(binary), rules.get(program, []))
        if name_filter:
            units = [u for u in units if any(n and name_filter.search(n) for n in u)]
        if not units:
            continue
        # results[i]: one {name: record} per repetition of units[i].
        results = [[] for _ in units]
        for _ in range(args.reps):
            order = list(range(len(units)))
            rng.shuffle(order)
            for i in order:
                names = [n for n in units[i] if n]
                rng.shuffle(names)
                results[i].append({n: run_one(binary, n) for n in names})
        report(program, units, results)
        everything[program] = [{"case": u[0], "baseline": u[1], "runs": r} for u, r in zip(units, results)]
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(everything, f, indent=1)


if __name__ == "__main__":
    main()

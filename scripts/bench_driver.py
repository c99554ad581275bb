#!/usr/bin/python3
"""Runs Google Benchmark programs case by case and prints a table per program.

Each orv case runs beside its baselines (bench/baselines.txt): the units are
shuffled, each unit's runs come in random order, and the whole set is
repeated, so load on a shared machine falls on every side alike. Every run is
its own process (--benchmark_filter on the exact name, JSON output). The
table shows medians over the repetitions and the ratio of orv's speed to each
baseline's (1.0: as fast, higher is better), with the spread of the
per-repetition ratios. After the programs' tables comes the summary of the
paths bench/table.txt names (path | baseline | ratio), for the rows that ran;
--table runs just those. The machine's load is printed before and after.

  scripts/bench_driver.py [--reps 3] [--filter REGEX] [--programs a,b]
                          [--table] [--bin-dir DIR] [--baselines FILE]
                          [--table-file FILE] [--seed N] [--json OUT]

Run under `taskset -c 0-3` for figures on four cores.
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


class Rule:
    """One line of bench/baselines.txt."""

    def __init__(self, case, baselines, metric):
        self.case = case            # compiled regex over a case's full name
        self.baselines = baselines  # templates, the first the main pairing
        self.metric = metric        # a counter that is the speed, or None


def read_rules(path):
    """program -> [Rule] in file order.

    A line: program, case regex, baseline template(s) separated by commas,
    and optionally metric=COUNTER (a counter both sides report, higher is
    better, compared instead of items/bytes per second).
    """
    rules = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) not in (3, 4):
                sys.exit(f"{path}:{lineno}: expected: program case-regex baseline[,baseline...] [metric=COUNTER]")
            metric = None
            if len(fields) == 4:
                if not fields[3].startswith("metric="):
                    sys.exit(f"{path}:{lineno}: the fourth field is metric=COUNTER")
                metric = fields[3][len("metric="):]
            program, case, baselines = fields[:3]
            rules.setdefault(program, []).append(Rule(re.compile(case), baselines.split(","), metric))
    return rules


def list_cases(binary):
    out = subprocess.run([binary, "--benchmark_list_tests"], check=True, capture_output=True, text=True)
    return [line.strip() for line in out.stdout.splitlines() if line.strip()]


class Unit:
    """A case with the baselines it runs beside (none: shown alone)."""

    def __init__(self, case, baselines, metric=None):
        self.case = case
        self.baselines = baselines
        self.metric = metric

    def names(self):
        return [self.case] + self.baselines


def pair_cases(names, rules):
    """[Unit]: every name once, as a case or as a baseline.

    A case takes the first rule one of whose baselines exists; of that rule,
    every baseline that exists is run beside it.
    """
    present = set(names)
    unit_of = {}
    for name in names:
        for rule in rules:
            m = rule.case.match(name)
            if not m:
                continue
            found = [b for b in (m.expand(t) for t in rule.baselines) if b in present and b != name]
            if found:
                unit_of[name] = Unit(name, list(dict.fromkeys(found)), rule.metric)
                break
    used_as_baseline = {b for u in unit_of.values() for b in u.baselines}
    units = []
    for name in names:
        if name in unit_of:
            units.append(unit_of[name])
        elif name not in used_as_baseline:
            units.append(Unit(name, []))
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
SPEED_KEYS = ("items_per_second", "bytes_per_second", "per_second")


def speed_metrics(record, metric=None):
    """Speeds of a run (higher is better): the rule's counter, items/s,
    bytes/s and runs/s."""
    if record.get("error_occurred"):
        return {}
    out = {}
    if metric and isinstance(record.get(metric), (int, float)):
        out[metric] = float(record[metric])
    for key in ("items_per_second", "bytes_per_second"):
        if key in record:
            out[key] = float(record[key])
    t = float(record.get("real_time", 0.0)) * TIME_UNITS.get(record.get("time_unit", "ns"), 1e-9)
    if t > 0:
        out["per_second"] = 1.0 / t
    return out


def common_metric(a, b, metric=None):
    for key in ((metric,) if metric else ()) + SPEED_KEYS:
        if key in a and key in b:
            return key
    return None


def fmt_speed(value, key):
    if value is None:
        return "-"
    if key == "per_second":
        return fmt_time(1.0 / value)
    unit = {"items_per_second": "/s", "bytes_per_second": "B/s"}.get(key, "/s")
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
    return re.sub(r"/(min_time:[0-9.]+|iterations:\d+|real_time|manual_time)", "", name)


def table(rows, headers):
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    lines = ["  ".join(str(h).ljust(w) for h, w in zip(headers, widths)).rstrip()]
    for r in rows:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(lines)


class Pairing:
    """What the repetitions of a case and one baseline (or none) gave."""

    def __init__(self, unit, baseline, reps):
        self.case, self.baseline = unit.case, baseline
        names = [unit.case] + ([baseline] if baseline else [])
        self.errors = [rep[n].get("error_message", "?") for rep in reps for n in names if rep[n].get("error_occurred")]
        # Repetitions where both sides ran, so per-repetition ratios pair up.
        good = [rep for rep in reps if not any(rep[n].get("error_occurred") for n in names)]
        self.mine = [rep[unit.case] for rep in good]
        self.theirs = [rep[baseline] for rep in good] if baseline else []
        self.key = self.median = self.base_median = self.ratio = None
        self.spread = None
        if not self.mine:
            return
        mine = [speed_metrics(r, unit.metric) for r in self.mine]
        theirs = [speed_metrics(r, unit.metric) for r in self.theirs]
        self.key = common_metric(mine[0], theirs[0], unit.metric) if theirs else None
        if self.key is None:
            self.key = next((k for k in ((unit.metric,) if unit.metric else ()) + SPEED_KEYS if k in mine[0]), None)
        if self.key is None:
            return
        self.median = statistics.median(s[self.key] for s in mine if self.key in s)
        if theirs and all(self.key in s for s in mine + theirs):
            self.base_median = statistics.median(s[self.key] for s in theirs)
            per_rep = sorted(x[self.key] / y[self.key] for x, y in zip(mine, theirs) if y[self.key] > 0)
            if self.base_median > 0:
                self.ratio = self.median / self.base_median
            if per_rep:
                self.spread = (per_rep[0], per_rep[-1])

    def ratio_text(self):
        return f"{self.ratio:.2f}" if self.ratio is not None else "-"

    def spread_text(self):
        return f"{self.spread[0]:.2f}-{self.spread[1]:.2f}" if self.spread else ""


def pairings_of(unit, reps):
    return [Pairing(unit, b, reps) for b in unit.baselines] or [Pairing(unit, None, reps)]


def report(program, units, results):
    rows = []
    for unit, reps in zip(units, results):
        for i, p in enumerate(pairings_of(unit, reps)):
            extra = fmt_counters(median_counters(p.mine)) if i == 0 else ""
            theirs = fmt_counters(median_counters(p.theirs))
            if theirs:
                extra = (extra + " | baseline: " + theirs).strip()
            if p.errors:
                extra = ("error: " + p.errors[0] + " " + extra).strip()
            case = short(p.case) if i == 0 else "  \""
            if p.median is None:
                rows.append((case, "-", short(p.baseline) if p.baseline else "", "-", "", "", extra))
            elif p.baseline and p.base_median is not None:
                rows.append((case, fmt_speed(p.median, p.key) if i == 0 else "", short(p.baseline),
                             fmt_speed(p.base_median, p.key), p.ratio_text(), p.spread_text(), extra))
            else:
                rows.append((case, fmt_speed(p.median, p.key), short(p.baseline) if p.baseline else "", "-", "",
                             "", extra))
    print(f"== {program}")
    print(table(rows, ("case", "median", "baseline", "median", "ratio", "reps", "counters")))
    print(flush=True)


class TableRow:
    def __init__(self, label, program, case, baselines, show):
        self.label, self.program = label, program
        self.case = re.compile(case)
        self.baselines = [re.compile(b) for b in baselines]  # each one ratio; none: the case's first
        self.show = show  # counters of orv's side to print beside the ratio


def read_table(path):
    """[(title, [TableRow])] from bench/table.txt."""
    sections = []
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.strip()
            if not line or (line.startswith("#") and not line.startswith("## ")):
                continue
            if line.startswith("## "):
                sections.append((line[3:].strip(), []))
                continue
            fields = [x.strip() for x in line.split("|")]
            if len(fields) != 5 or not sections:
                sys.exit(f"{path}:{lineno}: expected, below a '## title': path | program | case regex | "
                         "baseline regexes (';') | counters (',')")
            label, program, case, baselines, show = fields
            sections[-1][1].append(TableRow(label, program, case, [b for b in baselines.split(";") if b.strip()],
                                            [c for c in show.split(",") if c.strip()]))
    return sections


def table_wants(sections, program, name):
    return any(r.program == program and r.case.search(name) for _, rows in sections for r in rows)


def summary(sections, everything):
    """The paths of bench/table.txt with their baselines and ratios, for the
    rows that ran."""
    for title, rows in sections:
        lines = []
        for row in rows:
            found = [(u, reps) for u, reps in everything.get(row.program, []) if row.case.search(u.case)]
            if not found:
                continue
            unit, reps = found[0]
            chosen = []
            for b in row.baselines:
                chosen += [x for x in unit.baselines if b.search(x) and x not in chosen][:1]
            if not row.baselines:
                chosen = unit.baselines[:1]
            pairs = [Pairing(unit, b, reps) for b in chosen] or [Pairing(unit, None, reps)]
            mine = pairs[0]
            orv = fmt_speed(mine.median, mine.key) if mine.median is not None else "-"
            base = "; ".join(short(p.baseline) for p in pairs if p.baseline) or "-"
            base_speed = "; ".join(fmt_speed(p.base_median, p.key) for p in pairs if p.baseline) or "-"
            ratio = "; ".join(p.ratio_text() + (f" ({p.spread_text()})" if p.spread else "") for p in pairs
                              if p.baseline) or "-"
            med = median_counters(mine.mine)
            notes = " ".join(f"{c}={med[c]:.4g}" for c in row.show if c in med)
            if mine.errors:
                notes = ("error: " + mine.errors[0] + " " + notes).strip()
            lines.append(f"| {row.label} | {base} | {orv} | {base_speed} | {ratio} | {notes} |")
        if lines:
            print(f"## {title}")
            print("| path | baseline | orv | baseline | ratio (reps) | counters |")
            print("|---|---|---|---|---|---|")
            print("\n".join(lines))
            print(flush=True)


def machine_state():
    try:
        load = " ".join(open("/proc/loadavg", encoding="utf-8").read().split()[:3])
    except OSError:
        load = "?"
    cpus = sorted(os.sched_getaffinity(0))
    return f"load average {load}; {len(cpus)} of {os.cpu_count()} cores allowed ({','.join(map(str, cpus))})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--filter", default="", help="regex over case names; a unit runs when any of its names matches")
    ap.add_argument("--programs", default="", help="comma-separated program names (default: all)")
    ap.add_argument("--table", action="store_true", help="run only the cases bench/table.txt names")
    ap.add_argument("--bin-dir", default=os.path.join(os.environ.get("ORV_BUILD_DIR", os.path.join(ROOT, "build")), "bench"))
    ap.add_argument("--baselines", default=os.path.join(ROOT, "bench", "baselines.txt"))
    ap.add_argument("--table-file", default=os.path.join(ROOT, "bench", "table.txt"))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--json", default="", help="write every run's record here")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    rules = read_rules(args.baselines)
    sections = read_table(args.table_file) if os.path.exists(args.table_file) else []
    wanted = [p for p in args.programs.split(",") if p]
    programs = sorted(p for p in os.listdir(args.bin_dir)
                      if p.endswith("_bench") and os.access(os.path.join(args.bin_dir, p), os.X_OK))
    if wanted:
        missing = [p for p in wanted if p not in programs]
        if missing:
            sys.exit("no such bench program: " + ", ".join(missing))
        programs = [p for p in programs if p in wanted]
    if args.table:
        named = {r.program for _, rows in sections for r in rows}
        programs = [p for p in programs if p in named]
    name_filter = re.compile(args.filter) if args.filter else None

    print(f"# before: {machine_state()}", flush=True)
    everything = {}
    records = {}
    for program in programs:
        binary = os.path.join(args.bin_dir, program)
        units = pair_cases(list_cases(binary), rules.get(program, []))
        if name_filter:
            units = [u for u in units if any(name_filter.search(n) for n in u.names())]
        if args.table:
            units = [u for u in units if table_wants(sections, program, u.case)]
        if not units:
            continue
        # results[i]: one {name: record} per repetition of units[i].
        results = [[] for _ in units]
        for _ in range(args.reps):
            order = list(range(len(units)))
            rng.shuffle(order)
            for i in order:
                names = units[i].names()
                rng.shuffle(names)
                results[i].append({n: run_one(binary, n) for n in names})
        report(program, units, results)
        everything[program] = list(zip(units, results))
        records[program] = [{"case": u.case, "baselines": u.baselines, "runs": r} for u, r in zip(units, results)]
    summary(sections, everything)
    print(f"# after: {machine_state()}", flush=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(records, f, indent=1)


if __name__ == "__main__":
    main()

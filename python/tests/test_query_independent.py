"""The query engine against a plain-Python computation of the same queries.

20,000 random rows (JSON objects with numbers, strings, booleans, nesting and
missing fields, plus some payloads that are not JSON objects) go into an
InMemoryChainReader; every operator and group-by shape is run through the
engine and recomputed here from the same rows. Set ORV_QUERY_SEED to replay a
failing seed (it is printed on failure).
"""

import decimal
import functools
import json
import math
import os
import random
import re
import struct

import pytest

from orv import InMemoryChainReader, MeshQuery, MeshQueryRunner, Predicate

SEED = int(os.environ.get("ORV_QUERY_SEED", random.randrange(2**32)))
ORIGINS = [1, 256, 2**63 + 7]
ROWS = 20_000
TOP = 2**64 - 1

# --- the rows --------------------------------------------------------------


def random_number(rng):
    pick = rng.random()
    if pick < 0.4:
        return rng.randint(-50, 50)
    if pick < 0.7:
        return round(rng.uniform(-100, 100), rng.randint(0, 3))
    return rng.choice([1, 1.0, -0.0, 0.0, 2.5, 1e21, 1e-7, 12345678.5, 2**64, -(2**63), 2**64 - 1, 0.1])


def random_payload(rng):
    pick = rng.random()
    if pick < 0.05:
        return b"not json"
    if pick < 0.08:
        return b"[1, 2]"
    if pick < 0.10:
        return b"42"
    obj = {}
    if rng.random() < 0.85:
        obj["x"] = random_number(rng) if rng.random() < 0.8 else rng.choice(["5", "1", True, False, None, [1]])
    if rng.random() < 0.7:
        obj["s"] = rng.choice(["a", "b", "ab", "abc", "1", "z\u00e9", 'q"uote'])
    if rng.random() < 0.5:
        obj["b"] = rng.choice([True, False])
    if rng.random() < 0.6:
        obj["n"] = {"v": random_number(rng), "w": rng.choice(["x", "y"])}
    if rng.random() < 0.6:
        obj["k"] = rng.choice(["p", "q", "r", 1, 1.0])
    text = json.dumps(obj)
    if rng.random() < 0.05:
        text = "  " + text + "\n"
    return text.encode()


@pytest.fixture(scope="module")
def world():
    rng = random.Random(SEED)
    chains = {o: {} for o in ORIGINS}
    reader = InMemoryChainReader()
    per_origin = ROWS // len(ORIGINS)
    for o in ORIGINS:
        for seq in rng.sample(range(60_000), per_origin):
            payload = random_payload(rng)
            chains[o][seq] = payload
            reader.append(o, seq, payload)
    return chains, MeshQueryRunner(reader), rng


def rows_of(chains, origin, start=0, end=TOP):
    return [(origin, s, chains[origin][s]) for s in sorted(chains[origin]) if start <= s < end]


def tuples(rows):
    return [(r.origin, r.seq, r.payload) for r in rows]


def check(actual, expected, what):
    assert actual == expected, f"seed {SEED}: {what}"


# --- the row view and field accessors, computed independently ----------------


def number_text(v):
    if isinstance(v, int) and -(2**63) <= v < 2**64:
        return str(v)
    v = float(v)
    if v == 0:
        return "-0.0" if math.copysign(1, v) < 0 else "0.0"
    sign, digits, exp = decimal.Decimal(repr(abs(v))).normalize().as_tuple()
    digits = "".join(map(str, digits))
    point = len(digits) + exp  # digits before the decimal point
    out = "-" if v < 0 else ""
    if 0 < point <= 16 and exp >= 0:
        return out + digits + "0" * exp + ".0"
    if 0 < point <= 16:
        return out + digits[:point] + "." + digits[point:]
    if -5 < point <= 0:
        return out + "0." + "0" * (-point) + digits
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return out + mantissa + "e" + str(point - 1)


@functools.lru_cache(maxsize=None)
def parse(payload):
    try:
        return json.loads(payload.decode())
    except (ValueError, UnicodeDecodeError):
        return None


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def view(origin, seq, payload):
    tags = [("origin", f"{origin:016x}"), ("seq", str(seq))]

    def flatten(v, prefix):
        if isinstance(v, dict):
            for k in sorted(v, key=lambda k: k.encode()):
                flatten(v[k], k if not prefix else prefix + "." + k)
        elif not prefix or v is None or isinstance(v, list):
            return
        elif isinstance(v, bool):
            tags.append((prefix, "true" if v else "false"))
        elif isinstance(v, str):
            tags.append((prefix, v))
        else:
            tags.append((prefix, number_text(v)))

    v = parse(payload)
    if isinstance(v, dict):
        flatten(v, "")
    return tags


def walk(payload, path):
    v = parse(payload)
    for seg in path.split("."):
        if not isinstance(v, dict) or seg not in v:
            return False, None
        v = v[seg]
    return True, v


def canonical(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if v is None:
        return "null"
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if is_number(v):
        return number_text(v)
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v[k])
                          for k in sorted(v, key=lambda k: k.encode())) + "}"


def project(row, path):
    origin, seq, payload = row
    if path == "seq":
        return str(seq)
    if path == "origin":
        return f"{origin:016x}"
    found, v = walk(payload, path)
    return canonical(v) if found else None


def numeric(row, path):
    origin, seq, payload = row
    if path == "origin":
        return float(origin)
    if path == "seq":
        return float(seq)
    found, v = walk(payload, path)
    if not found:
        return None
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    return float(v) if is_number(v) else None


def key_bytes(row, key):
    origin, seq, _ = row
    if key == "origin":
        return origin.to_bytes(8, "little")
    if key == "seq":
        return seq.to_bytes(8, "little")
    if key == "origin,seq":
        return origin.to_bytes(8, "little") + seq.to_bytes(8, "little")
    p = project(row, key)
    return None if p is None else p.encode()


# --- predicates: each built twice, as a Predicate and as a Python test -------

NUMBER_RE = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")


def read_number(text):
    t = text.lstrip("+-")
    if t.lower() in ("inf", "infinity", "nan") or NUMBER_RE.match(text):
        return float(text)
    return None


def leaf(rng):
    field = rng.choice(["x", "s", "b", "n.v", "n.w", "k", "seq", "origin", "missing", "n"])
    kind = rng.choice(["exists", "equals", "at_least", "at_most", "in_range", "prefix", "matches"])
    if kind == "exists":
        return Predicate.exists(field), lambda tags: any(k == field for k, _ in tags)
    if kind == "equals":
        value = rng.choice(["a", "1", "true", "p", "1.0", "x", "5", str(rng.randint(0, 60000))])
        return Predicate.equals(field, value), lambda tags: any(k == field and v == value for k, v in tags)
    if kind in ("prefix", "matches"):
        text = rng.choice(["", "a", "b", "1", "0"])
        if kind == "prefix":
            return (Predicate.string_prefix(field, text),
                    lambda tags: any(k == field and v.startswith(text) for k, v in tags))
        return (Predicate.string_matches(field, text),
                lambda tags: any(k == field and text in v for k, v in tags))
    lo = rng.uniform(-60, 60)
    hi = lo + rng.uniform(0, 80)

    def num(tags, test):
        for k, v in tags:
            if k == field:
                x = read_number(v)
                if x is not None and test(x):
                    return True
        return False

    if field == "seq":
        lo, hi = lo * 1000, hi * 1000
    if kind == "at_least":
        return Predicate.numeric_at_least(field, lo), lambda tags: num(tags, lambda x: x >= lo)
    if kind == "at_most":
        return Predicate.numeric_at_most(field, hi), lambda tags: num(tags, lambda x: x <= hi)
    return Predicate.numeric_in_range(field, lo, hi), lambda tags: num(tags, lambda x: lo <= x <= hi)


def predicate(rng, depth=0):
    if depth >= 3 or rng.random() < 0.4:
        return leaf(rng)
    kind = rng.choice(["and", "or", "not"])
    if kind == "not":
        p, f = predicate(rng, depth + 1)
        return Predicate.not_(p), lambda tags: not f(tags)
    children = [predicate(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    ps = [p for p, _ in children]
    fs = [f for _, f in children]
    if kind == "and":
        return Predicate.and_(ps), lambda tags: all(f(tags) for f in fs)
    return Predicate.or_(ps), lambda tags: any(f(tags) for f in fs)


# --- aggregates ----------------------------------------------------------------

GROUP_SHAPES = [None, [], ["origin"], ["seq"], ["origin", "seq"]]


def group_key(row, shape):
    origin, seq, _ = row
    if not shape:
        return b"", None
    if shape == ["origin"]:
        return origin.to_bytes(8, "little"), ("origin", origin, None)
    if shape == ["seq"]:
        return seq.to_bytes(8, "little"), ("seq", None, seq)
    return origin.to_bytes(8, "little") + seq.to_bytes(8, "little"), ("origin_seq", origin, seq)


def total_order(v):
    return (v, math.copysign(1.0, v))


def expected_aggregate(rows, kind, field, shape, p=None):
    groups = {}
    for row in rows:
        if kind == "count":
            value = 1
        elif kind == "distinct_count":
            value = project(row, field)
        else:
            value = numeric(row, field)
        if value is None:
            continue
        kb, gk = group_key(row, shape)
        groups.setdefault(kb, (gk, []))[1].append(value)
    if not shape and b"" not in groups:
        groups[b""] = (None, [])
    if kind == "count" and not shape:
        groups[b""] = (None, [1] * len(rows))
    out = []
    for kb in sorted(groups):
        gk, values = groups[kb]
        if kind == "count":
            value = float(len(values))
        elif kind == "distinct_count":
            value = float(len(set(values)))
        elif kind == "sum":
            value = 0.0
            for v in values:
                value += v
        elif not values:
            value = None
        elif kind == "avg":
            total = 0.0
            for v in values:
                total += v
            value = total / len(values)
        elif kind == "min":
            value = min(values)
        elif kind == "max":
            value = max(values)
        else:
            ordered = sorted(values, key=total_order)
            value = ordered[math.floor((len(ordered) - 1) * p)]
        out.append((gk, kind, value))
    return out


def decoded_aggregates(rows):
    out = []
    for r in rows:
        a = r.decode_aggregate()
        assert a is not None
        g = a.group
        gk = None if g is None else (g.kind, g.origin, g.seq)
        out.append((gk, a.kind, a.value))
    return out


def same_values(actual, expected):
    """Equal, with signed zeros told apart."""
    if len(actual) != len(expected):
        return False
    for (ga, ka, va), (ge, ke, ve) in zip(actual, expected):
        if ga != ge or ka != ke:
            return False
        if va is None or ve is None:
            if va is not ve:
                return False
        elif va != ve or math.copysign(1, va) != math.copysign(1, ve):
            return False
    return True


# --- the tests ---------------------------------------------------------------


def test_sources(world):
    chains, runner, rng = world
    for o in ORIGINS:
        check(tuples(runner.execute(MeshQuery.between(o, 0, TOP))), rows_of(chains, o), "between all")
        for _ in range(10):
            a, b = sorted(rng.sample(range(60_001), 2))
            check(tuples(runner.execute(MeshQuery.between(o, a, b))), rows_of(chains, o, a, b), "between")
        tip = max(chains[o])
        check(tuples(runner.execute(MeshQuery.latest(o))), [(o, tip, chains[o][tip])], "latest")
        seq = rng.choice(list(chains[o]))
        check(tuples(runner.execute(MeshQuery.at(o, seq))), [(o, seq, chains[o][seq])], "at")
    check(runner.execute(MeshQuery.latest(5)), [], "latest of an unknown origin")


def test_filters_with_nested_predicates(world):
    chains, runner, rng = world
    for _ in range(60):
        o = rng.choice(ORIGINS)
        p, f = predicate(rng)
        got = tuples(runner.execute(MeshQuery.filter(MeshQuery.between(o, 0, TOP), p)))
        want = [r for r in rows_of(chains, o) if f(view(*r))]
        check(got, want, f"filter {p!r}")


def test_windows(world):
    chains, runner, rng = world
    for size in [1, 7, 100, 1000, 2**40]:
        o = rng.choice(ORIGINS)
        rows = rows_of(chains, o)
        buckets = {}
        for r in rows:
            buckets.setdefault(r[1] // size, []).append(r)
        want = [(b * size, min(b * size + size, TOP), sorted(buckets[b], key=lambda r: (r[1], r[0])))
                for b in sorted(buckets)]
        got = []
        for r in runner.execute(MeshQuery.window(MeshQuery.between(o, 0, TOP), size)):
            w = r.decode_window()
            assert (r.origin, r.seq) == (0, w.start)
            got.append((w.start, w.end, tuples(w.rows)))
        check(got, want, f"window {size}")


def joined(rows):
    out = []
    for r in rows:
        j = r.decode_joined()
        assert (r.origin, r.seq) == (0, 0)
        out.append((None if j.left is None else (j.left.origin, j.left.seq, j.left.payload),
                    None if j.right is None else (j.right.origin, j.right.seq, j.right.payload)))
    return out


def expected_hash(left, right, key, kind):
    out = []
    keep_left = kind in ("left_outer", "full_outer")
    keep_right = kind in ("right_outer", "full_outer")
    matched_right = set()
    for l in left:
        kl = key_bytes(l, key)
        hit = False
        for i, r in enumerate(right):
            if kl is not None and key_bytes(r, key) == kl:
                out.append((l, r))
                matched_right.add(i)
                hit = True
        if not hit and keep_left:
            out.append((l, None))
    if keep_right:
        out += [(None, r) for i, r in enumerate(right) if i not in matched_right]
    return out


def expected_sort_merge(left, right, key, kind):
    keep_left = kind in ("left_outer", "full_outer")
    keep_right = kind in ("right_outer", "full_outer")
    lk = sorted([(key_bytes(r, key), r) for r in left if key_bytes(r, key) is not None], key=lambda p: p[0])
    rk = sorted([(key_bytes(r, key), r) for r in right if key_bytes(r, key) is not None], key=lambda p: p[0])
    out, i, j = [], 0, 0
    while i < len(lk) and j < len(rk):
        if lk[i][0] < rk[j][0]:
            if keep_left:
                out.append((lk[i][1], None))
            i += 1
        elif lk[i][0] > rk[j][0]:
            if keep_right:
                out.append((None, rk[j][1]))
            j += 1
        else:
            ie, je = i, j
            while ie < len(lk) and lk[ie][0] == lk[i][0]:
                ie += 1
            while je < len(rk) and rk[je][0] == rk[j][0]:
                je += 1
            out += [(a[1], b[1]) for a in lk[i:ie] for b in rk[j:je]]
            i, j = ie, je
    if keep_left:
        out += [(p[1], None) for p in lk[i:]] + [(r, None) for r in left if key_bytes(r, key) is None]
    if keep_right:
        out += [(None, p[1]) for p in rk[j:]] + [(None, r) for r in right if key_bytes(r, key) is None]
    return out


def multiset(pairs):
    return sorted(pairs, key=repr)


@pytest.mark.parametrize("key", ["origin", "seq", "origin,seq", "k", "n.w", "s"])
def test_joins(world, key):
    chains, runner, rng = world
    for _ in range(3):
        lo_origin, ro_origin = rng.choice(ORIGINS), rng.choice(ORIGINS)
        if key == "origin":
            ro_origin = lo_origin if rng.random() < 0.7 else ro_origin
        a = rng.randrange(0, 59_000)
        b = rng.randrange(0, 59_000)
        left_q = MeshQuery.between(lo_origin, a, a + 1500)
        right_q = MeshQuery.between(ro_origin, b, b + 1500)
        left, right = rows_of(chains, lo_origin, a, a + 1500), rows_of(chains, ro_origin, b, b + 1500)
        if key == "seq":
            right_q, right = MeshQuery.between(ro_origin, a, a + 1500), rows_of(chains, ro_origin, a, a + 1500)
        for kind in ["inner", "left_outer", "right_outer", "full_outer"]:
            got = joined(runner.execute(MeshQuery.join(left_q, right_q, kind, key)))
            want = expected_hash(left, right, key, kind)
            check(multiset(got), multiset(want), f"hash {kind} on {key}")
            got = joined(runner.execute(MeshQuery.join(left_q, right_q, kind, key, strategy="sort_merge")))
            check(got, expected_sort_merge(left, right, key, kind), f"sort-merge {kind} on {key}")


@pytest.mark.parametrize("shape", GROUP_SHAPES, ids=lambda s: repr(s))
def test_aggregates_with_every_group_by_shape(world, shape):
    chains, runner, rng = world
    o = rng.choice(ORIGINS)
    p, f = predicate(rng)
    sources = [
        (MeshQuery.between(o, 0, TOP), rows_of(chains, o)),
        (MeshQuery.filter(MeshQuery.between(o, 0, TOP), p), [r for r in rows_of(chains, o) if f(view(*r))]),
        (MeshQuery.between(o, 60_000, 60_001), []),
    ]
    for query, rows in sources:
        check(decoded_aggregates(runner.execute(MeshQuery.count(query, group_by=shape))),
              expected_aggregate(rows, "count", None, shape), f"count by {shape}")
        for field in ["x", "n.v", "b", "s", "k"]:
            for kind, factory in [("sum", MeshQuery.sum), ("avg", MeshQuery.avg), ("min", MeshQuery.min),
                                  ("max", MeshQuery.max), ("distinct_count", MeshQuery.distinct_count)]:
                got = decoded_aggregates(runner.execute(factory(query, field, group_by=shape)))
                want = expected_aggregate(rows, kind, field, shape)
                assert same_values(got, want), f"seed {SEED}: {kind}({field}) by {shape}"
            for pv in [0.0, 1.0, rng.random()]:
                got = decoded_aggregates(runner.execute(MeshQuery.percentile(query, field, pv, group_by=shape)))
                want = expected_aggregate(rows, "percentile", field, shape, pv)
                assert same_values(got, want), f"seed {SEED}: percentile({field}, {pv}) by {shape}"


def test_fixed_cases(world):
    """The rules the random rows may miss: signed zeros, text forms, key-byte order."""
    reader = InMemoryChainReader()
    for seq, payload in enumerate([b'{"x":0.0}', b'{"x":-0.0}', b'{"x":1}', b'{"x":1.0}', b'{"x":"1"}']):
        reader.append(9, seq, payload)
    runner = MeshQueryRunner(reader)
    zeros = MeshQuery.between(9, 0, 2)
    low = runner.execute(MeshQuery.percentile(zeros, "x", 0.0))[0].decode_aggregate().value
    assert low == 0.0 and math.copysign(1, low) < 0
    distinct = runner.execute(MeshQuery.distinct_count(MeshQuery.between(9, 2, 5), "x"))[0].decode_aggregate()
    assert (distinct.value, distinct.count) == (3.0, 3)
    # Sort-merge on origin: key bytes put origin 256 before origin 1.
    reader.append(1, 5, b"{}")
    reader.append(256, 5, b"{}")
    lineage = MeshQuery.lineage_emit  # rows of several origins in one input
    from orv import LineageEntry

    both = lineage(0, [LineageEntry(1, 0, tip_seq=5), LineageEntry(256, 1, tip_seq=5)], "back")
    rows = runner.execute(MeshQuery.join(both, both, "inner", "origin", strategy="sort_merge"))
    assert [r.decode_joined().left.origin for r in rows] == [256, 1]
    grouped = runner.execute(MeshQuery.count(both, group_by=["origin"]))
    assert [r.decode_aggregate().group.origin for r in grouped] == [256, 1]

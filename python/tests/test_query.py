"""The ZazuVU classes: refusals and their texts, reprs, decoders, the reader,
options and cache policy, runners, engine errors with kinds, threads."""

import json
import math
import resource
import struct
import threading
import time

import pytest

import orv
from orv import (AggregateResult, AsyncMeshQueryRunner, CachePolicy, ExecuteOptions, GroupKey, InMemoryChainReader,
                 JoinedRow, LineageEntry, MeshQuery, MeshQueryRunner, Predicate, QueryBuilder, ResultRow,
                 WindowBoundary, ZazuVuError)

NO_SOURCE = "{}: builder has no source \u2014 call .at(...), .between(...), or .latest(...) first"
CLASSES = ["MeshQuery", "ResultRow", "ExecuteOptions", "CachePolicy", "InMemoryChainReader", "MeshQueryRunner",
           "AsyncMeshQueryRunner", "AggregateResult", "GroupKey", "JoinedRow", "WindowBoundary", "LineageEntry",
           "Predicate", "QueryBuilder"]


def refused(fn, message):
    with pytest.raises(ZazuVuError) as e:
        fn()
    assert str(e.value) == message
    return e.value


def noted(exc_type, fn, argument):
    with pytest.raises(exc_type) as e:
        fn()
    assert f"while processing '{argument}'" in (e.value.__notes__ or [])
    return e.value


def row_of(origin, seq, payload):
    r = InMemoryChainReader()
    r.append(origin, seq, payload)
    return MeshQueryRunner(r).execute(MeshQuery.at(origin, seq))[0]


def test_the_fourteen_classes_are_registered_in_order():
    names = [n for n in orv._orv.__all__ if n in CLASSES]
    assert names == CLASSES
    assert orv._orv.__all__.index("QueryBuilder") < orv._orv.__all__.index("ZazuVuError")
    for n in CLASSES:
        assert getattr(orv._orv, n).__module__ == "orv._orv"
    for cls in [MeshQuery, QueryBuilder, Predicate, CachePolicy, ResultRow, JoinedRow, WindowBoundary,
                AggregateResult, GroupKey]:
        with pytest.raises(TypeError):
            cls()


def test_factory_refusals():
    src = MeshQuery.at(1, 1)
    refused(lambda: MeshQuery.between(1, 5, 5), "between: start (5) must be < end (5)")
    MeshQuery.between(1, 0, 1)
    refused(lambda: MeshQuery.window(src, 0), "window: size must be >= 1")
    noted(OverflowError, lambda: MeshQuery.window(src, -1), "size")
    refused(lambda: MeshQuery.percentile(src, "x", 2.0), "percentile: p must be in [0.0, 1.0], got 2")
    refused(lambda: MeshQuery.percentile(src, "x", 1.5), "percentile: p must be in [0.0, 1.0], got 1.5")
    refused(lambda: MeshQuery.percentile(src, "x", float("nan")), "percentile: p must be in [0.0, 1.0], got NaN")
    refused(lambda: MeshQuery.percentile(src, "x", 2.0, group_by=["a", "b"]),
            "percentile: p must be in [0.0, 1.0], got 2")
    for p in [0.0, 1.0, 1]:
        MeshQuery.percentile(src, "x", p)
    refused(lambda: MeshQuery.count(src, group_by=["seq", "origin"]),
            "group_by shape [seq, origin] not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']")
    refused(lambda: MeshQuery.count(src, group_by=["severity"]),
            "group_by field 'severity' is not a row-intrinsic key; only 'origin' / 'seq' supported")
    noted(TypeError, lambda: MeshQuery.count(src, group_by="origin"), "group_by")
    refused(lambda: MeshQuery.join(src, src, "LEFT_OUTER", "seq"),
            "join kind 'LEFT_OUTER' not recognised; expected one of: inner, left_outer, right_outer, full_outer")
    refused(lambda: MeshQuery.join(src, src, "inner", "seq", strategy="nested"),
            "join strategy 'nested' not recognised; expected one of: hash_broadcast, sort_merge")
    for watermark in [-1.0, float("nan"), 0.0, -0.0, 5]:
        MeshQuery.join(src, src, "inner", "origin, seq", watermark_secs=watermark)
    noted(TypeError, lambda: MeshQuery.join(src, src, "inner", "seq", watermark_secs=None), "watermark_secs")
    refused(lambda: MeshQuery.lineage_emit(1, [], "Back"),
            "lineage direction 'Back' not recognised; expected 'back' or 'forward'")
    noted(TypeError, lambda: MeshQuery.lineage_emit(1, [1], "back"), "entries")
    noted(TypeError, lambda: MeshQuery.filter(src, "x"), "predicate")


def test_query_reprs():
    src = MeshQuery.at(42, 7)
    assert repr(src) == "MeshQuery.at(origin=0x000000000000002a, seq=7)"
    assert str(MeshQuery.between(42, 1, 2)) == "MeshQuery.between(origin=0x000000000000002a, start=1, end=2)"
    assert repr(MeshQuery.latest(1)) == "MeshQuery.latest(origin=0x0000000000000001)"
    assert repr(MeshQuery.filter(src, Predicate.exists("a"))) == "MeshQuery.filter(...)"
    entries = [LineageEntry(1, 0), LineageEntry(2, 1), LineageEntry(3, 2)]
    assert repr(MeshQuery.lineage_emit(42, entries, "forward")) == \
        "MeshQuery.lineage_emit(origin=0x2a, direction=Forward, entries=<3 entries>)"
    assert repr(MeshQuery.lineage_emit(0, [], "back")) == \
        "MeshQuery.lineage_emit(origin=0x0, direction=Back, entries=<0 entries>)"
    assert repr(MeshQuery.count(src)) == "MeshQuery.count(...)"
    assert repr(MeshQuery.sum(src, "a.b")) == "MeshQuery.sum(field=a.b)"
    assert repr(MeshQuery.avg(src, "x")) == "MeshQuery.avg(field=x)"
    assert repr(MeshQuery.min(src, "x")) == "MeshQuery.min(field=x)"
    assert repr(MeshQuery.max(src, "x")) == "MeshQuery.max(field=x)"
    assert repr(MeshQuery.percentile(src, "lat", 0.5)) == "MeshQuery.percentile(field=lat, p=0.5)"
    assert repr(MeshQuery.distinct_count(src, "x")) == "MeshQuery.distinct_count(field=x)"
    assert repr(MeshQuery.window(src, 10)) == "MeshQuery.window(size=10)"
    assert repr(MeshQuery.join(src, src, "full_outer", "seq")) == "MeshQuery.join(kind=FullOuter)"


def test_builder():
    empty = MeshQuery.builder()
    assert repr(empty) == "QueryBuilder(empty)"
    for name, call in [("count", lambda b: b.count()), ("build", lambda b: b.build()),
                       ("window", lambda b: b.window(0)), ("percentile", lambda b: b.percentile("x", 2.0)),
                       ("join", lambda b: b.join(MeshQuery.at(1, 1), "inner", "seq"))]:
        refused(lambda: call(empty), NO_SOURCE.format(name))
    noted(TypeError, lambda: empty.filter(3), "predicate")
    seeded = empty.between(1, 0, 10)
    reset = seeded.at(1, 2)
    assert repr(reset) == "QueryBuilder(state=MeshQuery.at(origin=0x0000000000000001, seq=2))"
    assert repr(seeded) == "QueryBuilder(state=MeshQuery.between(origin=0x0000000000000001, start=0, end=10))"
    counted, summed = seeded.count(), seeded.sum("x")
    assert repr(counted) == "QueryBuilder(state=MeshQuery.count(...))"
    assert repr(summed) == "QueryBuilder(state=MeshQuery.sum(field=x))"
    refused(lambda: seeded.window(0), "window: size must be >= 1")
    refused(lambda: seeded.percentile("x", 2.0), "percentile: p must be in [0.0, 1.0], got 2")
    assert repr(seeded.join(MeshQuery.at(1, 1), "inner", "seq")) == "QueryBuilder(state=MeshQuery.join(kind=Inner))"
    a, b = counted.build(), counted.build()
    assert a is not b and repr(a) == repr(b) == "MeshQuery.count(...)"
    with pytest.raises(TypeError):
        QueryBuilder()


def test_predicate_texts_and_refusals():
    assert repr(Predicate.equals("level", "high")) == \
        'Predicate(Equals { key: TagKey { axis: Duzarirad, key: "level" }, value: "high" })'
    assert repr(Predicate.not_(Predicate.exists("x"))) == \
        'Predicate(Not(Exists { key: TagKey { axis: Duzarirad, key: "x" } }))'
    assert repr(Predicate.and_([])) == "Predicate(And([]))"
    assert "threshold: 5.0" in repr(Predicate.numeric_at_least("x", 5))
    Predicate.numeric_in_range("x", 2, 2)
    refused(lambda: Predicate.numeric_in_range("x", 3, 2),
            "numeric_in_range: requires finite min <= max (got min=3, max=2)")
    refused(lambda: Predicate.numeric_in_range("x", 0, float("inf")),
            "numeric_in_range: requires finite min <= max (got min=0, max=inf)")
    refused(lambda: Predicate.numeric_in_range("x", float("nan"), 1),
            "numeric_in_range: requires finite min <= max (got min=NaN, max=1)")
    with pytest.raises(TypeError):
        Predicate.and_("ab")
    noted(TypeError, lambda: Predicate.and_([Predicate.exists("a"), 3]), "predicates")


def test_a_predicate_nested_far_deeper_than_the_stack_is_shown_and_freed(tmp_path):
    # In a process of its own: a fault here would end the process.
    script = tmp_path / "deep.py"
    script.write_text(
        "from orv import Predicate\n"
        "p = Predicate.exists('x')\n"
        "for i in range(300000):\n"
        "    p = Predicate.not_(p)\n"
        "text = repr(p)\n"
        "assert text.startswith('Predicate(Not(Not(') and text.endswith('}' + ')' * 300001), text[-40:]\n"
        "del p, text\n"
        "q = Predicate.exists('x')\n"
        "for i in range(300000):\n"
        "    q = Predicate.and_([q, Predicate.equals('f', str(i))])\n"
        "assert repr(Predicate.and_([Predicate.exists('a'), Predicate.exists('b')])).count('Exists') == 2\n"
        "del q\n"
        "print('ok')\n")
    import subprocess
    import sys
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"


def test_filter_semantics_through_the_runner():
    reader = InMemoryChainReader()
    payloads = [b'{"a":{"b":3}}', b"raw", b"[1, 2]", b'{"v":null}', b'{"n":"12"}', b'{"ok":true}',
                b'{"origin":"abc"}', b'{"ver":"1.10"}', b'{"ver":"v1.3"}']
    for seq, p in enumerate(payloads):
        reader.append(42, seq, p)
    runner = MeshQueryRunner(reader)

    def kept(pred):
        return [r.seq for r in runner.execute(MeshQuery.filter(MeshQuery.between(42, 0, 100), pred))]

    assert kept(Predicate.and_([])) == list(range(len(payloads)))
    assert kept(Predicate.or_([])) == []
    assert kept(Predicate.not_(Predicate.or_([]))) == list(range(len(payloads)))
    assert kept(Predicate.exists("a.b")) == [0]
    assert kept(Predicate.exists("a")) == []
    assert kept(Predicate.equals("seq", "7")) == [7]
    assert kept(Predicate.equals("seq", "07")) == []
    assert kept(Predicate.equals("origin", "000000000000002a")) == list(range(len(payloads)))
    assert kept(Predicate.equals("origin", "abc")) == [6]
    assert kept(Predicate.numeric_at_least("n", 10)) == [4]
    assert kept(Predicate.equals("ok", "true")) == [5]
    assert kept(Predicate.numeric_at_least("ok", 0)) == []
    assert kept(Predicate.exists("v")) == []
    assert kept(Predicate.semver_at_least("ver", "1.2")) == [7]
    assert kept(Predicate.semver_at_least("ver", "x")) == []
    assert kept(Predicate.not_(Predicate.exists("a.b"))) == [1, 2, 3, 4, 5, 6, 7, 8]


def test_version_and_text_tests_through_the_runner():
    """Versions compare by (major, minor, patch), missing parts 0, parts
    trimmed, pre-release and build ignored; an empty prefix or pattern
    passes every present field."""
    reader = InMemoryChainReader()
    cases = [("1.2.0", True), ("1.10", True), ("2.0.0-rc1", True), (" 1.2.0 ", True), ("1.2+build", True),
             ("1.1.9", False), ("v1.3", False), ("1.2.3.4", False), ("1.", False), ("", False)]
    for seq, (ver, _) in enumerate(cases):
        reader.append(5, seq, json.dumps({"ver": ver}).encode())
    reader.append(5, len(cases), b'{"other":1}')
    runner = MeshQueryRunner(reader)

    def kept(pred):
        return [r.seq for r in runner.execute(MeshQuery.filter(MeshQuery.between(5, 0, 100), pred))]

    assert kept(Predicate.semver_at_least("ver", "1.2")) == [i for i, (_, ok) in enumerate(cases) if ok]
    present = list(range(len(cases)))
    assert kept(Predicate.string_prefix("ver", "")) == present
    assert kept(Predicate.string_matches("ver", "")) == present
    assert kept(Predicate.string_matches("ver", "rc")) == [2]
    assert kept(Predicate.string_prefix("ver", "1.")) == [0, 1, 4, 5, 7, 8]


def test_decoders():
    agg = row_of(1, 1, bytes([0, 0, 5, 0xFF])).decode_aggregate()
    assert (agg.kind, agg.group, agg.value, agg.count) == ("count", None, 5.0, 5)
    assert repr(agg) == "AggregateResult(kind=count, group=None, value=5)"
    avg = row_of(1, 1, bytes([1, 2, 0x2A, 7, 2, 0])).decode_aggregate()
    assert (avg.kind, avg.value, avg.count, avg.group.kind, avg.group.origin, avg.group.seq) == \
        ("avg", None, None, "origin_seq", 42, 7)
    assert repr(avg) == "AggregateResult(kind=avg, group=GroupKey(origin=0x2a, seq=7), value=None)"
    s = row_of(1, 1, bytes([0, 1]) + struct.pack("<d", 2.5))
    assert (s.decode_aggregate().kind, s.decode_aggregate().value, s.decode_aggregate().count) == ("sum", 2.5, None)
    assert row_of(1, 1, bytes([0, 1]) + bytes(7)).decode_aggregate() is None
    for bad in [b"", b'{"a":1}', bytes([1, 3, 1, 0]), bytes([0, 7]), bytes([2]),
                bytes([0, 0] + [0x80] * 9 + [2])]:
        row = row_of(1, 1, bad)
        assert row.decode_aggregate() is None
    assert row_of(1, 1, b"").decode_joined() is None
    assert row_of(1, 1, b'{"a":1}').decode_window() is None
    both_none = row_of(1, 1, bytes([0, 0])).decode_joined()
    assert repr(both_none) == "JoinedRow(left=None, right=None)"
    j = row_of(1, 1, bytes([1, 0x2A, 7, 2]) + b"hi" + bytes([0])).decode_joined()
    assert (j.left.origin, j.left.seq, j.left.payload, j.right) == (42, 7, b"hi", None)
    w = row_of(1, 1, bytes([0x0A, 0x14, 0])).decode_window()
    assert repr(w) == "WindowBoundary(start=10, end=20, rows=<0 rows>)"
    assert repr(row_of(42, 3, b"12345")) == "ResultRow(origin=0x000000000000002a, seq=3, payload=<5 bytes>)"
    assert repr(LineageEntry(255, 3, tip_seq=9)) == "LineageEntry(origin=0xff, depth=3, tip_seq=9)"
    assert repr(LineageEntry(1, 0)) == "LineageEntry(origin=0x1, depth=0)"
    noted(OverflowError, lambda: LineageEntry(1, 2**32), "depth")
    noted(OverflowError, lambda: LineageEntry(-1, 0), "origin")


def test_a_huge_claimed_count_allocates_nothing_large():
    # A window record claiming 2^60 rows with three bytes left.
    payload = bytes([0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 2, 3])
    row = row_of(1, 1, payload)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(1000):
        assert row.decode_window() is None
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024  # KiB


def test_aggregate_results_at_their_edges():
    """What the aggregate and window docstrings promise: the percentile is the
    value at index floor((n - 1) * p) of the sorted values, a sum is 0.0 over
    no values, booleans count as 1 and 0, grouped aggregates make no group
    for rows without a value, and the last bucket's end stops at 2**64 - 1."""
    reader = InMemoryChainReader()
    runner = MeshQueryRunner(reader)
    cases = [([1, 2, 3, 4, 5], 0.99, 4.0), ([1, 2, 3, 4, 5], 1.0, 5.0), ([1.5, 2.5, 3.5], 0.75, 2.5),
             ([3, 1, 2], 0.75, 2.0), ([10, 40, 20, 30], 0.5, 20.0), ([10, 40, 20, 30], 0.25, 10.0),
             ([7], 0.5, 7.0)]
    for origin, (values, p, expected) in enumerate(cases, start=100):
        for seq, v in enumerate(values):
            reader.append(origin, seq, json.dumps({"v": v}).encode())
        got = runner.execute(MeshQuery.percentile(MeshQuery.between(origin, 0, 100), "v", p))
        assert got[0].decode_aggregate().value == expected, (values, p)

    for seq, payload in enumerate([b'{"v":1}', b'{"v":true}', b'{"v":"5"}', b'{"w":2}', b"raw", b'{"v":false}']):
        reader.append(1, seq, payload)
    src = MeshQuery.between(1, 0, 100)
    empty = MeshQuery.between(1, 50, 60)

    def value(q):
        rows = runner.execute(q)
        assert len(rows) == 1
        return rows[0].decode_aggregate().value

    assert value(MeshQuery.sum(empty, "v")) == 0.0
    assert value(MeshQuery.sum(src, "missing")) == 0.0
    for agg in [MeshQuery.avg, MeshQuery.min, MeshQuery.max]:
        assert value(agg(empty, "v")) is None
    assert value(MeshQuery.percentile(src, "missing", 0.5)) is None
    assert value(MeshQuery.sum(src, "v")) == 2.0
    assert value(MeshQuery.avg(src, "v")) == 2.0 / 3
    assert value(MeshQuery.min(src, "v")) == 0.0
    grouped = [r.decode_aggregate() for r in runner.execute(MeshQuery.sum(src, "v", ["seq"]))]
    assert sorted((g.group.seq, g.value) for g in grouped) == [(0, 1.0), (1, 1.0), (5, 0.0)]
    assert runner.execute(MeshQuery.sum(src, "missing", ["seq"])) == []
    assert len(runner.execute(MeshQuery.count(src, ["seq"]))) == 6

    top = 2**64 - 1
    reader.append(5, top - 1, b"a")
    reader.append(5, top, b"b")
    bucket = runner.execute(MeshQuery.window(MeshQuery.latest(5), 4))[0].decode_window()
    assert (bucket.start, bucket.end, [r.seq for r in bucket.rows]) == (top - 3, top, [top])
    with pytest.raises(ZazuVuError):
        MeshQuery.between(1, 3, 3)

    # The decoders look only at the bytes: a join row may read as a window.
    joined = runner.execute(MeshQuery.join(src, src, "inner", "seq"))[0]
    assert joined.decode_joined() is not None
    assert repr(joined.decode_window()) == "WindowBoundary(start=1, end=1, rows=<0 rows>)"


def test_window_rows_are_fresh_copies():
    reader = InMemoryChainReader()
    for seq in [3, 15, 12, 4]:
        reader.append(1, seq, b"e")
    rows = MeshQueryRunner(reader).execute(MeshQuery.window(MeshQuery.between(1, 0, 100), 10))
    assert len(rows) == 2
    w = rows[0].decode_window()
    assert [r.seq for r in w.rows] == [3, 4]
    assert w.rows is not w.rows and w.rows[0] is not w.rows[0]


def test_reader():
    r = InMemoryChainReader()
    assert repr(r) == "InMemoryChainReader(chains=0)"
    assert r.latest_seq(7) is None
    r.append(1, 5, b"a")
    r.append(1, 3, b"b")
    assert r.latest_seq(1) == 5
    r.append(1, 5, bytearray(b"c"))
    r.append(2**64 - 1, 0, b"")
    r.append(1, 1, [1, 2, 3])
    assert repr(r) == "InMemoryChainReader(chains=2)"
    noted(OverflowError, lambda: r.append(-1, 0, b""), "origin")
    noted(OverflowError, lambda: r.append(0, 2**64, b""), "seq")
    with pytest.raises(TypeError):
        r.append(1, 1, "text")
    noted(Exception, lambda: r.append(1, 1, [256]), "payload")
    with pytest.raises(TypeError):
        InMemoryChainReader(1)
    runner = MeshQueryRunner(r)
    assert [(x.seq, x.payload) for x in runner.execute(MeshQuery.between(1, 0, 10))] == \
        [(1, bytes([1, 2, 3])), (3, b"b"), (5, b"c")]


def test_options_and_policy():
    assert repr(ExecuteOptions()) == \
        "ExecuteOptions(bypass_cache=false, cache_policy=CachePolicy.time_bound(5.000))"
    assert repr(ExecuteOptions(cache_policy=None)) == repr(ExecuteOptions())
    o = ExecuteOptions(True, CachePolicy.permanent())
    assert repr(o) == "ExecuteOptions(bypass_cache=true, cache_policy=CachePolicy.permanent())"
    assert o.bypass_cache is True
    with pytest.raises(AttributeError):
        o.bypass_cache = False
    for seconds, text in [((), "5.000"), ((5,), "5.000"), ((-1,), "5.000"), ((float("nan"),), "5.000"),
                          ((float("inf"),), "5.000"), ((0,), "0.000"), ((-0.0,), "0.000"), ((0.25,), "0.250"),
                          ((0.0004,), "0.000"), ((1e11,), "100000000000.000"),
                          ((2.0**63,), "9223372036854775808.000")]:
        assert repr(CachePolicy.time_bound(*seconds)) == f"CachePolicy.time_bound({text})"
    noted(TypeError, lambda: CachePolicy.time_bound(None), "seconds")
    noted(TypeError, lambda: CachePolicy.time_bound("5"), "seconds")
    with pytest.raises(OverflowError):
        CachePolicy.time_bound(2.0**64)
    noted(TypeError, lambda: ExecuteOptions(bypass_cache=1), "bypass_cache")
    noted(TypeError, lambda: ExecuteOptions(cache_policy=5), "cache_policy")


def test_runner_arguments():
    reader = InMemoryChainReader()
    noted(TypeError, lambda: MeshQueryRunner([]), "reader")
    noted(TypeError, lambda: MeshQueryRunner(reader, enable_cache=1), "enable_cache")
    runner = MeshQueryRunner(reader)
    noted(TypeError, lambda: runner.execute(MeshQuery.builder()), "query")
    noted(TypeError, lambda: runner.execute(MeshQuery.at(1, 1), {}), "options")
    noted(TypeError, lambda: AsyncMeshQueryRunner.from_sync(AsyncMeshQueryRunner(reader)), "runner")


def test_engine_errors_carry_their_kind():
    reader = InMemoryChainReader()
    for i in range(1024):
        reader.append(1, i, bytes(262144))
    reader.append(2, 0, b"")
    runner = MeshQueryRunner(reader)
    big, small = MeshQuery.between(1, 0, 1024), MeshQuery.at(2, 0)
    e = refused(lambda: runner.execute(MeshQuery.join(big, small, "inner", "origin")),
                "join memory exceeded threshold=268435456 bytes for broadcast-hash")
    assert e.kind == "join_memory_exceeded"
    assert runner.execute(MeshQuery.join(big, small, "inner", "origin", strategy="sort_merge")) == []


def test_cache_behaviour():
    reader = InMemoryChainReader()
    reader.append(1, 1, b"a")
    runner = MeshQueryRunner(reader, enable_cache=True)
    q = MeshQuery.between(1, 0, 100)
    assert len(runner.execute(q)) == 1
    reader.append(1, 2, b"b")
    assert len(runner.execute(q)) == 1  # within 5 s: served from the cache
    assert len(runner.execute(q, ExecuteOptions(bypass_cache=True))) == 2
    assert len(runner.execute(q)) == 1  # bypass neither read nor wrote
    zero = ExecuteOptions(cache_policy=CachePolicy.time_bound(0))
    other = MeshQuery.between(1, 0, 50)
    assert len(runner.execute(other, zero)) == 2
    reader.append(1, 3, b"c")
    assert len(runner.execute(other, zero)) == 3  # stored with a zero ttl: never served
    assert len(runner.execute(q, zero)) == 1  # an earlier 5 s entry is still served
    # Without a cache every call evaluates.
    plain = MeshQueryRunner(reader)
    assert len(plain.execute(q)) == 3
    reader.append(1, 4, b"d")
    assert len(plain.execute(q)) == 4
    assert runner.execute(MeshQuery.latest(9)) == []  # an empty result is cached like any other
    # The 1025th distinct query evicts the least recently used one.
    perm = ExecuteOptions(cache_policy=CachePolicy.permanent())
    first = MeshQuery.at(1, 1)
    runner.execute(first, perm)
    for i in range(1025):
        runner.execute(MeshQuery.at(7, i), perm)
    reader.append(1, 1, b"changed")
    assert runner.execute(first, perm)[0].payload == b"changed"


def test_threads_share_one_runner():
    reader = InMemoryChainReader()
    for seq in range(2000):
        reader.append(1, seq, json.dumps({"x": seq}).encode())
    runner = MeshQueryRunner(reader, enable_cache=True)
    q = MeshQuery.sum(MeshQuery.between(1, 0, 2000), "x")
    errors = []

    def work():
        try:
            for i in range(50):
                got = runner.execute(q if i % 2 else MeshQuery.avg(MeshQuery.between(1, 0, 2000), "x"),
                                     ExecuteOptions(bypass_cache=i % 3 == 0))
                value = got[0].decode_aggregate().value
                assert value in (sum(range(2000)), sum(range(2000)) / 2000)
        except BaseException as exc:  # noqa: B902 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_execute_releases_the_interpreter_lock():
    """While one thread evaluates, this one keeps running Python. A call that
    held the lock would let this thread in only at the edges of each call
    (before the worker enters it, and after it returns while the worker waits
    for the lock to read the clock), never in the middle of it."""
    reader = InMemoryChainReader()
    n = 300_000
    for seq in range(n):
        reader.append(1, seq, b'{"x":%d}' % (seq % 977))
    runner = MeshQueryRunner(reader)
    q = MeshQuery.percentile(MeshQuery.between(1, 0, n), "x", 0.5)
    spans, stamps = [], []

    def work():
        for _ in range(6):
            start = time.perf_counter()
            assert runner.execute(q)[0].decode_aggregate().kind == "percentile"
            spans.append((start, time.perf_counter()))

    t = threading.Thread(target=work)
    t.start()
    while t.is_alive():
        stamps.append(time.perf_counter())
    t.join()
    assert len(spans) == 6
    middles = [(a + (b - a) * 0.3, b - (b - a) * 0.3) for a, b in spans]
    assert any(lo < s < hi for s in stamps for lo, hi in middles), "no Python ran while execute was evaluating"


def test_async_execute_without_a_running_loop_raises_at_the_call():
    runner = AsyncMeshQueryRunner(InMemoryChainReader())
    with pytest.raises(RuntimeError):
        runner.execute(MeshQuery.at(1, 1))


def test_a_list_argument_that_does_not_convert_is_named_once():
    calls = [
        (lambda bad: Predicate.and_(bad), "predicates", "Predicate", Predicate.exists("a")),
        (lambda bad: Predicate.or_(bad), "predicates", "Predicate", Predicate.exists("a")),
        (lambda bad: MeshQuery.lineage_emit(1, bad, "back"), "entries", "LineageEntry", LineageEntry(1, 0)),
        (lambda bad: MeshQuery.lineage_emit(origin=1, entries=bad, direction="back"), "entries", "LineageEntry",
         LineageEntry(1, 0)),
    ]
    for call, argument, cls, good in calls:
        for bad, text in [(5, "'int' object is not an instance of 'Sequence'"),
                          (None, "'None' is not an instance of 'Sequence'"),
                          ("ab", "Can't extract `str` to `Vec`"),
                          ([5], f"'int' object is not an instance of '{cls}'"),
                          ([good, None], f"'None' is not an instance of '{cls}'")]:
            with pytest.raises(TypeError) as e:
                call(bad)
            assert str(e.value) == text
            assert e.value.__notes__ == [f"while processing '{argument}'"]

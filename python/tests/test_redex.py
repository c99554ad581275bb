"""The event log from Python: the manager, file options, files, events and
the synchronous tail iterator (no asyncio in this file)."""

import pathlib
import threading
import time

import pytest

import orv
from orv import Redex, RedexError

DEADLINE = 60.0
LAGGED = "tail: tail subscriber lagged; stream disconnected"


def join_all(threads):
    for t in threads:
        t.join(DEADLINE)
        assert not t.is_alive(), "thread did not finish: deadlock?"


def until(predicate):
    end = time.monotonic() + DEADLINE
    while not predicate():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.002)


@pytest.fixture
def redex():
    return Redex()


def raises(fn, exc=RedexError):
    with pytest.raises(exc) as info:
        fn()
    return str(info.value)


# ---- Manager ---------------------------------------------------------------


def test_repr_and_construction(tmp_path):
    assert repr(Redex()) == "Redex(local)"
    assert repr(Redex(None)) == "Redex(local)"
    assert repr(Redex("C:\\data")) == 'Redex(persistent_dir="C:\\\\data")'
    assert repr(Redex('a"b\n')) == 'Redex(persistent_dir="a\\"b\\n")'
    with pytest.raises(TypeError):
        Redex(pathlib.Path(tmp_path))


def test_one_core_file_per_name(redex):
    a = redex.open_file("one", retention_max_events=2)
    b = redex.open_file("one", fsync_every_n=3)
    assert a is not b
    a.append(b"x")
    assert len(b) == 1
    assert redex.replication_runtime_count() == 0
    assert redex.replication_prometheus_text() == ""


def test_open_refusals(redex, tmp_path):
    assert raises(lambda: redex.open_file("p", persistent=True)) == (
        "open_file: channel error: config.persistent=true requires Redex::with_persistent_dir(...)")
    assert raises(lambda: redex.open_file("r", replication=True)) == (
        "open_file: channel error: RedexFileConfig::replication requires Redex::enable_replication(mesh)")
    disk = Redex(str(tmp_path))
    disk.open_file("mem")
    assert raises(lambda: disk.open_file("mem", persistent=True)) == (
        "open_file: channel error: reopen of 'mem' asked for persistent=true; the original opened in memory only")


@pytest.mark.parametrize("name, text", [
    ("", "channel name is empty"),
    ("A", "invalid channel name format: uppercase character 'A' not allowed \u2014 channel names are lowercase only"),
    ("a/../b", 'invalid channel name format: segment ".." is reserved'),
    ("a b", "invalid character ' ' in channel name"),
    ("x" * 256, "channel name too long (256 > 255)"),
])
def test_channel_names(redex, name, text):
    assert raises(lambda: redex.open_file(name)) == text


# ---- File options ------------------------------------------------------------

WITHOUT = ("replication: {} specified without replication=True; set replication=True to opt the channel in, "
           "or remove the kwarg")
INVALID = "replication config invalid: "
NOT_WIRED = "open_file: channel error: RedexFileConfig::replication requires Redex::enable_replication(mesh)"


@pytest.mark.parametrize("kwargs, message", [
    (dict(fsync_every_n=0, fsync_interval_ms=0), "fsync_every_n and fsync_interval_ms are mutually exclusive"),
    (dict(fsync_every_n=0), "fsync_every_n must be > 0"),
    (dict(fsync_interval_ms=0), "fsync_interval_ms must be > 0"),
    (dict(replication_heartbeat_ms=99), WITHOUT.format("replication_heartbeat_ms")),
    (dict(replication_factor=3, replication_budget_fraction=0.5), WITHOUT.format("replication_factor")),
    (dict(replication=True, replication_factor=300), "replication_factor must fit in u8 (got 300)"),
    (dict(replication=True, replication_factor=0), INVALID + "replication factor 0 below minimum 1"),
    (dict(replication=True, replication_factor=17), INVALID + "replication factor 17 above maximum 16"),
    (dict(replication=True, replication_heartbeat_ms=99), INVALID + "heartbeat_ms 99 below minimum 100 ms"),
    (dict(replication=True, replication_heartbeat_ms=300001), INVALID + "heartbeat_ms 300001 above maximum 300000 ms"),
    (dict(replication=True, replication_placement="Pinned"),
     "unknown replication_placement \"Pinned\"; expected 'standard', 'pinned', or 'colocation_strict'"),
    (dict(replication=True, replication_placement="pinned"),
     "replication_pinned_nodes required when replication_placement = 'pinned'"),
    (dict(replication=True, replication_placement="pinned", replication_pinned_nodes=[]),
     "replication_pinned_nodes must be non-empty when replication_placement = 'pinned'"),
    (dict(replication=True, replication_placement="pinned", replication_pinned_nodes=[1, 1]),
     INVALID + "PlacementStrategy::Pinned contains duplicate NodeId 0x1"),
    (dict(replication=True, replication_placement="pinned", replication_pinned_nodes=[1, 2],
          replication_leader_pinned=7), "replication_leader_pinned 7 is not in replication_pinned_nodes"),
    (dict(replication=True, replication_on_under_capacity="evict"),
     "unknown replication_on_under_capacity \"evict\"; expected 'withdraw' or 'evict_oldest'"),
    (dict(replication=True, replication_budget_fraction=0.0),
     INVALID + "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"),
    # Accepted by the checks; refused only because no replication is wired.
    (dict(replication=True, replication_budget_fraction=1.0), NOT_WIRED),
    (dict(replication=True, replication_placement="standard", replication_pinned_nodes=[]), NOT_WIRED),
    (dict(replication=True, replication_leader_pinned=8, replication_on_under_capacity="evict_oldest"), NOT_WIRED),
])
def test_option_messages(redex, kwargs, message):
    assert raises(lambda: redex.open_file("opts", **kwargs)) == message


def test_option_argument_errors(redex):
    with pytest.raises(OverflowError):
        redex.open_file("o", replication=True, replication_factor=2**32)
    with pytest.raises(TypeError):
        redex.open_file("o", persistent=None)
    with pytest.raises(TypeError):
        redex.open_file("o", replication=True, replication_placement="pinned", replication_pinned_nodes="12")
    with pytest.raises(OverflowError):
        redex.open_file("o", fsync_every_n=-1)
    # The largest age is accepted (saturated to the largest nanosecond limit).
    redex.open_file("age", retention_max_age_ms=2**64 - 1).append(b"kept")
    # Retention values are passed on unchecked, zero included.
    for key in ("retention_max_events", "retention_max_bytes", "retention_max_age_ms"):
        redex.open_file("zero-" + key.replace("_", "-"), **{key: 0})


# ---- Files and events -----------------------------------------------------


def test_hello_event_and_files(tmp_path):
    f = Redex(str(tmp_path)).open_file("raw/hello", persistent=True)
    assert f.append(b"hello") == 0
    [ev] = f.read_range(0, 1)
    assert repr(ev) == "RedexEvent(seq=0, payload=<5 bytes>, checksum=0x0c62dcfd, is_inline=false)"
    assert (ev.seq, ev.payload, ev.checksum, ev.is_inline) == (0, b"hello", 0x0C62DCFD, False)
    assert ev.payload is not ev.payload
    gen = tmp_path / "raw" / "hello" / "v0000000001"
    assert (gen / "dat").read_bytes() == bytes.fromhex("68656c6c6f")
    # A header (base seq 0), then the record: seq, offset, length, checksum
    # word and the record's own check.
    assert (gen / "idx").read_bytes() == bytes.fromhex("52454458" "02" "000000" "0000000000000000" "00000000"
                                                       "f894bbde" "0000000000000000" "00000000" "05000000"
                                                       "fddc620c" "9d4b4dff")
    assert len((gen / "ts").read_bytes()) == 8
    assert (tmp_path / "raw" / "hello" / "manifest").read_bytes() == bytes.fromhex(
        "5245444d01010000000000003ee1c150")


def test_a_relative_directory_stays_the_one_named_at_construction(tmp_path, monkeypatch):
    # Channels opened after the host changed directory lie beside the ones
    # opened before it.
    (tmp_path / "served").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "served")
    redex = Redex("log")
    assert redex.open_file("before", persistent=True).append(b"a") == 0
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert redex.open_file("after", persistent=True).append(b"b") == 0
    assert (tmp_path / "served" / "log" / "after" / "v0000000001" / "dat").read_bytes() == b"b"
    assert list((tmp_path / "elsewhere").iterdir()) == []
    assert repr(redex) == 'Redex(persistent_dir="log")'


def test_append_and_batches(redex):
    f = redex.open_file("batches")
    assert f.append_batch([]) is None
    assert len(f) == 0
    with pytest.raises(TypeError):
        f.append(bytearray(b"x"))
    with pytest.raises(TypeError):
        f.append_batch("abc")
    with pytest.raises(TypeError):
        f.append_batch(["abc"])
    n = f.append_batch([b"a", b"b", b"c"])
    assert [e.seq for e in f.read_range(n, n + 3)] == [n, n + 1, n + 2]
    assert f.append_batch([bytearray(b"x"), [1, 2, 3]]) == n + 3
    assert [e.payload for e in f.read_range(n, 100)] == [b"a", b"b", b"c", b"x", b"\x01\x02\x03"]
    assert f.read_range(5, 5) == [] and f.read_range(9, 3) == []
    assert len(f.read_range(0, 2**64 - 1)) == 5
    assert all(e.checksum < 2**28 for e in f.read_range(0, 100))
    f.sync()  # heap-only: nothing to flush


def test_closed_files(redex):
    f = redex.open_file("closed")
    f.append(b"x")
    f.close()
    assert f.close() is None
    assert raises(lambda: f.append(b"y")) == "append: file closed"
    assert raises(lambda: f.append_batch([])) == "append_batch: file closed"
    assert [e.payload for e in f.read_range(0, 10)] == [b"x"]
    assert orv.AsyncRedexFile(f).read_range(0, 10)[0].payload == b"x"


def test_siblings_share_the_file(redex):
    f = redex.open_file("sib")
    a = orv.AsyncRedexFile(f)
    f.append(b"from sync")
    a.append(b"from async")
    assert [e.payload for e in a.read_range(0, 9)] == [e.payload for e in f.read_range(0, 9)] == [
        b"from sync", b"from async"]
    assert len(a) == 2
    with pytest.raises(TypeError):
        orv.AsyncRedexFile(a)


@pytest.mark.parametrize("limit", [{"retention_max_events": 5}, {"retention_max_bytes": 1},
                                   {"retention_max_age_ms": 1}])
def test_retention_limits_alone_trim_nothing(redex, limit):
    f = redex.open_file("ret", **limit)
    for i in range(10):
        f.append(b"%d" % i)
    time.sleep(0.05)
    assert len(f) == 10
    assert [e.seq for e in f.read_range(0, 100)] == list(range(10))
    assert next(f.tail(0)).seq == 0


# ---- Tails -----------------------------------------------------------------------


def test_tail_waits_for_the_first_append(redex):
    f = redex.open_file("wait")
    it = f.tail()
    threading.Timer(0.05, lambda: f.append(b"late")).start()
    assert next(it).payload == b"late"


def test_tail_positions(redex):
    f = redex.open_file("pos")
    for i in range(3):
        f.append(b"e")
    beyond = f.tail(5)
    mid = f.tail(1)
    assert [next(mid).seq, next(mid).seq] == [1, 2]
    for i in range(3):
        f.append(b"e")
    assert next(beyond).seq == 5
    assert next(mid).seq == 3


def test_a_reader_that_stops_is_cut_off_after_a_full_buffer_and_told(redex):
    f = redex.open_file("slow")
    it = f.tail(0)
    for _ in range(1025):
        f.append(b"e")
    # Its buffer was full when the 1025th event came: the buffered events,
    # then the lag, never a plain end that would read like a close.
    assert [next(it).seq for _ in range(1024)] == list(range(1024))
    assert raises(lambda: next(it)) == LAGGED
    with pytest.raises(StopIteration):
        next(it)
    assert f.append(b"e") == 1025


def test_backfill_capacity(redex):
    f = redex.open_file("cap")
    f.append_batch([b"e"] * 1025)
    it = f.tail(0)
    assert raises(lambda: next(it)) == LAGGED
    with pytest.raises(StopIteration):
        next(it)
    fits = f.tail(1)
    assert sum(1 for _ in zip(range(1024), fits)) == 1024


def test_closing_files_and_iterators(redex):
    f = redex.open_file("closing")
    it = f.tail(0)
    f.append(b"a")
    f.append(b"b")
    f.close()
    assert [e.payload for e in it] == [b"a", b"b"]
    with pytest.raises(StopIteration):
        next(f.tail(0))
    g = redex.open_file("closing2")
    early = g.tail(0)
    early.close()
    with pytest.raises(StopIteration):
        next(early)
    assert early.close() is None


def test_close_from_another_thread_ends_a_blocked_next(redex):
    f = redex.open_file("blocked")
    it = f.tail(0)
    outcome = []

    def consume():
        try:
            next(it)
            outcome.append("event")
        except StopIteration:
            outcome.append("stop")

    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.05)  # the consumer waits, without the interpreter lock
    it.close()
    join_all([t])
    assert outcome == ["stop"]


def test_tail_arguments(redex):
    f = redex.open_file("args")
    with pytest.raises(TypeError):
        f.tail(from_seq=None)
    with pytest.raises(OverflowError):
        f.tail(-1)


def test_four_appenders_and_eight_tails(redex):
    f = redex.open_file("race")
    per_thread, tails = 200, 8  # 800 events fit a tail's buffer: none can lag
    last = 4 * per_thread - 1
    seen = [None] * tails

    def appender(k):
        for i in range(per_thread):
            f.append(b"%d-%d" % (k, i))

    def follower(slot, start):
        got = []
        for ev in f.tail(start):
            got.append(ev.seq)
            if ev.seq == last:
                break
        seen[slot] = (start, got)

    threads = [threading.Thread(target=appender, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    followers = []
    for slot in range(tails):
        time.sleep(0.001 * slot)
        start = (slot * 37) % (len(f) + 1)
        followers.append(threading.Thread(target=follower, args=(slot, start)))
        followers[-1].start()
    join_all(threads + followers)
    for start, got in seen:
        assert got == list(range(start, last + 1))

"""Deck streams: snapshots, summaries, audit, logs and failures as blocking
iterators that end when the DazaDE loop ends."""

import json
import os
import threading
import time

import pytest

from orv import DeckClient, DeckSdkError

FAST = {"tick_interval_ms": 10}
POLL = {"snapshot_poll_interval_ms": 5}


@pytest.fixture
def deck():
    d = DeckClient(bytes([5]) * 32, FAST, POLL)
    yield d
    d.close()


def test_first_item_is_immediate_and_summary_never_repeats(deck):
    snaps = deck.snapshots()
    start = time.monotonic()
    assert json.loads(next(snaps))["runtime_epoch_id"] == json.loads(deck.status())["runtime_epoch_id"]
    assert time.monotonic() - start < 1.0
    summaries = deck.status_summary_stream()
    first = next(summaries)
    deck.admin.cordon(1)
    second = next(summaries)
    assert second != first
    assert second["admin_audit_ring_depth"] == 1


def test_audit_stream_yields_each_record_once(deck):
    stream = deck.audit().stream()
    deck.admin.cordon(1)
    deck.admin.uncordon(1)
    seqs = [json.loads(next(stream))["seq"] for _ in range(2)]
    assert seqs == [1, 2]


def test_an_audit_burst_larger_than_the_ring_shows_as_a_jump_in_seq(deck):
    # The stream polls the ring of the latest 256 records: what a burst
    # pushed out before the stream looked is not delivered, and the first
    # seq it hands out says how much that was.
    stream = deck.audit().stream()
    for node in range(300):
        deck.admin.cordon(node)
    def newest():
        records = deck.audit().recent(1).collect()
        return json.loads(records[0])["seq"] if records else 0

    end = time.monotonic() + 10
    while newest() != 300 and time.monotonic() < end:
        time.sleep(0.01)
    seqs = []
    reader = threading.Thread(target=lambda: seqs.extend(json.loads(next(stream))["seq"] for _ in range(256)))
    reader.start()
    reader.join(10)
    assert seqs == list(range(45, 301))


def test_log_filter_and_failures_since(deck):
    with pytest.raises(DeckSdkError) as e:
        deck.subscribe_logs({"min_level": "loud"})
    assert e.value.kind == "invalid_log_level"
    stream = deck.subscribe_logs({"min_level": "warn"})
    # Log lines reach the loop from hosted daemons; a deck alone sees none,
    # so the filter is checked end to end only by the SDK tests. The stream
    # still ends with its loop.
    failures = deck.subscribe_failures(since_seq=5)
    deck.close()
    with pytest.raises(StopIteration):
        next(stream)
    with pytest.raises(StopIteration):
        next(failures)


def test_blocked_next_ends_when_the_loop_ends():
    deck = DeckClient(bytes([6]) * 32, FAST, POLL)
    summaries = deck.status_summary_stream()
    next(summaries)
    outcome = []

    def consume():
        try:
            next(summaries)
            outcome.append("item")
        except StopIteration:
            outcome.append("stop")

    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.1)
    cpu_before = time.process_time()
    time.sleep(0.3)
    assert time.process_time() - cpu_before < 0.2, "a blocked next() does not spin"
    deck.close()
    t.join(10)
    assert outcome == ["stop"]
    with pytest.raises(StopIteration):
        next(deck.snapshots())


@pytest.mark.parametrize("period", [2**63 - 1, 2**63, 2**64 - 1])
@pytest.mark.parametrize("kind", ["snapshots", "audit"])
def test_a_period_of_centuries_waits_instead_of_ticking_at_once(period, kind):
    # The period is taken as it is given, and a wait that long has to wait:
    # its next tick must not wrap into the past, where every wait ends at
    # once and the stream hands out item after item.
    deck = DeckClient(bytes([8]) * 32, FAST, {"snapshot_poll_interval_ms": period})
    stream = deck.snapshots() if kind == "snapshots" else deck.audit().stream()
    if kind == "snapshots":
        next(stream)
    items = []

    def consume():
        try:
            while len(items) < 1000:
                items.append(next(stream))
        except StopIteration:
            pass

    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.3)
    deck.close()
    t.join(10)
    assert not t.is_alive()
    assert len(items) <= 1, f"{len(items)} items without a change"


def test_a_stream_inside_next_refuses_iter_and_close_from_another_thread():
    deck = DeckClient(bytes([7]) * 32, FAST, POLL)
    # A deck alone logs nothing, so this next() waits until the loop ends.
    stream = deck.subscribe_logs({"daemon_id": 1})
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(next(stream, "stop")))
    t.start()
    time.sleep(0.2)
    try:
        for use, message in [(lambda: iter(stream), "Already mutably borrowed"),
                             (stream.close, "Already borrowed"),
                             (lambda: next(stream), "Already borrowed")]:
            with pytest.raises(RuntimeError) as e:
                use()
            assert str(e.value) == message
        assert t.is_alive()
    finally:
        deck.close()
        t.join(10)
    assert outcome == ["stop"]
    assert iter(stream) is stream


def test_closed_stream_raises_stream_closed(deck):
    s = deck.snapshots()
    s.close()
    s.close()
    with pytest.raises(DeckSdkError) as e:
        next(s)
    assert (e.value.kind, e.value.message) == ("stream_closed", "snapshot stream was closed")


@pytest.mark.parametrize("spelling", ["trace", "TRACE", "Trace", "debug", "DEBUG", "Debug", "info", "INFO", "Info",
                                      "warn", "WARN", "Warn", "warning", "WARNING", "error", "ERROR", "Error"])
def test_log_levels_in_their_accepted_spellings(deck, spelling):
    deck.subscribe_logs({"min_level": spelling}).close()


@pytest.mark.parametrize("filt, kind, message", [
    ({"min_level": "Warning"}, "invalid_log_level",
     'log level must be one of trace|debug|info|warn|error; got "Warning"'),
    ({"min_level": ""}, "invalid_log_level", 'log level must be one of trace|debug|info|warn|error; got ""'),
    ({"min_level": 'a"b'}, "invalid_log_level", 'log level must be one of trace|debug|info|warn|error; got "a\\"b"'),
    ({"min_level": 3}, "invalid_filter", "min_level must be a string: TypeError: "),
    ({"min_level": None}, "invalid_filter", "min_level must be a string: TypeError: "),
    ({"daemon_id": None}, "invalid_filter", "daemon_id must be int: TypeError: "),
    ({"node_id": -1}, "invalid_filter", "node_id must be int: OverflowError: "),
    ({"since_seq": "5"}, "invalid_filter", "since_seq must be int: TypeError: "),
])
def test_log_filter_refusals(deck, filt, kind, message):
    with pytest.raises(DeckSdkError) as e:
        deck.subscribe_logs(filt)
    assert e.value.kind == kind
    assert e.value.message.startswith(message)
    if kind == "invalid_log_level":
        assert e.value.message == message


def test_audit_builder_and_stream_docstrings(deck):
    from orv._orv import AuditQuery, AuditStream

    # The filter methods and the audit stream's close carry their text
    # signatures and nothing more.
    for cls, name, signature in [
        (AuditQuery, "recent", "($self, limit)"),
        (AuditQuery, "by_operator", "($self, operator_id)"),
        (AuditQuery, "between", "($self, start_ms, end_ms)"),
        (AuditQuery, "since", "($self, seq)"),
        (AuditQuery, "force_only", "($self)"),
        (AuditStream, "close", "($self)"),
    ]:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert not method.__doc__, name
    for doc in (type(deck).audit.__doc__, AuditQuery.__doc__):
        for step in (".recent(n)", ".by_operator(op_id)", ".between(start_ms, end_ms)", ".force_only()", ".since(seq)",
                     ".collect()", ".stream()"):
            assert step in doc, step
    assert "client.audit().recent(100).by_operator(op_id).force_only().collect()" in AuditQuery.__doc__
    q = deck.audit()
    assert q.recent(5) is q and q.since(1).force_only() is q

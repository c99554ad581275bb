"""The Orv bus stored in a real Redis: every event ingested comes back through
polls page by page, with cursors, filters and ordering; the Redis keywords
with their defaults and refusals."""

import json
import socket
import time
import uuid

import pytest

import orv

SMALL = 1 << 14
NOTE = "while processing '{}'"


def fresh_prefix(tag):
    return f"{tag}-{uuid.uuid4().hex[:10]}"


@pytest.fixture
def prefix():
    return fresh_prefix("t")


@pytest.fixture
def bus(redis_server, prefix):
    b = orv.Orv(num_shards=4, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=prefix)
    yield b
    b.shutdown()


def stream_lengths(redis_server, prefix, shards):
    return [int(redis_server.cli("XLEN", f"{prefix}:shard:{s}")) for s in range(shards)]


def poll_all(bus, limit, cursor=None, **kwargs):
    """Every page until the bus has nothing more, the events in order, and the
    cursor that continues after them."""
    pages, events = [], []
    for _ in range(100000):
        r = bus.poll(limit, cursor=cursor, **kwargs)
        pages.append(r)
        events.extend(r.events)
        assert len(r) <= limit
        if r.next_id is not None:
            cursor = r.next_id
        if len(r) == 0 and not r.has_more:
            return pages, events, cursor
    pytest.fail("poll never ran dry")


def test_ingest_forms_come_back(bus, redis_server, prefix):
    sent = {}
    for i in range(20):
        r = bus.ingest({"form": "dict", "i": i})
        sent[json.dumps({"form": "dict", "i": i})] = r
    for i in range(20):
        text = json.dumps({"form": "raw", "i": i}, separators=(",", ":"))
        sent[text] = bus.ingest_raw(text)
    batch = [json.dumps({"form": "batch", "i": i}) for i in range(200)]
    assert bus.ingest_raw_batch(batch) == 200
    bus.flush()
    assert sum(stream_lengths(redis_server, prefix, 4)) == 240

    pages, events, _ = poll_all(bus, 7)
    assert len(pages) > 240 // 7
    assert len(events) == 240
    assert len({(e.shard_id, e.id) for e in events}) == 240
    raws = [e.raw for e in events]
    assert sorted(raws) == sorted(list(sent) + batch)
    for e in events:
        assert 0 <= e.shard_id < 4
        if e.raw in sent:
            # The shard and timestamp the ingest reported are the stored ones.
            assert (e.shard_id, e.insertion_ts) == (sent[e.raw].shard_id, sent[e.raw].timestamp)
        assert e.parse() == json.loads(e.raw)

    s = bus.stats()
    assert (s.events_ingested, s.events_dropped) == (240, 0)
    assert s.batches_dispatched >= 1


def test_cursor_resumes_after_the_last_page(bus):
    assert bus.ingest_raw_batch([json.dumps({"i": i}) for i in range(30)]) == 30
    bus.flush()
    _, first, cursor = poll_all(bus, 10)
    assert sorted(e.parse()["i"] for e in first) == list(range(30))
    assert cursor is not None
    assert bus.ingest_raw_batch([json.dumps({"i": i}) for i in range(30, 35)]) == 5
    bus.flush()
    _, later, _ = poll_all(bus, 10, cursor=cursor)
    assert sorted(e.parse()["i"] for e in later) == [30, 31, 32, 33, 34]


def test_ordering_by_insertion_time(bus):
    for i in range(100):
        bus.ingest_raw(json.dumps({"i": i}))
    bus.flush()
    pages, events, _ = poll_all(bus, 25, ordering="insertion_ts")
    assert len(events) == 100
    for page in pages:
        stamps = [e.insertion_ts for e in page.events]
        assert stamps == sorted(stamps)
    # Without ordering the same events come back too.
    _, unordered, _ = poll_all(bus, 25, ordering="none")
    assert sorted(e.raw for e in unordered) == sorted(e.raw for e in events)


@pytest.mark.parametrize(
    "flt, want",
    [
        ({"path": "kind", "value": "a"}, lambda e: e["kind"] == "a"),
        ({"$eq": {"path": "meta.level", "value": 2}}, lambda e: e["meta"]["level"] == 2),
        ({"$not": {"path": "kind", "value": "a"}}, lambda e: e["kind"] != "a"),
        ({"$or": [{"path": "n", "value": 1}, {"path": "n", "value": 5}]}, lambda e: e["n"] in (1, 5)),
        ({"$and": [{"path": "kind", "value": "b"}, {"path": "meta.level", "value": 0}]},
         lambda e: e["kind"] == "b" and e["meta"]["level"] == 0),
        ({"path": "tags.0", "value": "x"}, lambda e: e["tags"][0] == "x"),
    ],
)
def test_filters(bus, flt, want):
    docs = [{"kind": "ab"[n % 2], "n": n, "meta": {"level": n % 3}, "tags": ["xy"[n % 2]]} for n in range(60)]
    assert bus.ingest_raw_batch([json.dumps(d) for d in docs]) == 60
    bus.ingest_raw("not json at all")
    bus.flush()
    _, events, _ = poll_all(bus, 8, filter=json.dumps(flt))
    got = sorted(e.parse()["n"] for e in events)
    assert got == sorted(d["n"] for d in docs if want(d))


def test_results_of_a_page(bus):
    for i in range(3):
        bus.ingest_raw('{"k": %d}' % i)
    bus.flush()
    r = bus.poll(100)
    assert len(r) == 3
    text = repr(r)
    if r.next_id is None:
        assert text == f"PollResponse(events=[...3], next_id=None, has_more={str(r.has_more).lower()})"
    else:
        assert text == f'PollResponse(events=[...3], next_id=Some("{r.next_id}"), has_more={str(r.has_more).lower()})'

    events = r.events
    assert events is not r.events
    events.append(None)
    assert len(r) == 3 and len(r.events) == 3

    e = r.events[0]
    assert repr(e) == f"StoredEvent(id='{e.id}', shard_id={e.shard_id}, insertion_ts={e.insertion_ts})"
    assert r.events[0] is not r.events[0]
    assert r.events[0].raw == e.raw
    for name in ("id", "raw", "insertion_ts", "shard_id"):
        with pytest.raises(AttributeError):
            setattr(e, name, 1)

    # Iterators are independent of each other and of `events`.
    a, b = iter(r), iter(r)
    first_a = next(a)
    assert [x.raw for x in b] == [x.raw for x in r.events]
    assert [first_a.raw] + [x.raw for x in a] == [x.raw for x in r.events]
    with pytest.raises(StopIteration):
        next(a)
    with pytest.raises(StopIteration):
        next(a)


def test_parse_results(bus):
    bus.ingest_raw("[1, 2, 3]")
    bus.ingest_raw('"text"')
    bus.ingest_raw("not json")
    bus.ingest_raw("")
    bus.flush()
    _, events, _ = poll_all(bus, 100)
    by_raw = {e.raw: e for e in events}
    assert by_raw["[1, 2, 3]"].parse() == [1, 2, 3]
    assert by_raw['"text"'].parse() == "text"
    for raw in ("not json", ""):
        with pytest.raises(json.JSONDecodeError):
            by_raw[raw].parse()


def test_payload_that_is_not_utf8(bus, redis_server, prefix):
    # An entry written by another producer whose payload is the two bytes
    # C3 28 (standard base64 "wyg=").
    record = json.dumps({"b": "wyg=", "t": 77, "s": 1}, separators=(",", ":"))
    entry_id = redis_server.cli("XADD", f"{prefix}:shard:1", "*", "d", record, "dedup_id", "x:1:0:0")
    _, events, _ = poll_all(bus, 10)
    assert len(events) == 1
    e = events[0]
    assert (e.id, e.raw, e.insertion_ts, e.shard_id) == (entry_id, "", 77, 1)
    with pytest.raises(json.JSONDecodeError):
        e.parse()


def test_default_prefix(redis_server):
    marker = uuid.uuid4().hex
    before = sum(stream_lengths(redis_server, "orv", 2))
    with orv.Orv(num_shards=2, ring_buffer_capacity=SMALL, redis_url=redis_server.url) as b:
        b.ingest_raw_batch([json.dumps({"m": marker, "i": i}) for i in range(10)])
        b.flush()
    assert sum(stream_lengths(redis_server, "orv", 2)) == before + 10


def test_other_families_are_ignored_with_redis(redis_server, prefix):
    b = orv.Orv(num_shards=1, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=prefix,
                jetstream_url="nats://nowhere", orv_bind_addr="not an address", orv_psk="zz")
    b.ingest_raw("{}")
    b.flush()
    assert stream_lengths(redis_server, prefix, 1) == [1]
    b.shutdown()


def test_every_redis_keyword(redis_server, prefix):
    b = orv.Orv(num_shards=1, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=prefix,
                redis_pipeline_size=1, redis_pool_size=3, redis_connect_timeout_ms=1500,
                redis_command_timeout_ms=2500, redis_max_stream_len=50)
    for _ in range(5):
        assert b.ingest_raw_batch(['{"x": 1}'] * 500) == 500
        b.flush()
    # Trimming is approximate: whole nodes of entries go at once.
    assert int(redis_server.cli("XLEN", f"{prefix}:shard:0")) < 2500
    b.shutdown()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"redis_url": ""}, "invalid configuration: redis adapter: redis url must be non-empty"),
        ({"redis_pipeline_size": 0}, "invalid configuration: redis adapter: redis pipeline_size must be > 0"),
        ({"redis_connect_timeout_ms": 0}, "invalid configuration: redis adapter: redis connect_timeout must be > 0"),
        ({"redis_command_timeout_ms": 0}, "invalid configuration: redis adapter: redis command_timeout must be > 0"),
        ({"redis_url": "", "redis_pipeline_size": 0},
         "invalid configuration: redis adapter: redis url must be non-empty"),
        # The bus's own rules come first.
        ({"redis_url": "", "num_shards": 0}, "invalid configuration: num_shards must be > 0"),
        ({"redis_url": "", "backpressure_mode": "none"}, "Invalid backpressure mode: none"),
    ],
)
def test_redis_configuration_refusals(redis_server, kwargs, message):
    kw = {"num_shards": 1, "ring_buffer_capacity": SMALL, "redis_url": redis_server.url}
    kw.update(kwargs)
    with pytest.raises(ValueError) as info:
        orv.Orv(**kw)
    assert str(info.value) == message


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("url", [f"redis://127.0.0.1:{closed_port()}", "http://127.0.0.1:1"])
def test_redis_that_cannot_be_reached(url):
    with pytest.raises(RuntimeError) as info:
        orv.Orv(num_shards=1, ring_buffer_capacity=SMALL, redis_url=url, redis_connect_timeout_ms=2000)
    assert str(info.value).startswith("connection error: ")


def test_shutdown_and_context_manager_with_redis(redis_server, prefix):
    with orv.Orv(num_shards=2, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=prefix) as b:
        assert b.ingest_raw_batch(['{"n": %d}' % i for i in range(100)]) == 100
    # Shutdown delivers what was still buffered.
    assert sum(stream_lengths(redis_server, prefix, 2)) == 100
    with pytest.raises(RuntimeError, match="^EventBus has been shut down$"):
        b.poll(1)


# Faults: what the bus tells its caller matches what Redis holds.

UNDELIVERED = "flush: fatal error: undelivered events: "


def test_drop_oldest_burst_counts_every_evicted_event(redis_server, prefix):
    b = orv.Orv(num_shards=1, ring_buffer_capacity=1024, redis_url=redis_server.url, redis_prefix=prefix)
    # One batch holds the only shard for all its pushes: the last 1,023 stay.
    assert b.ingest_raw_batch(['{"n": %d}' % i for i in range(300_000)]) == 300_000
    b.flush()
    assert stream_lengths(redis_server, prefix, 1) == [1023]
    s = b.stats()
    assert (s.events_ingested, s.events_dropped) == (300_000, 300_000 - 1023)
    b.shutdown()


def test_flushed_event_is_there_for_the_next_poll(redis_server, prefix):
    b = orv.Orv(num_shards=1, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=prefix)
    try:
        cursor = None
        for i in range(50):
            b.ingest({"round": i})
            b.flush()
            r = b.poll(10, cursor=cursor)
            assert [e.parse() for e in r.events] == [{"round": i}], f"round {i}"
            cursor = r.next_id
    finally:
        b.shutdown()


def test_a_million_events_are_stored_when_flush_returns(redis_server, prefix):
    # A command timeout a loaded machine cannot reach with a batch: a batch
    # that missed it would be lost, and the flush would rightly fail.
    b = orv.Orv(num_shards=4, ring_buffer_capacity=1 << 18, redis_url=redis_server.url, redis_prefix=prefix,
                redis_command_timeout_ms=30_000)
    try:
        for base in range(0, 1_000_000, 100_000):
            assert b.ingest_raw_batch(['{"n":%d}' % i for i in range(base, base + 100_000)]) == 100_000
        b.flush()
        assert sum(stream_lengths(redis_server, prefix, 4)) == 1_000_000
        assert b.stats().events_dropped == 0
    finally:
        b.shutdown()
        redis_server.cli("DEL", *[f"{prefix}:shard:{s}" for s in range(4)])


def expect_nothing_lost_in_silence(b, server, prefix, shards, accepted):
    """Read after shutdown: every accepted event is in Redis or counted."""
    s = b.stats()
    assert s.events_ingested == accepted
    stored = sum(stream_lengths(server, prefix, shards))
    assert stored + s.events_dropped >= accepted, (stored, s.events_dropped)


def eventually(call, seconds=20.0):
    end = time.monotonic() + seconds
    while True:
        try:
            return call()
        except RuntimeError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


@pytest.mark.parametrize("down, up", [("pause", "resume"), ("kill", "start")])
def test_a_server_that_does_not_answer_fails_flush_and_poll_until_it_is_back(private_redis, prefix, down, up):
    # Stopped (every read slower than the command timeout) or killed: flush
    # and poll say so instead of reporting success or an empty end.
    b = orv.Orv(num_shards=2, ring_buffer_capacity=SMALL, redis_url=private_redis.url, redis_prefix=prefix)
    assert b.ingest_raw_batch(['{"n": %d}' % i for i in range(100)]) == 100
    b.flush()
    getattr(private_redis, down)()
    try:
        with pytest.raises(RuntimeError) as polled:
            b.poll(10)
        assert str(polled.value).startswith("adapter error: ")
        assert b.ingest_raw_batch(['{"n": %d}' % i for i in range(100, 200)]) == 100
        with pytest.raises(RuntimeError) as flushed:
            b.flush()
        assert str(flushed.value).startswith(UNDELIVERED)
    finally:
        getattr(private_redis, up)()
    assert b.ingest_raw_batch(['{"n": %d}' % i for i in range(200, 300)]) == 100
    eventually(b.flush)
    _, events, _ = eventually(lambda: poll_all(b, 50))
    assert len(events) >= 200  # at least what was stored before and after the outage
    b.shutdown()
    expect_nothing_lost_in_silence(b, private_redis, prefix, 2, 300)


def test_a_shard_that_cannot_be_read_is_named(redis_server, prefix):
    b = orv.Orv(num_shards=2, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=prefix)
    try:
        redis_server.cli("SET", f"{prefix}:shard:1", "not a stream")
        redis_server.cli("XADD", f"{prefix}:shard:0", "*", "d", '{"r":{"k":1},"t":5,"s":0}')
        r = b.poll(10)
        assert [e.parse() for e in r.events] == [{"k": 1}]
        assert r.failed_shards == [1]
        assert r.has_more is True
        # The failed shard keeps its place: the next page has nothing new and
        # still promises more.
        again = b.poll(10, cursor=r.next_id)
        assert (len(again), again.failed_shards, again.has_more) == (0, [1], True)
        # With no shard readable the poll fails.
        redis_server.cli("DEL", f"{prefix}:shard:0")
        redis_server.cli("SET", f"{prefix}:shard:0", "not a stream either")
        with pytest.raises(RuntimeError, match="^adapter error: "):
            b.poll(10)
    finally:
        b.shutdown()


def test_an_event_beyond_the_servers_bulk_limit_is_counted_and_costs_no_other(private_redis, prefix):
    # Sent, such an event makes the server drop the connection, and every
    # batch of every shard in flight on it with the event.
    private_redis.cli("CONFIG", "SET", "proto-max-bulk-len", "1mb")
    b = orv.Orv(num_shards=4, ring_buffer_capacity=SMALL, redis_url=private_redis.url, redis_prefix=prefix)
    try:
        sent = 0
        for k in range(20):
            sent += b.ingest_raw_batch(['{"k": %d, "i": %d}' % (k, i) for i in range(2000)])
            if k == 10:
                b.ingest_raw('"' + "a" * (1 << 20) + '"')
        assert sent == 40_000
        with pytest.raises(RuntimeError) as flushed:
            b.flush()
        assert str(flushed.value).startswith(UNDELIVERED + "1 (too large for the adapter)"), str(flushed.value)
        b.flush()  # the first one answered once the loss showed; this waits for the rest
        s = b.stats()
        assert (s.events_ingested, s.events_dropped) == (sent + 1, 1)
        assert sum(stream_lengths(private_redis, prefix, 4)) == sent
        _, events, _ = poll_all(b, 1000)
        assert sorted((e.parse()["k"], e.parse()["i"]) for e in events) == [
            (k, i) for k in range(20) for i in range(2000)]
    finally:
        b.shutdown()


def test_a_server_that_turns_the_bus_away_is_quoted(private_redis, prefix):
    b = orv.Orv(num_shards=1, ring_buffer_capacity=SMALL, redis_url=private_redis.url, redis_prefix=prefix)
    try:
        # The one client slot left is this socket's; the bus loses its link
        # and every new one is turned away.
        with socket.create_connection(("127.0.0.1", private_redis.port)) as admin:
            def say(command):
                admin.sendall(command)
                return admin.recv(100)

            assert say(b"CONFIG SET maxclients 1\r\n") == b"+OK\r\n"
            assert say(b"CLIENT KILL TYPE normal SKIPME yes\r\n") == b":1\r\n"
            # The first batch may still meet the killed link, which went
            # without a word; the next meets the refusal.
            for n in range(2):
                b.ingest({"n": n})
                with pytest.raises(RuntimeError) as flushed:
                    b.flush()
            assert "max number of clients reached" in str(flushed.value), str(flushed.value)
            assert say(b"CONFIG SET maxclients 100\r\n") == b"+OK\r\n"
        assert b.stats().events_dropped == 2
    finally:
        b.shutdown()


# An Orv released without shutdown(): what it holds is still delivered, and
# what could not be is named in a ResourceWarning.


def test_an_orv_released_without_shutdown_delivers_what_it_held(redis_server, prefix):
    import gc
    import warnings

    b = orv.Orv(num_shards=2, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=prefix)
    assert b.ingest_raw_batch(['{"n": %d}' % i for i in range(3000)]) == 3000
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del b
        gc.collect()
    assert [str(w.message) for w in caught] == []
    assert sum(stream_lengths(redis_server, prefix, 2)) == 3000


RELEASED_AT_EXIT = """
import sys
import orv

bus = orv.Orv(num_shards=2, ring_buffer_capacity=1 << 14, redis_url=sys.argv[1], redis_prefix=sys.argv[2])
assert bus.ingest_raw_batch(['{"n": %d}' % i for i in range(5000)]) == 5000
if sys.argv[3] == "cycle":
    # Reached only by the collector, at exit.
    holder = {"bus": bus}
    holder["self"] = holder
    del holder
    del bus
print("exiting")
"""


@pytest.mark.parametrize("how", ["global", "cycle"])
def test_an_orv_still_alive_at_interpreter_exit_delivers_what_it_held(redis_server, how):
    import subprocess
    import sys

    prefix = fresh_prefix("exit")
    out = subprocess.run([sys.executable, "-W", "always", "-c", RELEASED_AT_EXIT, redis_server.url, prefix, how],
                         capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "exiting", "")
    assert sum(stream_lengths(redis_server, prefix, 2)) == 5000


# A daemon thread lets go of the last reference of an Orv while the main
# thread exits: the bus's shutdown then runs with the interpreter lock
# released, the interpreter begins to finalize meanwhile (a collected cycle
# keeps it there until the daemon thread is gone or parked), and the retake
# ends the daemon thread. The reference is one that waits in the binding's
# release queue (an entry applies it), one a binding object holds (its drop
# releases it at once), or one in a std container whose destructor lets no
# unwind through (the thread is parked there instead).
RELEASED_BY_A_DAEMON_AT_EXIT = """
import atexit
import gc
import os
import sys
import threading
import time

import orv
import _orv_testext as t

# Between `entering` and the release, only the release's own wait lets the
# main thread run (and begin to finalize).
sys.setswitchinterval(1000)
armed = threading.Event()
go = threading.Event()
entering = threading.Event()
holder = []


def hold():
    holder.append(threading.get_native_id())
    bus = orv.Orv(num_shards=1, ring_buffer_capacity=1 << 14, redis_url=sys.argv[1], redis_prefix=sys.argv[2])
    print("ready", flush=True)
    sys.stdin.readline()
    assert bus.ingest_raw_batch(['{"n": %d}' % i for i in range(100)]) == 100
    if sys.argv[3] == "release_queue":
        t.drop_while_locked(bus)
        release = lambda: t.refcount(None)  # noqa: E731
    elif sys.argv[3] == "factory_table":
        # The last reference in a table of the binding's (a std container)
        # that goes with the daemon runtime.
        mesh = orv.OrvMesh("127.0.0.1:0", "6a" * 32)
        kept = [orv.DaemonRuntime(mesh)]
        kept[0].register_factory("k", lambda held=bus: held)
        release = kept.clear
    else:
        kept = [t.Holder(bus)]
        release = kept.clear
    del bus  # the reference above is the last
    armed.set()
    go.wait()
    print("entering", flush=True)  # its write lets go of the lock: before the main thread may go on
    entering.set()
    release()


threading.Thread(target=hold, daemon=True).start()
armed.wait()


def at_exit():
    go.set()
    entering.wait()


atexit.register(at_exit)


def _ended(task=lambda: f"/proc/self/task/{holder[0]}"):
    # Gone, or parked where its unwind could not pass (its name says so).
    try:
        with open(task() + "/comm") as f:
            return f.read() == "orv-parked\\n"
    except (FileNotFoundError, ProcessLookupError):
        # A task that is ending can answer either.
        return True


class Linger:
    def __del__(self, gone=_ended, sleep=time.sleep, now=time.monotonic):
        end = now() + 60
        while not gone() and now() < end:
            sleep(0.01)


gc.collect()
linger = Linger()
linger.cycle = linger
del linger
print("exiting", flush=True)
"""


@pytest.mark.parametrize("redis_then", ["resumed", "killed"])
@pytest.mark.parametrize("last_reference", ["release_queue", "binding_object", "factory_table"])
def test_an_orv_released_by_a_daemon_thread_at_exit(private_redis, prefix, last_reference, redis_then):
    import os
    import signal
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-W", "always", "-c", RELEASED_BY_A_DAEMON_AT_EXIT, private_redis.url,
                              prefix, last_reference], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        # Stopped, the server keeps the shutdown waiting until the child's
        # interpreter has begun to finalize.
        private_redis.pause()
        child.stdin.write("\n")
        child.stdin.flush()
        assert [child.stdout.readline() for _ in range(2)] == ["exiting\n", "entering\n"]
        time.sleep(0.3)
        if redis_then == "resumed":
            private_redis.resume()
        else:
            # Killed while stopped: nothing more is answered.
            os.kill(private_redis.proc.pid, signal.SIGKILL)
            private_redis.proc.wait()
        out, err = child.communicate(timeout=120)
    finally:
        private_redis.resume()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out) == (0, ""), err
    if redis_then == "resumed":
        assert err == ""
        assert int(private_redis.cli("XLEN", f"{prefix}:shard:0")) == 100
    else:
        assert "ResourceWarning: Orv released without shutdown(): its shutdown dropped 100 events" in err, err


def test_an_orv_released_while_redis_is_away_warns_what_it_dropped(private_redis, prefix):
    import gc

    b = orv.Orv(num_shards=1, ring_buffer_capacity=SMALL, redis_url=private_redis.url, redis_prefix=prefix,
                redis_command_timeout_ms=200)
    private_redis.kill()
    assert b.ingest_raw_batch(['{"n": %d}' % i for i in range(100)]) == 100
    with pytest.warns(ResourceWarning) as caught:
        del b
        gc.collect()
    assert len(caught) == 1
    text = str(caught[0].message)
    assert text.startswith("Orv released without shutdown(): its shutdown "), text
    assert "100 events" in text, text


def test_init_against_a_stopped_server_times_out(private_redis):
    # Stopped with SIGSTOP: the connection is accepted and nothing answers,
    # for the whole adapter init timeout.
    private_redis.pause()
    try:
        with pytest.raises(RuntimeError) as info:
            orv.Orv(num_shards=1, ring_buffer_capacity=SMALL, redis_url=private_redis.url)
    finally:
        private_redis.resume()
    assert str(info.value) == "fatal error: adapter init timed out"

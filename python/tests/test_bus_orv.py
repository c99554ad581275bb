"""The Orv bus class over the no-op adapter: construction keywords, their
defaults and refusals, ingestion, polling arguments, results, shutdown and the
context manager."""

import collections
import collections.abc
import inspect
import os

import pytest

import orv
from orv import _orv

NOTE = "while processing '{}'"
SHUT = "EventBus has been shut down"
PSK = "ab" * 32
KEY = "cd" * 32

KEYWORDS = [
    "num_shards", "ring_buffer_capacity", "backpressure_mode", "redis_url", "redis_prefix",
    "redis_pipeline_size", "redis_pool_size", "redis_connect_timeout_ms", "redis_command_timeout_ms",
    "redis_max_stream_len", "jetstream_url", "jetstream_prefix", "jetstream_connect_timeout_ms",
    "jetstream_request_timeout_ms", "jetstream_max_messages", "jetstream_max_bytes", "jetstream_max_age_ms",
    "jetstream_replicas", "orv_bind_addr", "orv_peer_addr", "orv_psk", "orv_role", "orv_peer_public_key",
    "orv_secret_key", "orv_public_key", "orv_reliability", "orv_heartbeat_interval_ms",
    "orv_session_timeout_ms", "orv_batched_io", "orv_packet_pool_size",
]


# Rings of the default size take a while to allocate; the tests that do not
# look at the size use small ones.
SMALL = 1 << 14


def small(**kwargs):
    kwargs.setdefault("ring_buffer_capacity", SMALL)
    return orv.Orv(**kwargs)


@pytest.fixture
def bus():
    b = small(num_shards=4)
    yield b
    b.shutdown()


def refused(exc, call):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    return info.value


# Construction.

def test_class_surface():
    assert orv.Orv is _orv.Orv
    assert _orv.Orv.__module__ == "_orv"
    assert _orv.Orv.__doc__.startswith("High-performance event bus for Python.")
    sig = inspect.signature(orv.Orv)
    assert list(sig.parameters) == KEYWORDS
    assert all(p.default is None for p in sig.parameters.values())
    assert _orv.__all__[:8] == ["Orv", "IngestResult", "StoredEvent", "PollResponse", "Stats", "OrvKeypair",
                                "RedisStreamDedup", "generate_orv_keypair"]


def test_defaults():
    b = orv.Orv()
    assert repr(b) == "Orv(active)"
    assert b.num_shards() == os.cpu_count()
    s = b.stats()
    assert (s.events_ingested, s.events_dropped, s.batches_dispatched) == (0, 0, 0)
    b.shutdown()


def test_every_keyword_as_none_is_the_default():
    b = orv.Orv(**{k: None for k in KEYWORDS})
    assert b.num_shards() == os.cpu_count()
    b.shutdown()


def test_keywords_may_be_positional():
    b = orv.Orv(3, 1024, "drop_newest")
    assert b.num_shards() == 3
    b.shutdown()


def one_big_batch(**kwargs):
    """Ingests 20,000 events in one batch into a bus with one shard, which
    fills its ring under one lock; the count taken and the stats after."""
    n = 20000
    b = orv.Orv(num_shards=1, **kwargs)
    try:
        accepted = b.ingest_raw_batch(['{"n":%d}' % i for i in range(n)])
        return n, accepted, b.stats()
    finally:
        b.shutdown()


@pytest.mark.parametrize("capacity", [1024, 1 << 20])
def test_accepted_capacities(capacity):
    # A ring takes about its capacity in one batch (the drain may free a
    # little room meanwhile); the large one takes the whole batch.
    n, accepted, s = one_big_batch(ring_buffer_capacity=capacity, backpressure_mode="drop_newest")
    if capacity < n:
        assert 0 < accepted <= 2 * capacity
    else:
        assert accepted == n
    assert (s.events_ingested, s.events_dropped) == (accepted, n - accepted)


@pytest.mark.parametrize("mode", ["drop_newest", "drop_oldest", "fail_producer"])
def test_backpressure_modes(mode):
    # drop_oldest makes room for every new event; the other two refuse what
    # does not fit and count it.
    n, accepted, s = one_big_batch(ring_buffer_capacity=1024, backpressure_mode=mode)
    assert s.events_ingested == accepted
    if mode == "drop_oldest":
        assert accepted == n
    else:
        assert 0 < accepted <= 2 * 1024
        assert s.events_dropped == n - accepted


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"num_shards": 0}, "invalid configuration: num_shards must be > 0"),
        ({"ring_buffer_capacity": 0}, "invalid configuration: ring_buffer_capacity must be a power of 2"),
        ({"ring_buffer_capacity": 512}, "invalid configuration: ring_buffer_capacity must be >= 1024"),
        ({"ring_buffer_capacity": 1536}, "invalid configuration: ring_buffer_capacity must be a power of 2"),
        ({"ring_buffer_capacity": 3000}, "invalid configuration: ring_buffer_capacity must be a power of 2"),
        ({"backpressure_mode": "Drop_Newest"}, "Invalid backpressure mode: Drop_Newest"),
        ({"backpressure_mode": "sample"}, "Invalid backpressure mode: sample"),
        ({"backpressure_mode": ""}, "Invalid backpressure mode: "),
        # The mode is checked before any adapter keyword.
        ({"backpressure_mode": "x", "orv_bind_addr": "nope"}, "Invalid backpressure mode: x"),
        # Adapter keywords are checked before the configuration.
        ({"num_shards": 0, "orv_bind_addr": "nope"}, "Invalid orv_bind_addr: invalid socket address syntax"),
    ],
)
def test_configuration_refusals(kwargs, message):
    assert str(refused(ValueError, lambda: orv.Orv(**kwargs))) == message


@pytest.mark.parametrize(
    "kwargs, exc, message, argument",
    [
        ({"num_shards": 65536}, OverflowError, "out of range integral type conversion attempted", "num_shards"),
        ({"num_shards": -1}, OverflowError, "out of range integral type conversion attempted", "num_shards"),
        ({"num_shards": "4"}, TypeError, "'str' object cannot be interpreted as an integer", "num_shards"),
        ({"num_shards": 4.0}, TypeError, "'float' object cannot be interpreted as an integer", "num_shards"),
        ({"ring_buffer_capacity": -1}, OverflowError, "can't convert negative int to unsigned",
         "ring_buffer_capacity"),
        ({"ring_buffer_capacity": 1 << 64}, OverflowError, "int too big to convert", "ring_buffer_capacity"),
        ({"backpressure_mode": 1}, TypeError, "'int' object is not an instance of 'str'", "backpressure_mode"),
        ({"redis_url": b"redis://x"}, TypeError, "'bytes' object is not an instance of 'str'", "redis_url"),
        ({"redis_pipeline_size": -5}, OverflowError, "can't convert negative int to unsigned",
         "redis_pipeline_size"),
        ({"jetstream_max_bytes": "1"}, TypeError, "'str' object cannot be interpreted as an integer",
         "jetstream_max_bytes"),
        ({"jetstream_max_messages": 1 << 63}, OverflowError, "int too big to convert",
         "jetstream_max_messages"),
        ({"orv_batched_io": 1}, TypeError, "'int' object is not an instance of 'bool'", "orv_batched_io"),
        ({"orv_packet_pool_size": -1}, OverflowError, "can't convert negative int to unsigned",
         "orv_packet_pool_size"),
        # Conversion comes before every check: a bad mode does not hide it.
        ({"backpressure_mode": "x", "orv_psk": 5}, TypeError, "'int' object is not an instance of 'str'", "orv_psk"),
    ],
)
def test_argument_conversion_refusals(kwargs, exc, message, argument):
    e = refused(exc, lambda: orv.Orv(**kwargs))
    assert str(e) == message
    assert e.__notes__ == [NOTE.format(argument)]


def test_binding_refusals():
    e = refused(TypeError, lambda: orv.Orv(num_shard=4))
    assert str(e) == "Orv.__new__() got an unexpected keyword argument 'num_shard'"
    e = refused(TypeError, lambda: orv.Orv(*range(31)))
    assert str(e) == "Orv.__new__() takes from 0 to 30 positional arguments but 31 were given"
    e = refused(TypeError, lambda: orv.Orv(4, num_shards=4))
    assert str(e) == "Orv.__new__() got multiple values for argument 'num_shards'"


JETSTREAM = "JetStream support not enabled. Rebuild with --features jetstream"


@pytest.mark.parametrize("url", ["", "nats://127.0.0.1:4222"])
def test_jetstream_url_is_refused(url):
    assert str(refused(RuntimeError, lambda: orv.Orv(jetstream_url=url))) == JETSTREAM
    # Before the transport family is looked at.
    assert str(refused(RuntimeError, lambda: orv.Orv(jetstream_url=url, orv_bind_addr="bad"))) == JETSTREAM


def test_other_jetstream_keywords_are_ignored():
    b = small(num_shards=1, jetstream_prefix="p", jetstream_max_bytes=-1, jetstream_max_messages=-5,
                jetstream_connect_timeout_ms=0, jetstream_request_timeout_ms=0, jetstream_max_age_ms=0,
                jetstream_replicas=0)
    assert repr(b) == "Orv(active)"
    b.shutdown()


def test_transport_keywords_without_bind_addr_are_ignored():
    b = small(num_shards=1, orv_peer_addr="not an address", orv_psk="zz", orv_role="Boss",
                orv_reliability="max", orv_heartbeat_interval_ms=0, orv_packet_pool_size=0)
    assert repr(b) == "Orv(active)"
    b.shutdown()


def transport(**kw):
    base = {"orv_bind_addr": "127.0.0.1:0", "orv_peer_addr": "127.0.0.1:9", "orv_psk": PSK,
            "orv_role": "initiator", "orv_peer_public_key": KEY}
    base.update(kw)
    return {k: v for k, v in base.items() if v is not None}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (transport(orv_bind_addr="localhost:4000"), "Invalid orv_bind_addr: invalid socket address syntax"),
        (transport(orv_bind_addr="127.0.0.1"), "Invalid orv_bind_addr: invalid socket address syntax"),
        (transport(orv_peer_addr=None), "orv_peer_addr is required"),
        (transport(orv_peer_addr="peer:1"), "Invalid orv_peer_addr: invalid socket address syntax"),
        (transport(orv_psk=None), "orv_psk is required"),
        (transport(orv_psk="ab" * 31), "orv_psk must be exactly 32 bytes"),
        (transport(orv_psk="a" * 63), "Invalid orv_psk hex: Odd number of digits"),
        (transport(orv_psk="ab" * 31 + "zz"), "Invalid orv_psk hex: Invalid character 'z' at position 62"),
        (transport(orv_psk="ab" * 33), "orv_psk must be exactly 32 bytes"),
        (transport(orv_role=None), "orv_role is required"),
        (transport(orv_role="Initiator"), "Invalid orv_role: Initiator. Use 'initiator' or 'responder'"),
        (transport(orv_peer_public_key=None), "orv_peer_public_key is required for initiator"),
        (transport(orv_peer_public_key=None, orv_secret_key=KEY, orv_public_key=KEY),
         "orv_peer_public_key is required for initiator"),
        (transport(orv_peer_public_key="0x" + KEY), "Invalid orv_peer_public_key hex: Invalid character 'x' at position 1"),
        (transport(orv_peer_public_key="ab"), "orv_peer_public_key must be exactly 32 bytes"),
        (transport(orv_role="responder"), "orv_secret_key is required for responder"),
        (transport(orv_role="responder", orv_secret_key=KEY), "orv_public_key is required for responder"),
        (transport(orv_role="responder", orv_public_key=KEY), "orv_secret_key is required for responder"),
        (transport(orv_role="responder", orv_secret_key="g" * 64, orv_public_key="x"),
         "Invalid orv_secret_key hex: Invalid character 'g' at position 0"),
        (transport(orv_role="responder", orv_secret_key="ab", orv_public_key="x"),
         "orv_secret_key must be exactly 32 bytes"),
        (transport(orv_role="responder", orv_secret_key="g" * 64), "orv_public_key is required for responder"),
        (transport(orv_role="responder", orv_secret_key="ab"), "orv_public_key is required for responder"),
        (transport(orv_role="responder", orv_secret_key=KEY, orv_public_key="x"),
         "Invalid orv_public_key hex: Odd number of digits"),
        (transport(orv_role="responder", orv_secret_key=KEY, orv_public_key="abcd"),
         "orv_public_key must be exactly 32 bytes"),
        (transport(orv_reliability="Full"), "Invalid orv_reliability: Full. Use 'none', 'light', or 'full'"),
    ],
)
def test_transport_keyword_refusals(kwargs, message):
    assert str(refused(ValueError, lambda: orv.Orv(num_shards=1, **kwargs))) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        transport(),
        transport(orv_bind_addr="[::1]:0", orv_peer_addr="[::1]:9", orv_psk=PSK.upper()),
        transport(orv_role="responder", orv_peer_public_key=None, orv_secret_key=KEY, orv_public_key=KEY.upper()),
        transport(orv_reliability="none"),
        transport(orv_reliability="light", orv_batched_io=True),
        transport(orv_reliability="full", orv_heartbeat_interval_ms=100, orv_session_timeout_ms=1000),
    ],
)
def test_transport_keywords_that_pass_their_checks(kwargs):
    # Past the keyword checks every refusal comes from building the adapter,
    # as a RuntimeError; a pool of 0 makes that fail before anything is bound
    # or dialled.
    e = refused(RuntimeError, lambda: orv.Orv(num_shards=1, orv_packet_pool_size=0, **kwargs))
    assert str(e) == "fatal error: invalid config: packet_pool_size must be > 0"


# Ingestion over the no-op adapter.

def test_ingest_forms(bus):
    r = bus.ingest({"a": 1})
    assert isinstance(r, orv.IngestResult)
    assert 0 <= r.shard_id < 4
    assert repr(r) == f"IngestResult(shard_id={r.shard_id}, timestamp={r.timestamp})"
    assert isinstance(bus.ingest(collections.OrderedDict(b=2)), orv.IngestResult)
    assert isinstance(bus.ingest({}), orv.IngestResult)
    assert isinstance(bus.ingest_raw(""), orv.IngestResult)
    assert isinstance(bus.ingest_raw("not json"), orv.IngestResult)
    assert isinstance(bus.ingest_raw("snow \u2603"), orv.IngestResult)
    assert bus.ingest_raw_batch([]) == 0
    assert bus.ingest_raw_batch(["1", "2", "3"]) == 3
    assert bus.ingest_raw_batch(("4", "5")) == 2
    s = bus.stats()
    assert (s.events_ingested, s.events_dropped) == (11, 0)


class LyingLength(collections.abc.Sequence):
    # Claims far more items than it yields.
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        raise IndexError


def test_ingest_batch_from_a_sequence_that_lies_about_its_length(bus):
    assert bus.ingest_raw_batch(LyingLength(["1", "2"])) == 2
    assert bus.stats().events_ingested == 2


def test_same_payload_same_shard_increasing_timestamps(bus):
    results = [bus.ingest_raw('{"k":1}') for _ in range(5)]
    assert len({r.shard_id for r in results}) == 1
    stamps = [r.timestamp for r in results]
    assert stamps == sorted(set(stamps))


@pytest.mark.parametrize(
    "call, exc, message, argument",
    [
        (lambda b: b.ingest([1]), TypeError, "'list' object is not an instance of 'dict'", "event"),
        (lambda b: b.ingest(collections.ChainMap({})), TypeError,
         "'ChainMap' object is not an instance of 'dict'", "event"),
        (lambda b: b.ingest(None), TypeError, "'None' is not an instance of 'dict'", "event"),
        (lambda b: b.ingest_raw(b"{}"), TypeError, "'bytes' object is not an instance of 'str'", "json"),
        (lambda b: b.ingest_raw_batch("abc"), TypeError, "Can't extract `str` to `Vec`", "events"),
        (lambda b: b.ingest_raw_batch({"a"}), TypeError, "'set' object is not an instance of 'Sequence'", "events"),
        (lambda b: b.ingest_raw_batch(["a", 2]), TypeError, "'int' object is not an instance of 'str'", "events"),
        (lambda b: b.ingest_raw("\ud800"), UnicodeEncodeError, None, "json"),
    ],
)
def test_ingest_argument_refusals(bus, call, exc, message, argument):
    e = refused(exc, lambda: call(bus))
    if message is not None:
        assert str(e) == message
    assert e.__notes__ == [NOTE.format(argument)]
    # Nothing of a refused batch went in, not even its first item.
    assert bus.stats().events_ingested == 0


def test_ingest_binding_refusals(bus):
    assert str(refused(TypeError, lambda: bus.ingest())) == "Orv.ingest() missing 1 required positional argument: " \
                                                           "'event'"
    assert str(refused(TypeError, lambda: bus.ingest_raw(json="{}", extra=1))) == \
        "Orv.ingest_raw() got an unexpected keyword argument 'extra'"
    assert str(refused(TypeError, lambda: bus.stats(1))) == "Orv.stats() takes 0 positional arguments but 1 was given"


@pytest.mark.parametrize(
    "event, text",
    [
        ({"x": float("nan")}, '{"x": NaN}'),
        ({"x": float("inf")}, '{"x": Infinity}'),
        ({"a": [1, {"b": float("-inf")}]}, '{"a": [1, {"b": -Infinity}]}'),
    ],
)
def test_ingest_takes_what_json_dumps_writes(event, text):
    # The text json.dumps makes is ingested unparsed, NaN and the
    # infinities included, as ingest_raw would take it.
    b = small(num_shards=1)
    assert isinstance(b.ingest(event), orv.IngestResult)
    assert b.stats().events_ingested == 1
    b.shutdown()


def test_ingest_propagates_json_errors(bus):
    e = refused(TypeError, lambda: bus.ingest({"x": object()}))
    assert "is not JSON serializable" in str(e)
    loop = {}
    loop["self"] = loop
    assert str(refused(ValueError, lambda: bus.ingest(loop))) == "Circular reference detected"
    bus.shutdown()
    # The serialisation runs before the shut-down check.
    refused(TypeError, lambda: bus.ingest({"x": object()}))


def test_ingest_text_is_json_dumps(bus):
    # json.dumps' default form: ASCII only, ", " and ": " separators.
    import json as jsonmod

    seen = []
    original = jsonmod.dumps

    def spy(obj, *args, **kwargs):
        text = original(obj, *args, **kwargs)
        seen.append((args, kwargs, text))
        return text

    jsonmod.dumps = spy
    try:
        bus.ingest({"a": [1, 2], "b": "\u00e9"})
    finally:
        jsonmod.dumps = original
    assert seen == [((), {}, '{"a": [1, 2], "b": "\\u00e9"}')]


def test_ingest_refuses_a_dumps_result_that_is_not_text(bus):
    import json as jsonmod

    original = jsonmod.dumps
    jsonmod.dumps = lambda obj: b"{}"
    try:
        e = refused(TypeError, lambda: bus.ingest({}))
    finally:
        jsonmod.dumps = original
    assert str(e) == "'bytes' object is not an instance of 'str'"


def test_overflowing_a_ring():
    # One batch fills the ring of the only shard under its lock: drop_newest
    # keeps what fits, drop_oldest takes every event and counts the ones it
    # pushed out, since their producer was told they were stored.
    n = 20000
    events = ['{"n":%d}' % i for i in range(n)]
    newest = orv.Orv(num_shards=1, ring_buffer_capacity=1024, backpressure_mode="drop_newest")
    accepted = newest.ingest_raw_batch(events)
    assert 0 < accepted <= 1024 * 2
    s = newest.stats()
    assert (s.events_ingested, s.events_dropped) == (accepted, n - accepted)
    newest.shutdown()

    oldest = orv.Orv(num_shards=1, ring_buffer_capacity=1024)
    assert oldest.ingest_raw_batch(events) == n
    s = oldest.stats()
    assert (s.events_ingested, s.events_dropped) == (n, n - 1023)
    oldest.shutdown()
    # Stored by the adapter (the no-op one) or counted dropped, nothing else.
    s = oldest.stats()
    assert s.events_ingested == n
    assert s.events_dropped == n - 1023


@pytest.mark.parametrize("mode", ["drop_newest", "fail_producer"])
def test_single_ingest_into_a_full_ring(mode):
    b = orv.Orv(num_shards=1, ring_buffer_capacity=1024, backpressure_mode=mode)
    events = ["x"] * 5000
    # The ring drains concurrently; right after a batch that filled it, a
    # single event finds it full. Nothing runs between the two calls, and a
    # busy machine may still need many tries before the drain is slow enough.
    for _ in range(5000):
        before = b.stats().events_dropped
        accepted = b.ingest_raw_batch(events)
        try:
            b.ingest_raw("x")
        except RuntimeError as e:
            assert str(e) == "backpressure: ring buffer full"
            assert b.stats().events_dropped == before + (len(events) - accepted) + 1
            break
    else:
        pytest.fail("the ring never stayed full")
    b.shutdown()


# Polling arguments and results over the no-op adapter.

def test_poll_of_a_fresh_bus(bus):
    for r in [bus.poll(10), bus.poll(limit=10, ordering="none"), bus.poll(0, None, None, "insertion_ts")]:
        assert isinstance(r, orv.PollResponse)
        assert len(r) == 0
        assert r.events == []
        assert r.next_id is None
        assert r.has_more is False
        assert r.failed_shards == []
        assert repr(r) == "PollResponse(events=[...0], next_id=None, has_more=false)"


def test_poll_filters_that_parse(bus):
    for text in [
        '{"path": "a.b", "value": 1}',
        '{"$eq": {"path": "a", "value": [1, {"x": null}]}}',
        '{"$and": []}',
        '{"$or": [{"path": "a", "value": 1}, {"$not": {"path": "b", "value": "x"}}]}',
        ' \n\t{"path": "a", "value": true}\r\n ',
    ]:
        assert len(bus.poll(5, filter=text)) == 0


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"filter": '{"path": "a"}'}, ValueError, "data did not match any variant of untagged enum Filter"),
        ({"filter": '{"value": 1}'}, ValueError, "data did not match any variant of untagged enum Filter"),
        ({"filter": "[]"}, ValueError, "data did not match any variant of untagged enum Filter"),
        # A member a form names may appear once.
        ({"filter": '{"path": "a", "path": "b", "value": 1}'}, ValueError,
         "data did not match any variant of untagged enum Filter"),
        ({"filter": '{"path": "a", "value": 1, "value": 2}'}, ValueError,
         "data did not match any variant of untagged enum Filter"),
        ({"filter": '{"$not": {"$eq": {"value": 1, "path": "a", "path": "a"}}}'}, ValueError,
         "data did not match any variant of untagged enum Filter"),
        ({"filter": '{"path": "a", "value": 1} x'}, ValueError, "trailing characters at line 1 column 27"),
        ({"filter": '{"path": '}, ValueError, "EOF while parsing a value at line 1 column 9"),
        ({"ordering": "INSERTION_TS"}, ValueError, "Invalid ordering: INSERTION_TS. Use 'none' or 'insertion_ts'"),
        ({"ordering": ""}, ValueError, "Invalid ordering: . Use 'none' or 'insertion_ts'"),
        ({"cursor": "%%%"}, RuntimeError, None),
    ],
)
def test_poll_refusals(bus, kwargs, exc, message):
    e = refused(exc, lambda: bus.poll(10, **kwargs))
    if message is not None:
        assert str(e) == message
    else:
        assert str(e).startswith("invalid cursor: ")


@pytest.mark.parametrize(
    "call, exc, message, argument",
    [
        (lambda b: b.poll(-1), OverflowError, "can't convert negative int to unsigned", "limit"),
        (lambda b: b.poll(1.5), TypeError, "'float' object cannot be interpreted as an integer", "limit"),
        (lambda b: b.poll(1 << 64), OverflowError, "int too big to convert", "limit"),
        (lambda b: b.poll(1, cursor=5), TypeError, "'int' object is not an instance of 'str'", "cursor"),
        (lambda b: b.poll(1, filter={"path": "a"}), TypeError, "'dict' object is not an instance of 'str'", "filter"),
        (lambda b: b.poll(1, ordering=0), TypeError, "'int' object is not an instance of 'str'", "ordering"),
        # Conversions run in argument order, before the filter text is read.
        (lambda b: b.poll(1, filter="{", ordering=0), TypeError, "'int' object is not an instance of 'str'",
         "ordering"),
    ],
)
def test_poll_argument_refusals(bus, call, exc, message, argument):
    e = refused(exc, lambda: call(bus))
    assert str(e) == message
    assert e.__notes__ == [NOTE.format(argument)]


def test_poll_binding_refusals(bus):
    assert str(refused(TypeError, lambda: bus.poll())) == "Orv.poll() missing 1 required positional argument: 'limit'"
    assert str(refused(TypeError, lambda: bus.poll(1, order="none"))) == \
        "Orv.poll() got an unexpected keyword argument 'order'"


def test_poll_response_iteration_when_empty(bus):
    r = bus.poll(10)
    it = iter(r)
    assert iter(it) is it
    assert type(it).__name__ == "EventIterator"
    assert not hasattr(_orv, "EventIterator")
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert r.events is not r.events


def test_flush_and_stats(bus):
    assert bus.flush() is None
    assert bus.flush() is None
    s = bus.stats()
    assert isinstance(s, orv.Stats)
    assert repr(s) == "Stats(events_ingested=0, events_dropped=0, batches_dispatched=0)"
    bus.ingest_raw_batch(["a", "b"])
    bus.flush()
    s = bus.stats()
    assert s.events_ingested == 2
    assert s.batches_dispatched >= 1


@pytest.mark.parametrize("cls", [orv.IngestResult, orv.StoredEvent, orv.PollResponse, orv.Stats])
def test_result_classes_are_not_constructible(cls):
    with pytest.raises(TypeError, match="^cannot create '_orv.%s' instances$" % cls.__name__):
        cls()


def test_result_attributes_are_read_only(bus):
    r = bus.ingest_raw("x")
    for obj, name in [(r, "shard_id"), (r, "timestamp"), (bus.stats(), "events_ingested"),
                      (bus.poll(1), "has_more"), (bus.poll(1), "next_id"), (bus.poll(1), "events"),
                      (bus.poll(1), "failed_shards")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


# Shutdown and the context manager.

def test_shutdown_state():
    b = small(num_shards=2)
    assert b.shutdown() is None
    assert b.shutdown() is None
    assert repr(b) == "Orv(shutdown)"
    calls = [
        lambda: b.num_shards(),
        lambda: b.ingest({}),
        lambda: b.ingest_raw("{}"),
        lambda: b.ingest_raw_batch([]),
        lambda: b.ingest_raw_batch(["a"]),
        lambda: b.poll(1),
        lambda: b.poll(1, filter="not json", ordering="bad"),
        lambda: b.flush(),
    ]
    for call in calls:
        assert str(refused(RuntimeError, call)) == SHUT
    # The final counts stay readable.
    assert repr(b.stats()) == "Stats(events_ingested=0, events_dropped=0, batches_dispatched=0)"
    # Argument conversion still comes first.
    refused(TypeError, lambda: b.poll(1, filter=3))
    refused(TypeError, lambda: b.ingest_raw_batch("abc"))
    assert b.__enter__() is b


def test_context_manager():
    with small(num_shards=2) as b:
        assert repr(b) == "Orv(active)"
        b.ingest_raw("x")
    assert repr(b) == "Orv(shutdown)"
    assert str(refused(RuntimeError, b.num_shards)) == SHUT

    created = small(num_shards=1)
    with created as same:
        assert same is created


def test_exception_in_with_block_propagates():
    marker = ValueError("boom")
    with pytest.raises(ValueError) as info:
        with small(num_shards=1) as b:
            raise marker
    assert info.value is marker
    assert repr(b) == "Orv(shutdown)"


def test_exit_arguments():
    b = small(num_shards=1)
    e = refused(TypeError, lambda: b.__exit__(1, None, None))
    assert str(e) == "'int' object is not an instance of 'type'"
    assert e.__notes__ == [NOTE.format("_exc_type")]
    assert repr(b) == "Orv(active)"
    assert b.__exit__(ValueError, ValueError(), None) is False
    assert repr(b) == "Orv(shutdown)"
    assert b.__exit__() is False


def test_dropping_an_active_bus():
    b = small(num_shards=2)
    b.ingest_raw_batch(["a"] * 100)
    del b

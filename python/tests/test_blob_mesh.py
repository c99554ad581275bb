"""The mesh blob adapter from Python: construction and overflow settings,
the blocking data calls (with the interpreter lock released), and the
awaitable twin over the same store."""

import asyncio
import subprocess
import threading

import pytest

from orv._orv import (AsyncMeshBlobAdapter, BlobError, BlobRef, Encoding, MeshBlobAdapter, Redex)

DEFAULTS = {"enabled": False, "high_water_ratio": 0.85, "low_water_ratio": 0.7, "max_pushes_per_tick": 16,
            "scope": "mesh", "tick_interval_ms": 30000}
ALLOWED = '["enabled", "high_water_ratio", "low_water_ratio", "max_pushes_per_tick", "scope", "tick_interval_ms"]'
MISSING_ENABLED = ("overflow: dict form requires explicit 'enabled' key (True or False); pass overflow=True for the "
                   "simple master-switch case")
REPAIR_KEYS = ["stripes_walked", "stripes_already_healthy", "stripes_repaired", "chunks_restored",
               "stripes_unrecoverable", "replicated_stripes_skipped", "replicated_leaves_skipped"]


def b3(data):
    """BLAKE3 from b3sum, an independent implementation."""
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def small(data, uri="mesh://t"):
    return BlobRef(uri, b3(data), len(data))


@pytest.fixture
def adapter():
    return MeshBlobAdapter(Redex(), "mesh-app")


def test_construction_defaults_repr_and_metrics(adapter):
    for a in (adapter, MeshBlobAdapter(Redex(), "a", overflow=None), MeshBlobAdapter(Redex(), "a", overflow=False)):
        assert a.overflow_config == DEFAULTS
        assert list(a.overflow_config) == list(DEFAULTS)
        assert a.overflow_enabled is False and a.overflow_active is False
    assert MeshBlobAdapter(Redex(), "a", overflow=True).overflow_config == dict(DEFAULTS, enabled=True)
    assert adapter.adapter_id == "mesh-app"
    assert repr(adapter) == 'MeshBlobAdapter(id="mesh-app")'
    assert repr(MeshBlobAdapter(Redex(), 'a"b\\')) == 'MeshBlobAdapter(id="a\\"b\\\\")'
    text = adapter.prometheus_text()
    assert 'duzarirad_blobs_stored_total{adapter="mesh-app"} 0' in text
    assert "duzarirad_blob_gc_pending" in text
    assert adapter.tree_node_cache_stats() is None
    assert MeshBlobAdapter(Redex(), "a", tree_node_cache_bytes=1 << 20).tree_node_cache_stats() == (0, 0, 0, 0)


@pytest.mark.parametrize("kwargs, exc, text, note", [
    ({"persistent": 1}, TypeError, None, "persistent"),
    ({"tree_node_cache_bytes": -1}, OverflowError, None, "tree_node_cache_bytes"),
    ({"tree_node_cache_bytes": 1.5}, TypeError, None, "tree_node_cache_bytes"),
    # The first bad argument in constructor order wins.
    ({"overflow": 5, "tree_node_cache_bytes": -1}, OverflowError, None, "tree_node_cache_bytes"),
    ({"overflow": 5}, TypeError, "overflow: expected bool or dict; got a different type", None),
    ({"overflow": "yes"}, TypeError, "overflow: expected bool or dict; got a different type", None),
    ({"overflow": {}}, TypeError, MISSING_ENABLED, None),
    ({"overflow": {"scope": "zone"}}, TypeError, MISSING_ENABLED, None),
    ({"overflow": {"enabled": True, "foo": 1, "bar": 2}}, TypeError,
     'overflow: unknown key(s) ["foo", "bar"]; allowed: ' + ALLOWED, None),
    # Unknown keys are reported before a missing 'enabled'.
    ({"overflow": {"Enabled": True}}, TypeError, 'overflow: unknown key(s) ["Enabled"]; allowed: ' + ALLOWED, None),
    # The word is shown lowered, as it was compared.
    ({"overflow": {"enabled": True, "scope": "Planet"}}, ValueError,
     "overflow.scope: expected 'node'|'zone'|'region'|'mesh'; got planet", None),
    ({"overflow": {"enabled": 1}}, TypeError, None, None),
    ({"overflow": {"enabled": True, "high_water_ratio": None}}, TypeError, None, None),
    ({"overflow": {"enabled": True, "tick_interval_ms": -1}}, OverflowError, None, None),
    ({"overflow": {"enabled": True, 5: 1}}, TypeError, None, None),
    # Settings no overflow tick could run with.
    ({"overflow": {"enabled": True, "tick_interval_ms": 0}}, ValueError,
     "overflow: tick_interval_ms must be greater than 0", None),
])
def test_constructor_refusals(kwargs, exc, text, note):
    with pytest.raises(exc) as e:
        MeshBlobAdapter(Redex(), "a", **kwargs)
    if text is not None:
        assert str(e.value) == text
    notes = getattr(e.value, "__notes__", [])
    if note is not None:
        assert notes == [f"while processing '{note}'"]
    else:
        assert notes == []


def test_argument_notes():
    with pytest.raises(TypeError) as e:
        MeshBlobAdapter(object(), "a")
    assert e.value.__notes__ == ["while processing 'redex'"]
    with pytest.raises(TypeError) as e:
        MeshBlobAdapter(Redex(), 5)
    assert e.value.__notes__ == ["while processing 'adapter_id'"]
    with pytest.raises(TypeError):
        MeshBlobAdapter(Redex(), "a", False)  # persistent is keyword-only


def test_overflow_settings():
    a = MeshBlobAdapter(Redex(), "a", overflow={"enabled": True, "scope": "ZONE", "high_water_ratio": 1,
                                                "max_pushes_per_tick": 3})
    assert a.overflow_config == dict(DEFAULTS, enabled=True, scope="zone", high_water_ratio=1.0,
                                     max_pushes_per_tick=3)
    assert type(a.overflow_config["high_water_ratio"]) is float
    a.set_overflow_enabled(False)
    assert a.overflow_config["max_pushes_per_tick"] == 3 and a.overflow_enabled is False
    a.set_overflow_config({"enabled": True})
    assert a.overflow_config == dict(DEFAULTS, enabled=True)
    a.set_overflow_config({"enabled": True, "scope": "Region"})
    assert a.overflow_config["scope"] == "region"
    a.set_overflow_config(True)
    assert a.overflow_config == dict(DEFAULTS, enabled=True)
    # The ratios pass as given: no range test, no comparison between them.
    for lo, hi in ((0.9, 0.5), (-1.0, 2.5), (0.6, 0.6)):
        a.set_overflow_config({"enabled": True, "low_water_ratio": lo, "high_water_ratio": hi})
        assert a.overflow_config == dict(DEFAULTS, enabled=True, low_water_ratio=lo, high_water_ratio=hi)
    b = MeshBlobAdapter(Redex(), "b", overflow={"enabled": False, "low_water_ratio": 0.9, "high_water_ratio": 0.5})
    assert b.overflow_config == dict(DEFAULTS, low_water_ratio=0.9, high_water_ratio=0.5)
    a.set_overflow_config(True)
    before = a.overflow_config
    for bad in ({"enabled": True, "tick_interval_ms": 0}, {"enabled": True, "scope": "planet"}, 7):
        with pytest.raises((TypeError, ValueError)):
            a.set_overflow_config(bad)
        assert a.overflow_config == before
    with pytest.raises(TypeError) as e:
        a.set_overflow_enabled(1)
    assert e.value.__notes__ == ["while processing 'enabled'"]
    # The snapshot is a copy.
    a.overflow_config["enabled"] = False
    assert a.overflow_enabled is True
    # The twin shares the settings and the metrics.
    twin = AsyncMeshBlobAdapter(a)
    assert twin.prometheus_text() == a.prometheus_text()
    assert twin.tree_node_cache_stats() == a.tree_node_cache_stats()


def test_store_fetch_exists_and_ranges(adapter):
    data = bytes(range(256)) * 40
    ref = small(data)
    assert adapter.exists(ref) is False
    with pytest.raises(BlobError) as e:
        adapter.fetch(ref)
    assert str(e.value) == "blob not found: mesh://" + ref.hash.hex()
    assert adapter.store(ref, data) is None
    assert adapter.store(ref, data) is None
    assert adapter.exists(ref) is True
    assert adapter.fetch(ref) == data
    assert adapter.fetch_range(ref, 10, 20) == data[10:20]
    assert adapter.fetch_range(ref, 7, 7) == b""
    assert adapter.fetch_range(ref, 0, len(data)) == data
    # Wrong bytes for the hash are refused and nothing is stored.
    other = BlobRef("mesh://t", bytes(32), 4)
    with pytest.raises(BlobError) as e:
        adapter.store(other, b"abcd")
    assert str(e.value).startswith("blob hash mismatch (expected " + "0" * 64 + ", got ")
    assert adapter.exists(other) is False


@pytest.mark.parametrize("call, text", [
    (lambda a, r: a.fetch_range(r, 10, 5), "blob backend error: mesh blob: range.start (10) > range.end (5)"),
    (lambda a, r: a.fetch_range(r, 0, 1073741825),
     "blob backend error: mesh blob: range length 1073741825 exceeds per-call cap 1073741824 (page through smaller "
     "slices for streaming reads)"),
    (lambda a, r: a.fetch_range(r, 0, 11), "blob backend error: mesh blob: range.end 11 exceeds Small size 10"),
    (lambda a, r: a.store(r, b"x" * 9), "blob backend error: mesh blob: Small size mismatch: declared 10, actual 9"),
])
def test_core_refusals_keep_their_text(adapter, call, text):
    ref = small(b"0123456789")
    adapter.store(ref, b"0123456789")
    with pytest.raises(BlobError) as e:
        call(adapter, ref)
    assert str(e.value) == text


def test_argument_refusals_come_before_any_work(adapter):
    ref = small(b"abc")
    for call, exc, name in [
        (lambda: adapter.fetch_range(ref, -1, 5), OverflowError, "start"),
        (lambda: adapter.fetch_range(ref, 1.5, 5), TypeError, "start"),
        (lambda: adapter.store(ref, bytearray(b"abc")), TypeError, "data"),
        (lambda: adapter.store(b"abc", b"abc"), TypeError, "blob_ref"),
        (lambda: adapter.store_stream_tree_from_bytes(b"abc", encoding="rs"), TypeError, "encoding"),
    ]:
        with pytest.raises(exc) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError):
        adapter.store_stream_tree_from_bytes(b"abc", None)


def test_tree_store_repair_and_tree_refusals(adapter):
    data = bytes((i * 7) % 251 for i in range(5 << 20))
    tree = adapter.store_stream_tree_from_bytes(data)
    assert tree.version == 3 and tree.is_tree and tree.is_chunked
    assert tree.size == len(data)
    assert len(tree.uri) == 71 and tree.uri.endswith(tree.tree_root_hash.hex())
    assert adapter.fetch_range(tree, 4194300, 4194310) == data[4194300:4194310]
    with pytest.raises(BlobError) as e:
        adapter.fetch(tree)
    assert str(e.value) == ("blob backend error: mesh blob: fetch(BlobRef::Tree) is not supported; use fetch_range "
                            "for Tree blobs")
    with pytest.raises(BlobError):
        adapter.store(tree, data)
    rs = adapter.store_stream_tree_from_bytes(data, encoding=Encoding.reed_solomon(4, 2))
    report = adapter.repair_blob(rs)
    assert list(report) == REPAIR_KEYS
    assert report["stripes_walked"] > 0 and report["stripes_repaired"] == 0
    assert adapter.repair_blob(small(b"abc")) == dict.fromkeys(REPAIR_KEYS, 0)
    twin = asyncio.run(_repair(AsyncMeshBlobAdapter(adapter), rs))
    assert twin == tuple(report.values())


async def _repair(twin, ref):
    return await twin.repair_blob(ref)


@pytest.mark.parametrize("encoding, text", [
    (None, "store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"),
    (Encoding.reed_solomon(4, 2), "store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte "
                                  "payloads"),
])
def test_empty_tree_store(adapter, encoding, text):
    with pytest.raises(BlobError) as e:
        adapter.store_stream_tree_from_bytes(b"", encoding=encoding)
    assert str(e.value) == "blob backend error: " + text


@pytest.mark.parametrize("k, m, text", [
    (0, 4, "RS params: k must be >= 1; zero-data stripe is invalid"),
    (10, 0, "RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"),
    (200, 100, "RS params: k + m = 300 exceeds the wire-format maximum 255"),
])
def test_erasure_parameters(adapter, k, m, text):
    with pytest.raises(BlobError) as e:
        adapter.store_stream_tree_from_bytes(b"abc", encoding=Encoding.reed_solomon(k, m))
    assert str(e.value) == "blob backend error: " + text


def test_blocking_calls_release_the_interpreter_lock(adapter):
    # Another Python thread keeps running while one store of 64 MiB (hashed
    # and copied into the log) is under way; with the lock held it could
    # slip in at most once, at the call's edge.
    data = bytes(64 << 20)
    ref = BlobRef("mesh://t", b3(data), len(data))
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        before = len(ticks)
        adapter.store(ref, data)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during >= 2
    assert adapter.fetch(ref) == data


def test_awaitable_twin():
    sync = MeshBlobAdapter(Redex(), "a")
    twin = AsyncMeshBlobAdapter(sync)
    data = b"twin bytes"
    ref = small(data)
    other = small(b"the other way")

    async def main():
        assert await twin.store(ref, data) == ()
        assert sync.fetch(ref) == data
        sync.store(other, b"the other way")
        assert await twin.fetch(other) == b"the other way"
        assert await twin.exists(ref) is True
        assert await twin.fetch_range(ref, 7, 7) == b""
        assert await twin.fetch_range(ref, 0, 4) == b"twin"
        with pytest.raises(BlobError) as e:
            await twin.fetch_range(ref, 10, 5)
        assert str(e.value) == "blob backend error: mesh blob: range.start (10) > range.end (5)"
        assert await twin.repair_blob(ref) == (0,) * 7
        # Refusals at the call, before any awaitable exists.
        with pytest.raises(TypeError):
            twin.fetch(b"...")
        with pytest.raises(OverflowError):
            twin.fetch_range(ref, -1, 5)
        with pytest.raises(TypeError) as e:
            twin.store(ref, bytearray(data))
        assert e.value.__notes__ == ["while processing 'data'"]
        # A store started and never awaited still stores.
        late = small(b"never awaited")
        fut = AsyncMeshBlobAdapter(sync).store(late, b"never awaited")
        assert isinstance(fut, asyncio.Future)
        await asyncio.wait_for(asyncio.shield(fut), 30)
        assert sync.exists(late)
        # A cancelled fetch delivers nothing.
        big = bytes(8 << 20)
        big_ref = BlobRef("mesh://t", b3(big), len(big))
        sync.store(big_ref, big)
        pending = twin.fetch(big_ref)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        assert pending.cancelled()
        # The store is untouched, and a later fetch of the same blob (its
        # completion queued behind whatever the cancelled one left) is whole.
        assert await twin.fetch(big_ref) == big

    asyncio.run(main())
    with pytest.raises(RuntimeError):
        twin.fetch(ref)  # no running event loop
    with pytest.raises(TypeError) as e:
        AsyncMeshBlobAdapter(twin)
    assert e.value.__notes__ == ["while processing 'adapter'"]


def test_persistent_adapter_survives_a_new_manager(tmp_path):
    data = b"kept on disk"
    ref = small(data)
    MeshBlobAdapter(Redex(str(tmp_path)), "p", persistent=True).store(ref, data)
    assert MeshBlobAdapter(Redex(str(tmp_path)), "p", persistent=True).fetch(ref) == data
    # Probing an absent hash creates nothing.
    before = sorted(p.name for p in tmp_path.rglob("*"))
    assert MeshBlobAdapter(Redex(str(tmp_path)), "p", persistent=True).exists(small(b"absent")) is False
    assert sorted(p.name for p in tmp_path.rglob("*")) == before



def test_a_damaged_chunk_is_corrupt_not_missing(tmp_path):
    data = bytes(range(200)) * 5
    ref = small(data)
    MeshBlobAdapter(Redex(str(tmp_path)), "p", persistent=True).store(ref, data)
    dat = tmp_path / "duzarirad" / "blob" / b3(data).hex() / "v0000000001" / "dat"
    damaged = bytearray(dat.read_bytes())
    damaged[10] ^= 0x01
    dat.write_bytes(bytes(damaged))
    adapter = MeshBlobAdapter(Redex(str(tmp_path)), "p", persistent=True)
    with pytest.raises(BlobError) as corrupt:
        adapter.fetch(ref)
    assert str(corrupt.value) == (
        f"blob content corrupt: mesh://{b3(data).hex()}: the event log lost the chunk's record at seq 0 when it "
        "opened the channel (payload checksum mismatch)")
    with pytest.raises(BlobError) as absent:
        adapter.fetch(small(b"never stored"))
    assert str(absent.value).startswith("blob not found: mesh://")
    # Stored again, the chunk reads back.
    adapter.store(ref, data)
    assert adapter.fetch(ref) == data


def test_a_chunk_a_read_found_damaged_is_stored_again(tmp_path):
    """Damage a running adapter finds by reading is healed by storing the
    content again, as damage found when the channel opens is."""
    data = bytes((i * 13) % 251 for i in range(300000))
    ref = small(data)
    adapter = MeshBlobAdapter(Redex(str(tmp_path)), "p", persistent=True)
    adapter.store(ref, data)
    tree = adapter.store_stream_tree_from_bytes(data[:200000] + b"tree")
    tree_chunk = b3(data[:200000] + b"tree")
    for digest in (b3(data), tree_chunk):
        dat = tmp_path / "duzarirad" / "blob" / digest.hex() / "v0000000001" / "dat"
        with open(dat, "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 0x01]))
    with pytest.raises(BlobError) as corrupt:
        adapter.fetch(ref)
    assert str(corrupt.value).startswith(f"blob content corrupt: mesh://{b3(data).hex()}: ")
    assert adapter.exists(ref) is False
    adapter.store(ref, data)
    assert adapter.fetch(ref) == data
    assert adapter.exists(ref) is True
    with pytest.raises(BlobError):
        adapter.fetch_range(tree, 0, tree.size)
    assert adapter.store_stream_tree_from_bytes(data[:200000] + b"tree") == tree
    assert adapter.fetch_range(tree, 0, tree.size) == data[:200000] + b"tree"

"""Blob values, the adapter registry, publish and resolve (blocking forms)."""

import ctypes
import hashlib
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

from build_tree import built
from orv._orv import (BandwidthClass, BlobError, BlobRef, ChunkingStrategy, Encoding, blob_adapter_ids,
                      blob_adapter_registered, blob_publish, blob_resolve, register_blob_adapter,
                      register_filesystem_blob_adapter, unregister_blob_adapter)

EMPTY_B3 = bytes.fromhex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262")
MAGIC = bytes([0xB0, 0xB1, 0xB2, 0xB3])


def b3(data):
    """BLAKE3 from b3sum, an independent implementation."""
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


class MemoryAdapter:
    def __init__(self):
        self.blobs = {}
        self.calls = 0

    def store(self, blob_ref, data):
        self.calls += 1
        self.blobs[blob_ref.hash] = data

    def fetch(self, blob_ref):
        self.calls += 1
        return self.blobs[blob_ref.hash]

    def fetch_range(self, blob_ref, start, end):
        return self.blobs[blob_ref.hash][start:end]

    def exists(self, blob_ref):
        return blob_ref.hash in self.blobs


@pytest.fixture
def adapter_id(request):
    name = f"py-{request.node.name}"
    yield name
    unregister_blob_adapter(name)


# Values


def test_blob_ref_small():
    h = bytes(range(32))
    r = BlobRef("file:x", h, 0)
    assert (r.version, r.uri, r.hash, r.size) == (1, "file:x", h, 0)
    assert not r.is_chunked and not r.is_tree and r.tree_depth == 0 and r.tree_root_hash == bytes(32)
    assert BlobRef("u", bytearray(h), 1) == BlobRef("u", list(h), 1)
    assert BlobRef.from_encoded(r.encode()) == r
    assert repr(r) == f'BlobRef(Small, uri="file:x", size=0, hash={h.hex()})'
    assert repr(BlobRef('a"\\\n\x1b', h, 1)).startswith('BlobRef(Small, uri="a\\"\\\\\\n\\u{1b}", size=1')
    assert hash(r) == hash(BlobRef("file:x", h, 0))
    assert len({r, BlobRef("file:x", h, 0)}) == 1
    assert r != "text" and not (r == "text")
    with pytest.raises(TypeError):
        r < r


def test_empty_small_reference_bytes():
    assert BlobRef("file:x", EMPTY_B3, 0).encode() == MAGIC + b"\x01" + EMPTY_B3 + bytes(8) + b"file:x"
    assert b3(b"") == EMPTY_B3


@pytest.mark.parametrize("hash_arg, size, exc, text", [
    (bytes(31), 1, ValueError, "BlobRef hash must be 32 bytes, got 31"),
    ("x" * 32, 1, TypeError, "Can't extract `str` to `Vec`"),
    # Every argument is converted before the length is checked.
    (bytes(31), -1, OverflowError, None),
])
def test_blob_ref_hash_argument(hash_arg, size, exc, text):
    with pytest.raises(exc, match=text and text.replace("`", ".")) as info:
        BlobRef("u", hash_arg, size)
    if exc is OverflowError:
        assert info.value.__notes__ == ["while processing 'size'"]


def test_constructors_apply_the_decoders_checks():
    with pytest.raises(BlobError, match=r"^blob ref decode failed: blob size 17179869185 exceeds cap 17179869184$"):
        BlobRef("u", bytes(32), 17179869185)
    assert BlobRef("u", bytes(32), 17179869184).size == 17179869184
    with pytest.raises(BlobError, match=r"requires total_size >= 128 \(TREE_FANOUT\^\(depth-1\)\); got 127$"):
        BlobRef.tree_from_parts("t", bytes(32), 127, 2)
    with pytest.raises(OverflowError):
        BlobRef("u", bytes(32), -1)


def test_tree_from_parts():
    root = bytes(range(1, 33))
    t = BlobRef.tree_from_parts("mesh://t", root, 1, 1)
    assert (t.version, t.is_tree, t.is_chunked, t.hash, t.tree_root_hash, t.tree_depth) == (
        3, True, True, bytes(32), root, 1)
    assert BlobRef.from_encoded(t.encode()) == t
    assert repr(t) == f'BlobRef(Tree, uri="mesh://t", size=1, depth=1, root_hash={root.hex()})'
    for total, depth, text in [(1, 0, "tree depth 0 out of range 1..=4"), (1, 5, "tree depth 5 out of range 1..=4"),
                               (0, 1, "tree total_size must be > 0; use BlobRef::Small for empty payloads"),
                               (144115188075855873, 1, "tree total_size 144115188075855873 exceeds cap "
                                                       "144115188075855872")]:
        with pytest.raises(BlobError) as info:
            BlobRef.tree_from_parts("t", root, total, depth)
        assert str(info.value) == "blob ref decode failed: " + text
    with pytest.raises(ValueError, match="^tree_from_parts root_hash must be 32 bytes, got 3$"):
        BlobRef.tree_from_parts("t", b"abc", 1, 1)
    with pytest.raises(OverflowError):
        BlobRef.tree_from_parts("t", root, 1, 256)
    with pytest.raises(OverflowError) as info:
        BlobRef.tree_from_parts("t", b"abc", 1, 256)
    assert info.value.__notes__ == ["while processing 'depth'"]


def test_from_encoded():
    # Bytes shorter than the discriminator, empty ones included, are an
    # inline payload.
    assert BlobRef.from_encoded(b"") is None
    assert BlobRef.from_encoded(b"abc") is None
    with pytest.raises(BlobError) as info:
        BlobRef.from_encoded(MAGIC)
    assert str(info.value) == "blob ref decode failed: frame too short for version byte: 4 bytes"
    with pytest.raises(BlobError, match=r"^blob ref version 9 not supported$"):
        BlobRef.from_encoded(MAGIC + b"\x09")
    with pytest.raises(TypeError) as info:
        BlobRef.from_encoded(bytearray(MAGIC))
    assert info.value.__notes__ == ["while processing 'bytes'"]


def test_strategy_encoding_bandwidth():
    assert ChunkingStrategy.cdc(1048576, 4194304, 16777216) == ChunkingStrategy.production_cdc()
    assert ChunkingStrategy.fixed(4194304) != ChunkingStrategy.cdc(4194304, 4194304, 4194304)
    f = ChunkingStrategy.fixed(7)
    assert (f.kind, f.size, f.min, f.avg, f.max) == ("fixed", 7, None, None, None)
    assert repr(ChunkingStrategy.production_cdc()) == "ChunkingStrategy.cdc(min=1048576, avg=4194304, max=16777216)"
    assert Encoding.reed_solomon(10, 4) == Encoding.default_reed_solomon()
    assert repr(Encoding.default_reed_solomon()) == "Encoding.reed_solomon(k=10, m=4)"
    e = Encoding.replicated()
    assert (e.kind, e.k, e.m, repr(e)) == ("replicated", None, None, "Encoding.replicated()")
    assert Encoding.reed_solomon(0, 0).k == 0
    with pytest.raises(OverflowError):
        Encoding.reed_solomon(256, 1)
    b = BandwidthClass.foreground()
    assert (b.kind, repr(b)) == ("foreground", "BandwidthClass.foreground()")
    assert b == BandwidthClass.foreground() and b != BandwidthClass.realtime()
    for obj in (e, f, b):
        with pytest.raises(TypeError):
            hash(obj)
        with pytest.raises(TypeError):
            obj < obj
    for cls in (ChunkingStrategy, Encoding, BandwidthClass):
        with pytest.raises(TypeError):
            cls()


# Registry


def test_registry(adapter_id, tmp_path):
    assert not blob_adapter_registered(adapter_id)
    register_blob_adapter(adapter_id, MemoryAdapter())
    with pytest.raises(BlobError, match=f"^blob adapter id already registered: {adapter_id}$"):
        register_blob_adapter(adapter_id, MemoryAdapter())
    with pytest.raises(BlobError, match=f"^blob adapter id already registered: {adapter_id}$"):
        register_filesystem_blob_adapter(adapter_id, str(tmp_path))
    assert adapter_id in blob_adapter_ids()
    ids = blob_adapter_ids()
    register_blob_adapter(adapter_id + "-2", 42)
    assert adapter_id + "-2" not in ids
    assert unregister_blob_adapter(adapter_id + "-2") is True
    assert unregister_blob_adapter(adapter_id + "-2") is False
    with pytest.raises(TypeError):
        register_filesystem_blob_adapter(adapter_id + "-p", pathlib.Path(tmp_path))
    with pytest.raises(TypeError):
        register_blob_adapter(42, MemoryAdapter())
    assert blob_adapter_registered("") == ("" in blob_adapter_ids())


def _liborv():
    lib = ctypes.CDLL(str(built("lib", "liborv.so")))
    lib.orv_blob_register_fs_adapter.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.orv_blob_adapter_registered.argtypes = [ctypes.c_char_p]
    return lib


def test_an_adapter_registered_in_c_is_seen_here(tmp_path):
    lib = _liborv()
    assert lib.orv_blob_register_fs_adapter(b"from-c", str(tmp_path).encode()) == 0
    assert "from-c" in blob_adapter_ids()
    assert blob_adapter_registered("from-c")
    # The C library carries its own copy of the core: its adapter runs there only.
    with pytest.raises(BlobError, match="^blob backend error: blob adapter from-c belongs to another copy"):
        blob_publish("from-c", "file:c", b"x")
    assert unregister_blob_adapter("from-c") is True
    assert lib.orv_blob_adapter_registered(b"from-c") == 0
    register_blob_adapter("from-py", MemoryAdapter())
    assert lib.orv_blob_adapter_registered(b"from-py") == 1
    unregister_blob_adapter("from-py")


# Publish and resolve


def test_publish_resolve_file_system(adapter_id, tmp_path):
    register_filesystem_blob_adapter(adapter_id, str(tmp_path / "root"))
    empty = blob_publish(adapter_id, "file:x", b"")
    assert empty == MAGIC + b"\x01" + EMPTY_B3 + bytes(8) + b"file:x"
    assert blob_resolve(adapter_id, empty) == b""
    data = os.urandom(100000)
    ref = blob_publish(adapter_id, "file:data", data)
    assert ref == blob_publish(adapter_id, "file:data", data)
    assert BlobRef.from_encoded(ref).hash == b3(data)
    assert blob_resolve(adapter_id, ref) == data
    for uri in ("mesh://abc", "no-colon", ""):
        with pytest.raises(BlobError) as info:
            blob_publish(adapter_id, uri, b"x")
        assert str(info.value) == f"blob scheme not supported: {uri}"
    # A tampered file is caught on resolve. The first byte is flipped, not
    # set: random data starts with any given byte one time in 256.
    h = b3(data).hex()
    path = tmp_path / "root" / h[:2] / h
    path.write_bytes(bytes([data[0] ^ 0xFF]) + data[1:])
    with pytest.raises(BlobError, match=rf"^blob hash mismatch \(expected {h}, got [0-9a-f]{{64}}\)$"):
        blob_resolve(adapter_id, ref)


def test_a_relative_root_stays_the_directory_named_at_registration(adapter_id, tmp_path, monkeypatch):
    # The host changing directory later must neither lose the blobs stored
    # so far nor put new ones elsewhere.
    (tmp_path / "served").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "served")
    register_filesystem_blob_adapter(adapter_id, "root")
    first = blob_publish(adapter_id, "file:first", b"first")
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert blob_resolve(adapter_id, first) == b"first"
    second = blob_publish(adapter_id, "file:second", b"second")
    assert blob_resolve(adapter_id, second) == b"second"
    h = b3(b"second").hex()
    assert (tmp_path / "served" / "root" / h[:2] / h).read_bytes() == b"second"
    assert list((tmp_path / "elsewhere").iterdir()) == []


def test_resolve_inline_and_refusals(adapter_id):
    adapter = MemoryAdapter()
    register_blob_adapter(adapter_id, adapter)
    for payload in (b"", b"ab", b"abc", b"not a reference at all"):
        assert blob_resolve(adapter_id, payload) == payload
    assert adapter.calls == 0
    with pytest.raises(KeyError) as info:
        blob_resolve("never-registered", b"ab")
    assert info.value.args == ("blob adapter never-registered not registered",)
    with pytest.raises(BlobError) as info:
        blob_resolve(adapter_id, MAGIC)
    assert str(info.value) == "blob ref decode failed: frame too short for version byte: 4 bytes"
    with pytest.raises(TypeError) as info:
        blob_publish(adapter_id, "u", bytearray(b"x"))
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        blob_publish(42, "u", b"x")
    assert info.value.__notes__ == ["while processing 'adapter_id'"]
    tree = BlobRef.tree_from_parts("t", bytes(32), 5, 1).encode()
    adapter.blobs[bytes(32)] = b"12345"
    with pytest.raises(BlobError, match="resolve_payload: BlobRef::Tree cannot be resolved through a flat fetch"):
        blob_resolve(adapter_id, tree)


class Odd:
    """Adapter methods that misbehave in the ways callers get wrong."""

    def __init__(self, fetch_value=None, exists_value=None, store_raises=None):
        self.fetch_value, self.exists_value, self.store_raises = fetch_value, exists_value, store_raises

    def store(self, blob_ref, data):
        if self.store_raises:
            raise self.store_raises
        return "ignored"

    def fetch(self, blob_ref):
        return self.fetch_value


@pytest.mark.parametrize("value, ok", [(None, False), ("text", False), ([1, 2, 3], True), (bytearray(b"\x01\x02\x03"), True)])
def test_python_adapter_fetch_results(adapter_id, value, ok):
    register_blob_adapter(adapter_id, Odd(fetch_value=value))
    ref = blob_publish(adapter_id, "u", b"\x01\x02\x03")
    if ok:
        assert blob_resolve(adapter_id, ref) == b"\x01\x02\x03"
    else:
        with pytest.raises(BlobError, match=r"^blob backend error: fetch return: TypeError: "):
            blob_resolve(adapter_id, ref)


def test_python_adapter_errors(adapter_id):
    register_blob_adapter(adapter_id, Odd(store_raises=ValueError("disk full")))
    with pytest.raises(BlobError) as info:
        blob_publish(adapter_id, "u", b"x")
    assert str(info.value) == "blob backend error: store: ValueError: disk full"
    register_blob_adapter(adapter_id + "-int", 42)
    try:
        with pytest.raises(BlobError, match=r"^blob backend error: store: AttributeError: "):
            blob_publish(adapter_id + "-int", "u", b"x")
    finally:
        unregister_blob_adapter(adapter_id + "-int")


def test_eight_threads_publish_at_once(adapter_id, tmp_path):
    register_filesystem_blob_adapter(adapter_id, str(tmp_path))
    results, errors = {}, []
    barrier = threading.Barrier(8)

    def worker(i):
        try:
            barrier.wait()
            for j in range(20):
                data = f"{i}-{j}".encode() * 1000
                ref = blob_publish(adapter_id, f"file:{i}/{j}", data)
                results[(i, j)] = blob_resolve(adapter_id, ref) == data
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert len(results) == 160 and all(results.values())


def test_exit_hook_drains_with_a_trace_line():
    script = textwrap.dedent(
        """
        import importlib, sys
        import orv._orv as first
        class A:
            pass
        first.register_blob_adapter("one", A())
        first.register_blob_adapter("two", A())
        del sys.modules["orv._orv"]
        importlib.import_module("orv._orv")
        assert not hasattr(first, "_drain_blob_adapters")
        """
    )
    env = dict(os.environ, ORV_PY_TRACE_ATEXIT="")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stderr.splitlines() == [
        "orv.py: atexit blob-adapter drain — total=2 drained=2 missing=0",
        "orv.py: atexit blob-adapter drain — total=0 drained=0 missing=0",
    ]
    env.pop("ORV_PY_TRACE_ATEXIT")
    quiet = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert quiet.returncode == 0 and quiet.stderr == ""


def test_the_value_classes_no_call_takes_yet_say_so():
    from orv import BandwidthClass, ChunkingStrategy
    for cls, what in ((ChunkingStrategy, "chunking-aware store"), (BandwidthClass, "bandwidth-aware fetch")):
        assert f"An input of the coming {what}; no call of the module takes it yet." in cls.__doc__

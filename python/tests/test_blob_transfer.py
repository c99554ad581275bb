"""Blob transfer from Python: the frame classes and stream ids byte for byte,
fetches between two nodes of this process, and between processes with a C
node (tests/c/mesh_peer_c11.c) holding and Python fetching, and the
reverse."""

import os
import subprocess
import sys
import threading
import time

import pytest

import c_mesh_node
import processes
from mesh_helpers import pair
from orv._orv import (BlobRef, MeshBlobAdapter, OrvMesh, Redex, TransferControl, TransferError, TransferHeader,
                      fetch_blob, fetch_blob_discovered, is_transfer_stream_id, next_transfer_stream_id,
                      serve_blob_transfer, transfer_stream_id)

PSK = "b7" * 32
CHUNK = 4194304
MAGIC = bytes([0xB0, 0xB1, 0xB2, 0xB3])
END_OF_BUFFER = "decode failed: Hit the end of buffer, expected more data"


def b3(data):
    """BLAKE3 from b3sum, an independent implementation."""
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def leb(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def manifest(uri, chunks):
    """A replicated Manifest reference over (hash, size) chunks, built from
    the reference's wire form."""
    body = bytes([1]) + leb(len(uri)) + uri.encode() + bytes([0]) + leb(len(chunks))
    for h, size in chunks:
        body += h + leb(size)
    body += leb(sum(size for _, size in chunks))
    return BlobRef.from_encoded(MAGIC + bytes([2]) + body)


def manifest_of(data, uri="mesh://m"):
    pieces = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    return manifest(uri, [(b3(p), len(p)) for p in pieces])


def seeded_bytes(size, seed):
    """The C peer's payload generator: xorshift64* from seed, eight bytes at
    a time, little-endian."""
    mask = (1 << 64) - 1
    x = (seed * 2 + 1) & mask
    out = bytearray()
    for _ in range(0, size, 8):
        x ^= x >> 12
        x ^= (x << 25) & mask
        x ^= x >> 27
        out += ((x * 2685821657736338717) & mask).to_bytes(8, "little")
    return bytes(out[:size])


# Frames and ids

def test_control_frames():
    h = bytes(range(32))
    c = TransferControl.request(h)
    assert c.encode() == b"\x00" + h
    assert len(c.encode()) == 33
    assert TransferControl.decode(c.encode()) == c
    assert TransferControl.decode(c.encode() + b"tail") == c
    assert TransferControl.decode(b"\x80\x00" + h) == c  # a non-minimal index
    assert TransferControl.request(list(range(32))).hash == h
    assert TransferControl.request(bytearray(h)) == c
    assert repr(TransferControl.request(bytes(32))) == "Request { hash: [" + ", ".join(["0"] * 32) + "] }"
    for bad in (bytes(31), bytes(33)):
        with pytest.raises(ValueError) as e:
            TransferControl.request(bad)
        assert str(e.value) == "hash must be exactly 32 bytes"
    with pytest.raises(TypeError):
        TransferControl.request("x" * 32)
    for raw in (b"", b"\x00" + bytes(31)):
        with pytest.raises(ValueError) as e:
            TransferControl.decode(raw)
        assert str(e.value) == END_OF_BUFFER
    with pytest.raises(ValueError) as e:
        TransferControl.decode(b"\x01" + h)
    assert str(e.value) == "decode failed: Deserialization failed"
    with pytest.raises(ValueError) as e:
        TransferControl.decode(b"\xff\xff\xff\xff\xff\xff" + h)
    assert str(e.value) == "decode failed: Found a varint that didn't terminate within its type's limit"
    with pytest.raises(TypeError) as e:
        TransferControl.decode(bytearray(c.encode()))
    assert e.value.__notes__ == ["while processing 'bytes'"]
    with pytest.raises(TypeError):
        TransferControl()
    with pytest.raises(TypeError):
        hash(c)
    with pytest.raises(TypeError):
        c < c  # noqa: B015


@pytest.mark.parametrize("header, wire", [
    (TransferHeader.found(0), bytes.fromhex("0000")),
    (TransferHeader.found(300), bytes.fromhex("00ac02")),
    (TransferHeader.found(16777216), bytes.fromhex("0080808008")),
    (TransferHeader.found(2**64 - 1), b"\x00" + b"\xff" * 9 + b"\x01"),
    (TransferHeader.not_found(), b"\x01"),
])
def test_header_byte_vectors(header, wire):
    assert header.encode() == wire
    assert TransferHeader.decode(wire) == header


def test_header_values_and_refusals():
    assert TransferHeader.decode(bytes.fromhex("01ff")) == TransferHeader.not_found()
    assert TransferHeader.decode(bytes.fromhex("008001")).total_len == 128
    assert repr(TransferHeader.found(7)) == "Found { total_len: 7 }"
    assert repr(TransferHeader.not_found()) == "NotFound"
    assert TransferHeader.not_found().total_len is None and TransferHeader.not_found().is_found is False
    assert TransferHeader.found(3).is_found is True
    assert TransferHeader.found(3) == TransferHeader.found(3)
    assert TransferHeader.found(3) != TransferHeader.found(4)
    assert TransferHeader.found(3) != TransferHeader.not_found()
    assert TransferHeader.not_found() == TransferHeader.not_found()
    assert TransferHeader.found(3) != "Found"
    with pytest.raises(TypeError):
        TransferHeader.found(3) < TransferHeader.found(4)  # noqa: B015
    with pytest.raises(TypeError):
        hash(TransferHeader.not_found())
    for raw, text in [(b"", END_OF_BUFFER), (b"\x00", END_OF_BUFFER), (b"\x02", "decode failed: Deserialization failed"),
                      (b"\x00" + b"\xff" * 9 + b"\x02",
                       "decode failed: Found a varint that didn't terminate within its type's limit")]:
        with pytest.raises(ValueError) as e:
            TransferHeader.decode(raw)
        assert str(e.value) == text
    with pytest.raises(TypeError) as e:
        TransferHeader.decode(bytearray(b"\x01"))
    assert e.value.__notes__ == ["while processing 'bytes'"]
    with pytest.raises(OverflowError) as e:
        TransferHeader.found(-1)
    assert e.value.__notes__ == ["while processing 'total_len'"]


def test_stream_ids():
    assert transfer_stream_id(0) == 0x2000000000000000
    assert is_transfer_stream_id(transfer_stream_id(0))
    assert transfer_stream_id(2**48 + 5) == transfer_stream_id(5)
    assert transfer_stream_id(2**64 - 1) == 0x2000FFFFFFFFFFFF
    with pytest.raises(OverflowError) as e:
        transfer_stream_id(-1)
    assert e.value.__notes__ == ["while processing 'nonce'"]
    assert not is_transfer_stream_id(0x2001000000000000)
    assert is_transfer_stream_id(0x2000000000000000 | (1 << 62))
    assert not is_transfer_stream_id(1 << 49)
    assert not is_transfer_stream_id(0)
    a, b = next_transfer_stream_id(), next_transfer_stream_id()
    assert is_transfer_stream_id(a) and (b & 0xFFFFFFFFFFFF) - (a & 0xFFFFFFFFFFFF) == 1


def test_first_stream_id_of_a_fresh_process():
    code = "from orv._orv import next_transfer_stream_id as n; print(hex(n()))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "0x2000000000000001"


# Two nodes of this process

@pytest.fixture
def nodes():
    made = []

    def make(serve=True):
        mesh = OrvMesh("127.0.0.1:0", PSK)
        adapter = MeshBlobAdapter(Redex(), f"n{len(made)}")
        if serve:
            serve_blob_transfer(mesh, adapter)
        made.append(mesh)
        return mesh, adapter

    yield make
    for m in made:
        m.shutdown()


def started(*meshes):
    for m in meshes:
        m.start()


def test_fetches_between_two_nodes(nodes):
    a, _ = nodes()
    b, held = nodes()
    pair(a, b)
    started(a, b)
    for size in (0, 8001, 16 << 20):
        data = os.urandom(size)
        ref = BlobRef("mesh://x", b3(data), size)
        held.store(ref, data)
        got = fetch_blob(a, b.node_id, ref)
        assert b3(got) == ref.hash and len(got) == size
    data = os.urandom(2 * CHUNK + 1000)
    ref = manifest_of(data)
    held.store(ref, data)
    assert fetch_blob(a, b.node_id, ref) == data
    assert fetch_blob_discovered(a, ref) == data
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, BlobRef("mesh://x", bytes(32), 4))
    assert str(e.value) == "blob not found: transfer: holder NotFound"
    tree = held.store_stream_tree_from_bytes(b"tree bytes")
    for call in (lambda: fetch_blob(a, b.node_id, tree), lambda: fetch_blob_discovered(a, tree)):
        with pytest.raises(TransferError) as e:
            call()
        assert str(e.value) == "blob backend error: transfer: BlobRef::Tree not supported by the transport bindings"
    with pytest.raises(TransferError) as e:
        fetch_blob(a, 0x2A, ref)
    assert str(e.value) == (
        "blob backend error: blob transfer: send request failed: connection error: transfer control: no session for 0x2a"
    )
    # The chunks the holder has, under sizes they do not have: each chunk's
    # hash checks out, but the whole would not be the blob the reference
    # names, so neither fetch returns it.
    pieces = [data[:CHUNK], data[CHUNK:2 * CHUNK], data[2 * CHUNK:]]  # the last one 1000 bytes
    for chunks in ([(0, CHUNK), (1, CHUNK), (2, 2000)], [(0, CHUNK), (1, CHUNK), (2, 500)],
                   [(0, CHUNK), (2, CHUNK), (1, CHUNK)]):
        wrong = manifest("mesh://m", [(b3(pieces[i]), n) for i, n in chunks])
        for call in (lambda: fetch_blob(a, b.node_id, wrong), lambda: fetch_blob_discovered(a, wrong)):
            with pytest.raises(TransferError) as e:
                call()
            assert "fetched size" in str(e.value) and "!= declared" in str(e.value), (chunks, str(e.value))


def test_second_serve_serves_from_the_second_adapter(nodes):
    a, _ = nodes()
    b, first = nodes()
    pair(a, b)
    started(a, b)
    second = MeshBlobAdapter(Redex(), "second")
    data = b"held by the second adapter only"
    ref = BlobRef("mesh://x", b3(data), len(data))
    second.store(ref, data)
    assert serve_blob_transfer(b, second) is None
    assert fetch_blob(a, b.node_id, ref) == data


def test_refusals_without_an_engine_peers_or_node(nodes):
    a, _ = nodes(serve=False)
    b, held = nodes()
    ref = BlobRef("mesh://x", b3(b"abc"), 3)
    with pytest.raises(TransferError) as e:
        fetch_blob_discovered(b, ref)
    assert str(e.value) == "all peers failed: blob transfer: no connected peers to discover mesh://" + ref.hash.hex()
    pair(a, b)
    started(a, b)
    held.store(ref, b"abc")
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, ref)
    assert str(e.value) == "blob backend error: blob transfer: engine not installed (serve_blob_transfer?)"
    with pytest.raises(TypeError) as e:
        fetch_blob(a, "b", ref)
    assert e.value.__notes__ == ["while processing 'holder_id'"]
    with pytest.raises(OverflowError):
        fetch_blob(a, -1, ref)
    with pytest.raises(TypeError) as e:
        fetch_blob(a, b.node_id, ref.encode())
    assert e.value.__notes__ == ["while processing 'blob_ref'"]
    with pytest.raises(TypeError) as e:
        serve_blob_transfer(a, Redex())
    assert e.value.__notes__ == ["while processing 'adapter'"]
    a.shutdown()
    for call in (lambda: fetch_blob(a, b.node_id, ref), lambda: fetch_blob_discovered(a, ref),
                 lambda: serve_blob_transfer(a, held)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "MeshNode has been shut down"
    # An argument of the wrong type is reported before the shutdown.
    with pytest.raises(TypeError):
        fetch_blob(a, "b", ref)


# Between processes

@pytest.fixture
def c_node():
    node = c_mesh_node.CNode(PSK, 1000, 30000)
    yield node
    node.kill()


def connect_to_c(py, c_node):
    t = threading.Thread(target=py.accept, args=(c_node.node_id,))
    t.start()
    time.sleep(0.05)
    assert c_node.ask(f"connect {py.local_addr} {py.public_key} {py.node_id}") == "connected"
    t.join(30)
    py.start()
    assert c_node.ask("start") == "started 0"
    assert c_node.ask("blobs") == "blobs 0"


def test_c_holder_python_fetcher(c_node, nodes):
    py, _ = nodes()
    connect_to_c(py, c_node)
    for size, seed in ((0, 1), (8001, 2), (16 << 20, 3)):
        code, encoded = c_node.ask(f"putblob {size} {seed}").split()[1:]
        assert code == "0"
        ref = BlobRef.from_encoded(bytes.fromhex(encoded))
        got = fetch_blob(py, c_node.node_id, ref)
        assert b3(got) == ref.hash and len(got) == size
        assert got == seeded_bytes(size, seed)
    data = seeded_bytes(CHUNK + 5000, 4)
    ref = manifest_of(data)
    assert c_node.ask(f"store {ref.encode().hex()} {len(data)} 4") == "stored 0"
    assert fetch_blob(py, c_node.node_id, ref) == data
    assert fetch_blob_discovered(py, ref) == data
    with pytest.raises(TransferError) as e:
        fetch_blob(py, c_node.node_id, BlobRef("mesh://x", bytes(32), 4))
    assert str(e.value) == "blob not found: transfer: holder NotFound"


def test_a_waiting_fetch_releases_the_interpreter_lock(c_node, nodes):
    # The holder is stopped while the fetch waits: this thread's sleep can
    # only end, with the fetch still waiting, if the fetch let go of the lock.
    py, _ = nodes()
    connect_to_c(py, c_node)
    code, encoded = c_node.ask("putblob 100000 5").split()[1:]
    ref = BlobRef.from_encoded(bytes.fromhex(encoded))
    got = {}
    processes.stop(c_node.proc)
    try:
        t = threading.Thread(target=lambda: got.setdefault("data", fetch_blob(py, c_node.node_id, ref)))
        t.start()
        time.sleep(0.5)
        assert t.is_alive()
    finally:
        processes.resume(c_node.proc)
    t.join(60)
    assert got["data"] == seeded_bytes(100000, 5)


def test_python_holder_c_fetcher(c_node, nodes, tmp_path):
    py, held = nodes()
    connect_to_c(py, c_node)
    for size in (0, 8001, 16 << 20):
        data = os.urandom(size)
        ref = BlobRef("mesh://x", b3(data), size)
        held.store(ref, data)
        out = tmp_path / f"got-{size}"
        assert c_node.ask(f"fetch {py.node_id} {ref.hash.hex()} {out}") == f"fetched 0 {size}"
        assert b3(out.read_bytes()) == ref.hash
        out.unlink()
        assert c_node.ask(f"fetchd {ref.hash.hex()} {out}") == f"fetched 0 {size}"
        assert out.read_bytes() == data
    assert c_node.ask(f"fetch {py.node_id} {'11' * 32} {tmp_path / 'none'}") == "fetched -200 0"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit leaves AddressSanitizer no room for its shadow memory")
def test_a_manifest_too_large_for_the_process_is_a_transfer_error():
    # 4096 chunks of 4 MiB claimed under an address-space limit of 6 GiB: the
    # room for the whole cannot be had, and the fetch says so as for any
    # reference it cannot fetch.
    script = f"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from test_blob_transfer import manifest, b3, CHUNK
from orv import OrvMesh, TransferError, fetch_blob, fetch_blob_discovered
mesh = OrvMesh("127.0.0.1:0", "b7" * 32)
ref = manifest("mesh://big", [(b3(b"x"), CHUNK)] * 4096)
for call in (lambda: fetch_blob(mesh, 0x2A, ref), lambda: fetch_blob_discovered(mesh, ref)):
    try:
        call()
        print("returned")
    except TransferError as e:
        print(e)
mesh.shutdown()
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"blob backend error: transfer: Manifest of {4096 * CHUNK} bytes does not fit in this process's memory"] * 2

"""Directory trees between nodes from Python: store_dir and fetch_dir in this
process, then with a C node in another process (tests/c/dir_peer_c11.c)
storing and Python fetching and the reverse, through a lossy UDP relay, and
a C fetcher killed at random moments while it replaces a tree."""

import os
import random
import shutil
import socket
import stat
import subprocess
import threading
import time

import pytest

import c_mesh_node
from mesh_helpers import accept_while, pair
from orv._orv import BlobRef, MeshBlobAdapter, OrvMesh, Redex, TransferError, fetch_dir, serve_blob_transfer, store_dir
from udp_relay import LossyRelay

PSK = "c3" * 32
MIB4 = 4194304
SPECIALS = ("fifo", "sock", "zero")


def dir_peer_path():
    return c_mesh_node.child_path().parent / "orv_c11_dir_peer"


class DirPeer(c_mesh_node.LineChild):
    """The C node that stores and fetches trees, one command per line."""

    def __init__(self):
        self.port = c_mesh_node.free_udp_port()
        document = (f'{{"bind_addr":"127.0.0.1:{self.port}","psk_hex":"{PSK}",'
                    '"heartbeat_ms":1000,"session_timeout_ms":30000,"num_shards":2}')
        self.proc = subprocess.Popen([str(dir_peer_path()), document], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key = int(ready[1]), ready[2]
        self.addr = f"127.0.0.1:{self.port}"


def b3(data):
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def put(adapter, data):
    ref = BlobRef("mesh://" + b3(data).hex(), b3(data), len(data))
    adapter.store(ref, data)
    return ref


def port_of(mesh):
    return int(mesh.local_addr.rsplit(":", 1)[1])


def pattern(n, seed):
    return random.Random(seed).randbytes(n)


def make_tree(root, big=True):
    """Hidden files, empty directories, relative, dangling and directory
    links, empty, 4 MiB, 4 MiB + 1 and duplicate files."""
    files = {
        ".hidden": pattern(100, 1),
        ".config/inner": pattern(10, 2),
        "a": pattern(10, 3),
        "a.txt": b"",
        "dup1": pattern(100, 1),
        "sub/dup2": pattern(100, 1),
        "sub/inline": pattern(262144, 4),
        "sub/pooled": pattern(262145, 5),
    }
    if big:
        files["sub/big"] = pattern(MIB4, 6)
        files["sub/bigger"] = pattern(MIB4 + 1, 7)
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    (root / "empty").mkdir()
    (root / "a.d/b/c").mkdir(parents=True)
    os.symlink("../a", root / "sub/rel")
    os.symlink("missing/nowhere", root / "dangling")
    os.symlink("sub", root / "dirlink")
    return len(files), sum(len(d) for d in files.values())


def add_specials(root):
    """A FIFO, a socket and (where the process may) a device node made with
    /dev/zero's numbers: none of them may stall or bloat the store."""
    os.mkfifo(root / "fifo")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(root / "sock"))
    try:
        os.mknod(root / "zero", stat.S_IFCHR | 0o600, os.stat("/dev/zero").st_rdev)
    except PermissionError:
        pass
    return s


def same_tree(a, b, exclude=()):
    cmd = ["diff", "-r", "--no-dereference"]
    for name in exclude:
        cmd += ["-x", name]
    return subprocess.run(cmd + [str(a), str(b)], capture_output=True).returncode == 0


def siblings(dest):
    return sorted(p.name for p in dest.parent.iterdir() if ".fetch_" in p.name or ".replaced_" in p.name)


@pytest.fixture
def nodes():
    made = []

    def make():
        mesh = OrvMesh("127.0.0.1:0", PSK)
        adapter = MeshBlobAdapter(Redex(), f"d{len(made)}")
        serve_blob_transfer(mesh, adapter)
        made.append(mesh)
        return mesh, adapter

    yield make
    for m in made:
        m.shutdown()


def started_pair(nodes):
    (a, aa), (b, ba) = nodes(), nodes()
    pair(a, b)
    a.start()
    b.start()
    return a, aa, b, ba


# In this process

def test_store_and_fetch_between_two_nodes(nodes, tmp_path):
    a, _, b, held = started_pair(nodes)
    src = tmp_path / "src"
    count, size = make_tree(src, big=False)
    ref = store_dir(b, held, str(src))
    assert isinstance(ref, BlobRef)
    dest = tmp_path / "out" / "site"
    assert fetch_dir(a, b.node_id, ref, str(dest)) == (count, size)
    assert same_tree(src, dest)
    # Over an existing tree: only the new one is left, nothing beside it.
    other = tmp_path / "other"
    (other / "x").mkdir(parents=True)
    (other / "x/y").write_bytes(b"new")
    assert fetch_dir(a, b.node_id, store_dir(b, held, str(other)), str(dest)) == (1, 3)
    assert same_tree(other, dest)
    assert siblings(dest) == []
    # Keywords, as documented.
    assert fetch_dir(mesh=a, source_id=b.node_id, manifest_ref=ref, dest=str(dest)) == (count, size)


def test_refusals_and_errors(nodes, tmp_path):
    a, _, b, held = started_pair(nodes)
    src = tmp_path / "src"
    src.mkdir()
    with pytest.raises(TypeError) as e:
        store_dir(b, held, src)
    assert e.value.__notes__ == ["while processing 'root'"]
    ref = store_dir(b, held, str(src))
    with pytest.raises(TypeError) as e:
        fetch_dir(a, b.node_id, ref, tmp_path / "d")
    assert e.value.__notes__ == ["while processing 'dest'"]
    with pytest.raises(TypeError) as e:
        fetch_dir(a, b.node_id, ref.encode(), str(tmp_path / "d"))
    assert e.value.__notes__ == ["while processing 'manifest_ref'"]
    with pytest.raises(OverflowError) as e:
        fetch_dir(a, -1, ref, str(tmp_path / "d"))
    assert e.value.__notes__ == ["while processing 'source_id'"]
    with pytest.raises(TypeError):
        store_dir(b, Redex(), str(src))

    with pytest.raises(TransferError) as e:
        store_dir(b, held, str(tmp_path / "missing"))
    assert str(e.value).startswith("dir transfer io: ")
    with pytest.raises(TransferError) as e:
        fetch_dir(a, 0x2A, ref, str(tmp_path / "d"))
    assert str(e.value).startswith("dir transfer blob: ")
    tree = held.store_stream_tree_from_bytes(b"tree bytes")
    with pytest.raises(TransferError) as e:
        fetch_dir(a, b.node_id, tree, str(tmp_path / "d"))
    assert str(e.value) == ("dir transfer blob: blob backend error: "
                            "dir transfer: BlobRef::Tree not supported by the directory wrapper")
    with pytest.raises(TransferError) as e:
        fetch_dir(a, b.node_id, ref, str(tmp_path / "p" / ".."))
    assert str(e.value) == f'dir transfer: unsafe manifest path "{tmp_path}/p/.."'
    assert not (tmp_path / "d").exists()

    # Names that are not UTF-8 cannot be manifest text: the store is refused
    # rather than two of them becoming one path (and one file lost). Names
    # that differ only by normalization are two files.
    for name, make in (
            ("two names", lambda r: ((r / os.fsdecode(b"\xff")).write_bytes(b"AAAA"),
                                     (r / os.fsdecode(b"\xfe")).write_bytes(b"BBBB"))),
            ("link target", lambda r: os.symlink(b"\xff", bytes(r / "l")))):
        root = tmp_path / name
        root.mkdir()
        (root / "\u00e9").write_bytes(b"CCCC")
        make(root)
        with pytest.raises(TransferError) as e:
            store_dir(b, held, str(root))
        assert "is not valid UTF-8" in str(e.value) and "\\xf" in str(e.value), str(e.value)
    both = tmp_path / "both"
    both.mkdir()
    (both / "\u00e9").write_bytes(b"CCCC")
    (both / "e\u0301").write_bytes(b"DDDD")
    assert fetch_dir(a, b.node_id, store_dir(b, held, str(both)), str(tmp_path / "both_out")) == (2, 8)
    assert sorted(os.listdir(tmp_path / "both_out")) == ["e\u0301", "\u00e9"]
    assert (tmp_path / "both_out" / "\u00e9").read_bytes() == b"CCCC"
    assert (tmp_path / "both_out" / "e\u0301").read_bytes() == b"DDDD"

    # A hostile manifest from the holder: refused, with its path quoted.
    content = put(held, b"12345").encode()
    path = '../a"b\\c\n\x01'.encode()
    hostile = bytes([1, 1, len(path)]) + path + bytes([0, 0, len(content)]) + content
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "marker").write_bytes(b"m")
    with pytest.raises(TransferError) as e:
        fetch_dir(a, b.node_id, put(held, hostile), str(dest))
    assert str(e.value) == 'dir transfer: unsafe manifest path "../a\\"b\\\\c\\x0a\\x01"'
    assert sorted(os.listdir(dest)) == ["marker"] and siblings(dest) == []
    # A link whose place a directory of the same manifest took: the tree
    # cannot be made whole, so the fetch fails and dest stays as it was.
    taken = bytes([1, 2, 1]) + b"d" + bytes([1, 0, 1]) + b"d" + bytes([2, 1]) + b"x"
    with pytest.raises(TransferError) as e:
        fetch_dir(a, b.node_id, put(held, taken), str(dest))
    assert str(e.value) == "dir transfer io: File exists (os error 17)"
    assert sorted(os.listdir(dest)) == ["marker"] and siblings(dest) == []

    # The store needs only the runtime; the fetch needs the node.
    a.shutdown()
    assert isinstance(store_dir(a, held, str(src)), BlobRef)
    with pytest.raises(RuntimeError) as e:
        fetch_dir(a, b.node_id, ref, str(tmp_path / "d"))
    assert str(e.value) == "MeshNode has been shut down"


def test_a_waiting_fetch_releases_the_interpreter_lock(nodes, tmp_path):
    a, _, b, held = started_pair(nodes)
    src = tmp_path / "src"
    make_tree(src)
    ref = store_dir(b, held, str(src))
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        fetch_dir(a, b.node_id, ref, str(tmp_path / "dest"))
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 1


# Between processes

@pytest.fixture
def peer():
    p = DirPeer()
    yield p
    p.kill()


def test_c_stores_python_fetches_through_a_lossy_relay(peer, nodes, tmp_path):
    py, _ = nodes()
    relay = LossyRelay(port_of(py))
    try:
        def connect():
            assert peer.ask(f"connect {relay.addr} {py.public_key} {py.node_id}") == "connected 0"

        # The peer dialled through the relay: that is where it is reached.
        assert accept_while(py, peer.node_id, connect) == relay.addr
        py.start()
        assert peer.ask("start") == "started 0"
        assert peer.ask("blobs") == "blobs 0"
        src = tmp_path / "src"
        count, size = make_tree(src)
        held_open = add_specials(src)
        answer = peer.ask(f"storedir {src}").split()
        held_open.close()
        assert answer[:2] == ["stored", "0"], answer
        ref = BlobRef.from_encoded(bytes.fromhex(answer[2]))
        dest = tmp_path / "dest"
        assert fetch_dir(py, peer.node_id, ref, str(dest)) == (count, size)
        assert same_tree(src, dest, exclude=SPECIALS)
        assert not any((dest / n).exists() or (dest / n).is_symlink() for n in SPECIALS)
        assert siblings(dest) == []
    finally:
        relay.close()


def test_python_stores_c_fetches_through_a_lossy_relay(peer, nodes, tmp_path):
    import json

    py, held = nodes()
    relay = LossyRelay(peer.port)
    try:
        peer.send(f"accept {py.node_id}")
        time.sleep(0.05)
        py.connect(relay.addr, peer.public_key, peer.node_id)
        assert peer.answer() == "accepted 0"
        py.start()
        assert peer.ask("start") == "started 0"
        assert peer.ask("blobs") == "blobs 0"
        src = tmp_path / "src"
        count, size = make_tree(src)
        held_open = add_specials(src)
        ref = store_dir(py, held, str(src))
        held_open.close()
        token = ref.encode().hex()
        answer = peer.ask(f"manifest {py.node_id} {token}")
        assert answer.startswith("manifest 0 "), answer[:200]
        doc = json.loads(answer[len("manifest 0 "):])
        assert doc["version"] == 1
        paths = [e["path"] for e in doc["entries"]]
        assert paths == sorted(paths, key=lambda p: p.encode())
        assert not set(SPECIALS) & set(paths)
        assert {"path": "dirlink", "kind": {"Symlink": {"target": "sub"}}} in doc["entries"]
        dest = tmp_path / "dest"
        (dest / "stale").mkdir(parents=True)
        assert peer.ask(f"fetchdir {py.node_id} {token} {dest}") == f"fetched 0 {count} {size}"
        assert same_tree(src, dest, exclude=SPECIALS)
        assert siblings(dest) == []
    finally:
        relay.close()


def test_a_fetcher_killed_while_replacing_leaves_the_old_tree_or_the_new(nodes, tmp_path):
    py, held = nodes()
    py.start()
    old, new = tmp_path / "old", tmp_path / "new"
    make_tree(old, big=False)
    for i in range(40):
        (new / f"d{i % 5}").mkdir(parents=True, exist_ok=True)
        (new / f"d{i % 5}" / f"f{i}").write_bytes(pattern(200000 + i, 100 + i))
    (new / "big").write_bytes(pattern(MIB4 + 5, 99))
    os.symlink("d0/f0", new / "link")
    token = store_dir(py, held, str(new)).encode().hex()
    work = tmp_path / "work"
    dest = work / "site"
    rng = random.Random(int(os.environ.get("ORV_DIR_CRASH_SEED", "5")))
    rounds = int(os.environ.get("ORV_DIR_CRASH_ROUNDS", "20"))

    def fresh_peer():
        p = DirPeer()
        p.send(f"accept {py.node_id}")
        time.sleep(0.05)
        py.connect(p.addr, p.public_key, p.node_id)
        assert p.answer() == "accepted 0"
        assert p.ask("start") == "started 0"
        assert p.ask("blobs") == "blobs 0"
        return p

    # One whole fetch sets the span the kills are drawn from.
    p = fresh_peer()
    shutil.copytree(old, dest, symlinks=True)
    began = time.monotonic()
    assert p.ask(f"fetchdir {py.node_id} {token} {dest}").startswith("fetched 0 ")
    span = time.monotonic() - began
    p.kill()
    assert same_tree(new, dest)

    outcomes = {"old": 0, "new": 0, "aside": 0}
    for _ in range(rounds):
        shutil.rmtree(work)
        shutil.copytree(old, dest, symlinks=True)
        p = fresh_peer()
        p.send(f"fetchdir {py.node_id} {token} {dest}")
        time.sleep(rng.uniform(0, span * 1.2))
        p.kill()
        if dest.exists():
            if same_tree(dest, old):
                outcomes["old"] += 1
            else:
                assert same_tree(dest, new), "the destination holds neither tree"
                outcomes["new"] += 1
        else:
            # Killed between the two renames of the swap.
            aside = [work / n for n in siblings(dest) if ".replaced_" in n]
            assert any(same_tree(b, old) for b in aside), siblings(dest)
            outcomes["aside"] += 1
    assert sum(outcomes.values()) == rounds

"""DeviceEnrollment: the enrollment file's written and read forms, the load
refusals checked on the opened file, owner-only creation, and OrvMesh.renew
between processes (a Python operator and a Python device process)."""

import ctypes
import ctypes.util
import json
import os
import stat
import subprocess
import sys
import threading
import time

import pytest

from orv import OrvMesh
from orv._orv import DelegationChain, DeviceEnrollment, Identity, JoinRequest, OperatorEnrollment, RevocationRegistry

PSK = "5a" * 32
U64 = 2**64 - 1


@pytest.fixture
def granted(tmp_path):
    """An operator that has admitted one device: (root, op, device, chain)."""
    root = Identity.generate()
    op = OperatorEnrollment(root, str(tmp_path / "devices.json"), str(tmp_path / "revocations.json"))
    device = Identity.generate()
    chain = op.approve(JoinRequest.create(device, "d", [], op.invite("rv", 600)), 3600)
    return root, op, device, chain


def file_text(seed_hex, chain_hex, rendezvous, enrolled_at):
    return ('{\n  "device_seed": "%s",\n  "chain": "%s",\n  "rendezvous": %s,\n  "enrolled_at": %d\n}'
            % (seed_hex, chain_hex, json.dumps(rendezvous), enrolled_at))


def write(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def test_save_load_round_trip_and_written_form(tmp_path, granted):
    root, _, device, chain = granted
    state = device.to_state_bytes()
    at3 = Identity.from_state_bytes(state[:33] + (3).to_bytes(4, "little"))
    e = DeviceEnrollment(at3, chain, "rv|x", 1_700_000_000)
    assert e.root == root.entity_id and e.rendezvous == "rv|x" and e.enrolled_at == 1_700_000_000
    assert repr(e) == f"DeviceEnrollment(device=0x{device.entity_id.hex()}, expires_at={e.expires_at})"
    assert e.device.entity_id == device.entity_id and e.device.issuer_generation == 3
    assert e.chain.to_bytes() == chain.to_bytes() and e.chain is not e.chain
    path = tmp_path / "new" / "deeper" / "enrollment.json"
    assert DeviceEnrollment.load(str(path)) is None
    e.save(str(path))
    assert os.listdir(path.parent) == ["enrollment.json"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = path.read_text()
    doc = json.loads(text)
    assert list(doc) == ["device_seed", "chain", "rendezvous", "enrolled_at"]
    assert text == file_text(doc["device_seed"], chain.to_bytes().hex(), "rv|x", 1_700_000_000)
    assert Identity.from_seed(bytes.fromhex(doc["device_seed"])).entity_id == device.entity_id
    back = DeviceEnrollment.load(str(path))
    assert back.device.entity_id == device.entity_id and back.device.issuer_generation == 0
    assert (back.chain.to_bytes(), back.rendezvous, back.enrolled_at) == (chain.to_bytes(), "rv|x", 1_700_000_000)
    # A later save replaces the file in one step.
    DeviceEnrollment(device, chain, "other", 5).save(str(path))
    assert DeviceEnrollment.load(str(path)).rendezvous == "other"
    assert os.listdir(path.parent) == ["enrollment.json"]


def test_read_form_edges(tmp_path, granted):
    _, _, device, chain = granted
    path = tmp_path / "e.json"
    DeviceEnrollment(device, chain, "rv", 9).save(str(path))
    doc = json.loads(path.read_text())
    seed, chain_hex = doc["device_seed"], doc["chain"]
    p = str(path)
    ok = [
        json.dumps({"enrolled_at": 9, "rendezvous": "rv", "chain": "0x" + chain_hex.upper(),
                    "device_seed": "0x" + seed.upper(), "extra": [1]}),
        json.dumps([seed, chain_hex, "rv", 9]),
    ]
    for text in ok:
        write(path, text)
        e = DeviceEnrollment.load(p)
        assert e.device.entity_id == device.entity_id and e.chain.to_bytes() == chain.to_bytes()
    corrupt = f"device enrollment at {p} is corrupt: "
    bad = [
        (file_text(seed[:62], chain_hex, "rv", 9), "device_seed is not a 32-byte ed25519 seed"),
        (file_text(seed[:63], chain_hex, "rv", 9), "device_seed is not valid hex"),
        (file_text(seed, "", "rv", 9), "chain: invalid token format"),
        (file_text(seed, chain_hex[:-1], "rv", 9), "chain is not valid hex"),
        (json.dumps({"device_seed": seed, "chain": chain_hex, "enrolled_at": 9}), "missing field `rendezvous` at line 1"),
        (json.dumps([seed, chain_hex, "rv"]),
         "invalid length 3, expected struct DeviceEnrollmentFile with 4 elements at line 1"),
        ('{"device_seed": "%s", "device_seed": "%s"}' % (seed, seed), "duplicate field `device_seed` at line 1"),
        ("nope", "expected"),
    ]
    for text, detail in bad:
        write(path, text)
        with pytest.raises(RuntimeError) as err:
            DeviceEnrollment.load(p)
        assert str(err.value).startswith(corrupt + detail), (text, str(err.value))


def test_load_refusals_are_checked_on_the_opened_file(tmp_path, granted):
    _, _, device, chain = granted
    path = tmp_path / "e.json"
    p = str(path)
    DeviceEnrollment(device, chain, "rv", 1).save(p)
    io = f"device enrollment I/O at {p}: "
    os.chmod(p, 0o644)
    with pytest.raises(RuntimeError) as err:
        DeviceEnrollment.load(p)
    assert str(err.value) == (io + f"{p} has mode 0o644; it holds secret material and must not be group- or "
                              f"world-accessible. Run `chmod 600 {p}` (kind: permissive_mode)")
    os.chmod(p, 0o600)
    if os.geteuid() == 0:
        os.chown(p, 65534, 65534)
        with pytest.raises(RuntimeError) as err:
            DeviceEnrollment.load(p)
        assert str(err.value) == (io + f"{p} is owned by uid 65534, not by this process (uid 0); refusing to trust "
                                  "secret material supplied by another user (kind: foreign_owner)")
        os.chown(p, 0, 0)
    assert DeviceEnrollment.load(p) is not None
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo, 0o600)
    with pytest.raises(RuntimeError) as err:
        DeviceEnrollment.load(fifo)
    assert str(err.value) == (f"device enrollment I/O at {fifo}: {fifo} is not a regular file; refusing to read "
                              "secret material from it (kind: not_regular_file)")
    link = str(tmp_path / "link.json")
    os.symlink(p, link)
    # Read through: the file it leads to is judged and read.
    assert DeviceEnrollment.load(link) is not None
    os.chmod(p, 0o644)
    with pytest.raises(RuntimeError, match="has mode 0o644"):
        DeviceEnrollment.load(link)
    os.chmod(p, 0o600)
    # A symbolic link at the name save writes replaces the link; its target
    # is never written through.
    target = tmp_path / "target"
    target.write_text("untouched")
    os.symlink(target, tmp_path / "dest.json")
    DeviceEnrollment(device, chain, "rv", 2).save(str(tmp_path / "dest.json"))
    assert target.read_text() == "untouched"
    assert not os.path.islink(tmp_path / "dest.json")
    assert DeviceEnrollment.load(str(tmp_path / "dest.json")).enrolled_at == 2


IN_CREATE, IN_MOVED_TO, IN_NONBLOCK = 0x100, 0x80, 0o4000


def test_files_are_owner_only_from_creation(tmp_path, granted):
    """Under umask 000, every name that appears in the directory (the
    temporary file and the renamed result) is 0600 when first seen."""
    _, op, device, chain = granted
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    fd = libc.inotify_init1(IN_NONBLOCK)
    assert fd >= 0
    d = tmp_path / "watched"
    d.mkdir()
    assert libc.inotify_add_watch(fd, str(d).encode(), IN_CREATE | IN_MOVED_TO) >= 0
    seen = {}
    caught_temp = threading.Event()
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                time.sleep(0)
                continue
            at = 0
            while at < len(data):
                _, mask, _, length = __import__("struct").unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                try:
                    seen.setdefault(name, stat.S_IMODE(os.lstat(d / name).st_mode))
                    if mask & IN_CREATE and name.startswith("enrollment.tmp."):
                        caught_temp.set()
                except FileNotFoundError:
                    pass

    old = os.umask(0)
    t = threading.Thread(target=watch)
    t.start()
    try:
        e = DeviceEnrollment(device, chain, "rv", 1)
        for _ in range(5000):
            e.save(str(d / "enrollment.json"))
            if caught_temp.is_set():
                break
        # The operator's two stores, written under the same umask.
        store = OperatorEnrollment(Identity.generate(), str(d / "devices.json"),
                                   str(d / "delegation-revocations.json"))
        other = Identity.generate()
        store.approve(JoinRequest.create(other, "o", [], store.invite("rv", 60)), 60)
        store.revoke(other.entity_id)
    finally:
        os.umask(old)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not {"devices.json", "delegation-revocations.json"} <= set(seen):
            time.sleep(0.01)
        stop.set()
        t.join()
        os.close(fd)
    assert caught_temp.is_set()
    assert {"enrollment.json", "devices.json", "delegation-revocations.json"} <= set(seen), seen
    assert all(mode == 0o600 for mode in seen.values()), seen


def test_failed_save_leaves_nothing_behind(tmp_path, granted):
    _, _, device, chain = granted
    # The rename fails: a non-empty directory holds the name.
    home = tmp_path / "home"
    taken = home / "taken"
    (taken / "inside").mkdir(parents=True)
    p = str(taken)
    with pytest.raises(RuntimeError, match=f"^device enrollment I/O at {p}: "):
        DeviceEnrollment(device, chain, "new", 2).save(p)
    assert os.listdir(home) == ["taken"] and os.listdir(taken) == ["inside"]
    if os.geteuid() != 0:
        d = tmp_path / "ro"
        d.mkdir()
        q = str(d / "e.json")
        DeviceEnrollment(device, chain, "old", 1).save(q)
        os.chmod(d, 0o500)
        try:
            with pytest.raises(RuntimeError, match=f"^device enrollment I/O at {q}: "):
                DeviceEnrollment(device, chain, "new", 2).save(q)
        finally:
            os.chmod(d, 0o700)
        assert DeviceEnrollment.load(q).rendezvous == "old"


def test_save_error_names_the_path(tmp_path, granted):
    _, _, device, chain = granted
    blocker = tmp_path / "file"
    blocker.write_text("x")
    p = str(blocker / "e.json")
    with pytest.raises(RuntimeError, match=f"^device enrollment I/O at {p}: "):
        DeviceEnrollment(device, chain, "rv", 1).save(p)
    with pytest.raises(RuntimeError, match=f"^device enrollment I/O at {p}: cannot read {p}: "):
        DeviceEnrollment.load(p)


def test_validity_renewal_window_and_arguments(granted):
    root, op, device, chain = granted
    e = DeviceEnrollment(device, chain, "rv", 1)
    reg = RevocationRegistry()
    assert e.is_valid(reg) and e.is_valid(reg, skew_seconds=0)
    x = e.expires_at
    assert e.needs_renewal(10, x - 10) and not e.needs_renewal(10, x - 11)
    assert e.needs_renewal(0, U64) and e.needs_renewal(U64, U64)
    assert e.needs_renewal(window_seconds=U64, now=1)
    # Someone else's key does not make the grant valid.
    assert not DeviceEnrollment(Identity.generate(), chain, "rv", 1).is_valid(reg)
    floored = RevocationRegistry()
    floored.revoke_below(root.entity_id, 1)
    assert not e.is_valid(floored)
    # A grant of one second stops being valid once its end has passed.
    short = DeviceEnrollment(device, op.approve(JoinRequest.create(device, "d", [], op.invite("rv", 60)), 1), "rv", 1)
    deadline = time.monotonic() + 60
    while short.is_valid(reg) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not short.is_valid(reg)
    assert short.is_valid(reg, 3600)
    with pytest.raises(TypeError):
        DeviceEnrollment(device, chain.to_bytes(), "rv", 1)
    with pytest.raises(TypeError):
        DeviceEnrollment("device", chain, "rv", 1)
    with pytest.raises(TypeError):
        DeviceEnrollment(device, chain, b"rv", 1)
    with pytest.raises(OverflowError):
        DeviceEnrollment(device, chain, "rv", -1)
    with pytest.raises(OverflowError):
        DeviceEnrollment(device, chain, "rv", 2**64)
    with pytest.raises(TypeError):
        e.is_valid(None)
    with pytest.raises(OverflowError):
        e.needs_renewal(-1, 0)
    e2 = DeviceEnrollment(device=device, chain=chain, rendezvous="kw", enrolled_at=3)
    assert e2.rendezvous == "kw"


DEVICE_CHILD = r"""
import sys, time
from orv import OrvMesh
from orv._orv import DeviceEnrollment, Identity, InviteToken
mode, psk, path = sys.argv[1], sys.argv[2], sys.argv[3]
node = OrvMesh("127.0.0.1:0", psk, permissive_channels=True)
node.start()
try:
    if mode == "join":
        dev = Identity.generate()
        invite = sys.argv[4]
        chain = node.join(dev, invite, "child", ["py"])
        e = DeviceEnrollment(dev, chain, InviteToken.decode(invite).rendezvous, int(time.time()))
        e.save(path)
        print("joined", dev.entity_id.hex(), e.expires_at, flush=True)
    else:
        e = DeviceEnrollment.load(path)
        try:
            chain = node.renew(e)
        except RuntimeError as err:
            print("error", err, flush=True)
            sys.exit(0)
        DeviceEnrollment(e.device, chain, e.rendezvous, e.enrolled_at).save(path)
        print("renewed", e.expires_at, DeviceEnrollment.load(path).expires_at, flush=True)
finally:
    node.shutdown()
"""


def run_device(*args):
    out = subprocess.run([sys.executable, "-c", DEVICE_CHILD, *args], capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_renew_between_processes(tmp_path):
    root = Identity.generate()
    op = OperatorEnrollment(root, str(tmp_path / "devices.json"), str(tmp_path / "revocations.json"))
    mesh = OrvMesh("127.0.0.1:0", PSK, permissive_channels=True)
    mesh.start()
    handle = mesh.serve_enrollment_auto(op, 3600)
    try:
        rendezvous = f"{mesh.local_addr}|{mesh.public_key}|{mesh.node_id}"
        path = str(tmp_path / "device" / "enrollment.json")
        joined = run_device("join", PSK, path, op.invite(rendezvous, 600).encode())
        assert joined[0] == "joined", joined
        device = bytes.fromhex(joined[1])
        # A longer grant from now on, so the renewed expiry is later without
        # waiting for the clock.
        handle.stop()
        handle = mesh.serve_enrollment_auto(op, 7200)
        renewed = run_device("renew", PSK, path)
        assert renewed[0] == "renewed", renewed
        assert int(renewed[2]) > int(renewed[1]) == int(joined[2])
        saved = DeviceEnrollment.load(path)
        assert saved.device.entity_id == device
        assert saved.chain.verify(device, root.entity_id, RevocationRegistry())
        assert [r.device for r in op.devices()] == [device]
        # A revoked device is not renewed.
        op.revoke(device)
        refused = run_device("renew", PSK, path)
        assert " ".join(refused).startswith("error enrollment rejected (code 8): "), refused
    finally:
        handle.stop()
        mesh.shutdown()


def test_renew_arguments_and_shut_down_node(granted):
    _, _, device, chain = granted
    node = OrvMesh("127.0.0.1:0", PSK, permissive_channels=True)
    node.start()
    with pytest.raises(TypeError):
        node.renew(chain)
    node.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        node.renew(DeviceEnrollment(device, chain, "rv", 1))

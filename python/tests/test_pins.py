"""Capability ids, the consent policy and the blocking pin store, with a core
program as the other process on the same file."""

import os
import stat
import subprocess
import sys
import threading

import pytest

import orv
from orv import CapabilityId, ConsentPolicy, PinStore, PinsError, credential_requires_consent, default_pin_store_path
from pins_support import peer, peer_start, python_hash_of


# --- CapabilityId


@pytest.mark.parametrize("provider,canonical", [
    (" 0x1F ", "31"), ("0X+ff", "255"), ("0x0", "0"), ("007", "7"), ("+5", "5"),
    ("18446744073709551615", "18446744073709551615"), ("18446744073709551616", "18446744073709551616"),
    ("0x1" + "0" * 16, "0x1" + "0" * 16), ("-5", "-5"), ("1F", "1F"), ("0x", "0x"), ("0x-1", "0x-1"),
    ("  node-a  ", "node-a"), ("\u3000 17\u00a0", "17"),
])
def test_provider_is_canonicalised(provider, canonical):
    assert CapabilityId(provider, "t").provider == canonical


def test_parse_display_equality_and_hash():
    a = CapabilityId.parse(" 0x1F /tool")
    assert (a.provider, a.capability) == ("31", "tool")
    assert a.display() == str(a) == "31/tool"
    b, c = CapabilityId("31", "tool"), CapabilityId("0x1f", "tool")
    assert a == b == c and hash(a) == hash(b) == hash(c)
    assert CapabilityId.parse("17/fs/read").capability == "fs/read"
    assert CapabilityId.parse("node-a/x/y").provider == "node-a"
    assert CapabilityId.parse("a/ ").capability == " "
    assert repr(b) == "CapabilityId(provider='31', capability='tool')"
    assert (CapabilityId("a", "b") == "a/b") is False and (CapabilityId("a", "b") != "a/b") is True
    with pytest.raises(TypeError):
        CapabilityId("a", "b") < CapabilityId("a", "c")
    odd = CapabilityId("a/b", "c")
    assert odd.display() == "a/b/c" and CapabilityId.parse("a/b/c") != odd
    assert CapabilityId("", "").display() == "/"
    with pytest.raises(AttributeError):
        b.provider = "x"


@pytest.mark.parametrize("text,message", [
    ("ab", "consent: capability id `ab` must be `provider/capability` (missing `/`)"),
    (" x", "consent: capability id ` x` must be `provider/capability` (missing `/`)"),
    ("a/", "consent: capability id `a/` has an empty provider or capability"),
    ("/b", "consent: capability id `/b` has an empty provider or capability"),
    ("   /b", "consent: capability id `   /b` has an empty provider or capability"),
])
def test_parse_errors(text, message):
    with pytest.raises(ValueError) as e:
        CapabilityId.parse(text)
    assert str(e.value) == message


def test_hash_is_siphash13_with_zero_key_in_every_process():
    cases = [("31", "tool"), ("node-a", "x/y"), ("", ""), ("p", "c" * 40)]
    for p, c in cases:
        assert hash(CapabilityId(p, c)) == python_hash_of(p, c)
    code = "from orv import CapabilityId; print(hash(CapabilityId('31', 'tool')))"
    other = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env={**os.environ, "PYTHONHASHSEED": "random"})
    assert int(other.stdout) == hash(CapabilityId("31", "tool")) == python_hash_of("31", "tool")


# --- ConsentPolicy


def test_consent_policy_edge_table():
    p = ConsentPolicy()
    statuses = ["credentialed", "external_api", "unknown", "none", "whatever", ""]
    assert repr(p) == "ConsentPolicy(pinned=0)" and p.pinned() == []
    for s in statuses:
        assert p.decide("p/c", s) == "requires_approval" and p.requires_approval("p/c", s) is True
    p.pin("p/c")
    assert repr(p) == "ConsentPolicy(pinned=1)" and p.is_pinned("p/c")
    for s in statuses:
        assert p.decide(CapabilityId("p", "c"), s) == "allowed" and p.requires_approval("p/c", s) is False
    q = ConsentPolicy()
    q.allow("p/c")
    assert q.decide("p/c", "none") == "allowed" and not q.is_pinned("p/c") and q.pinned() == []
    assert q.unpin("p/c") is None and q.decide("p/c", "none") == "allowed"
    r = ConsentPolicy()
    r.pin("0x1F/t")
    r.pin("31/t")
    assert r.is_pinned("31/t") and r.pinned() == ["31/t"]
    r.unpin("31/t")
    assert not r.is_pinned("0x1f/t")
    r.pin("a/c")
    r.pin("a-b/c")
    assert r.pinned() == ["a-b/c", "a/c"]
    with pytest.raises(TypeError) as e:
        p.decide("p/c", None)
    assert "credential_status" in str(e.value) or "credential_status" in str(getattr(e.value, "__notes__", ""))
    with pytest.raises(TypeError):
        p.decide(42, None)
    with pytest.raises(TypeError) as e:
        p.pin(42)
    assert str(e.value) == "consent: cap_id must be a str or a CapabilityId"
    with pytest.raises(TypeError):
        p.pin("\ud800/x")
    for s in statuses:
        assert credential_requires_consent(s) is True
    with pytest.raises(TypeError):
        credential_requires_consent(None)


# --- PinStore


def test_store_verbs_reads_and_files(tmp_path):
    path = tmp_path / "d" / "mcp-pins.json"
    s = PinStore(path)
    assert s.path == str(path) and repr(PinStore("x.json")) == "PinStore(path='x.json')"
    assert s.list() == [] and s.state("p/c") is None and s.is_approved("p/c") is False
    assert not (tmp_path / "d").exists()
    assert s.request("p/c") == "pending" and s.request("p/c") == "pending"
    assert (tmp_path / "d" / "mcp-pins.json.lock").exists()
    assert s.approve("p/c") is True and s.approve("p/c") is False and s.request("p/c") == "approved"
    assert s.state("p/c") == "approved"
    assert s.reject("p/c") is True and s.reject("p/c") is False
    assert path.read_text() == '{\n  "pins": []\n}'
    s.approve("b/x")
    s.request("a/y")
    assert s.list() == [("a/y", "pending"), ("b/x", "approved")]
    assert s.approved() == ["b/x"] and s.pending() == ["a/y"]
    assert s.approve("0x1F/t") and s.is_approved(CapabilityId("31", "t"))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(path.parent).st_mode) == 0o700
    with pytest.raises(TypeError):
        PinStore(b"/tmp/x")
    default = default_pin_store_path()
    assert default is None or default.split(os.sep)[-2:] == ["orv-mesh", "mcp-pins.json"]


def test_a_relative_store_stays_the_file_it_named_at_construction(tmp_path, monkeypatch):
    # Every call reopens the store by path: after the host changed directory the approvals must not be read from,
    # nor new ones written to, an empty store there.
    (tmp_path / "served").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "served")
    s = PinStore("mcp-pins.json")
    s.approve("p/c")
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert s.path == "mcp-pins.json" and repr(s) == "PinStore(path='mcp-pins.json')"
    assert s.is_approved("p/c") and s.list() == [("p/c", "approved")]
    assert s.request("q/d") == "pending" and s.pending() == ["q/d"]
    assert list((tmp_path / "elsewhere").iterdir()) == []
    assert PinStore(tmp_path / "served" / "mcp-pins.json").list() == [("p/c", "approved"), ("q/d", "pending")]


def test_a_path_holding_a_nul_is_refused_and_touches_no_file(tmp_path):
    from orv import AsyncPinStore
    real = tmp_path / "pins.json"
    PinStore(real).approve("1/real")
    before = real.read_bytes()
    for asked in (str(real) + "\0x", str(tmp_path / "a") + "\0b", "\0"):
        for cls in (PinStore, AsyncPinStore):
            with pytest.raises(ValueError) as refused:
                cls(asked)
            assert str(refused.value) == "embedded null byte"
            assert refused.value.__notes__ == ["while processing 'path'"]
    assert sorted(os.listdir(tmp_path)) == ["pins.json", "pins.json.lock"]
    assert real.read_bytes() == before


def test_a_forked_child_is_refused_rather_than_left_waiting(tmp_path):
    # The child has the parent's runtime but none of its threads: a call that
    # waits for the lock there would never come back.
    script = """
import fcntl, os, signal, sys, orv
p = sys.argv[1]
orv.PinStore(p).approve("9/x")
held = os.open(p + ".lock", os.O_RDWR)
fcntl.flock(held, fcntl.LOCK_EX)
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a child that hangs must not outlive the test
    for name in ("approve", "reject", "request", "is_approved", "list"):
        store = orv.PinStore(p)
        try:
            getattr(store, name)(*(["1/a"] if name != "list" else []))
            print(name, "no error")
        except RuntimeError as e:
            print(name, e)
    sys.stdout.flush()
    os._exit(0)
_, status = os.waitpid(pid, 0)
fcntl.flock(held, fcntl.LOCK_UN)
print("child status", status)
print(orv.PinStore(p).list())
"""
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "pins.json")], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    forked = "the runtime belongs to the parent process and cannot be used after fork()"
    assert out.stdout.splitlines() == [f"{name} {forked}" for name in ("approve", "reject", "request", "is_approved",
                                                                          "list")] + [
        "child status 0", "[('9/x', 'approved')]"]


def test_request_of_wrong_type_writes_nothing(tmp_path):
    path = tmp_path / "mcp-pins.json"
    with pytest.raises(TypeError) as e:
        PinStore(path).request(42)
    assert str(e.value) == "consent: cap_id must be a str or a CapabilityId"
    assert list(tmp_path.iterdir()) == []


def test_corrupt_store_raises_and_stays_byte_identical(tmp_path):
    path = tmp_path / "mcp-pins.json"
    text = '{"pins": [\n  {"cap_id": "a/b", "state": "pending"},\n  oops\n]}'
    path.write_text(text)
    os.chmod(path, 0o600)
    s = PinStore(path)
    for call in (lambda: s.approve("q/d"), s.list, lambda: s.request("a/b"), lambda: s.reject("a/b")):
        with pytest.raises(PinsError) as e:
            call()
        msg = str(e.value)
        assert msg.startswith(f"pins: pin store at {path} is corrupt: ") and " at line 3 column " in msg, msg
    assert path.read_text() == text
    # The lock was released: a core program can still take it at once.
    holder = peer_start("hold-lock", path)
    assert holder.stdout.readline().strip() == "locked"
    holder.stdin.close()
    holder.wait(60)


@pytest.mark.parametrize("plant,why", [
    (lambda p: os.chmod(p, 0o666), "writable by group or others"),
    (lambda p: os.chown(p, 65534, 65534), "owned by uid 65534"),
    (lambda p: (os.remove(p), os.mkfifo(p, 0o600)), "not a regular file"),
    (lambda p: (os.rename(p, str(p) + ".real"), os.symlink(str(p) + ".real", p)), "symbolic link"),
])
def test_unsafe_store_is_refused(tmp_path, plant, why):
    if "uid" in why and os.geteuid() != 0:
        pytest.skip("chown needs root")
    path = tmp_path / "mcp-pins.json"
    s = PinStore(path)
    s.approve("p/c")
    plant(path)
    for call in (s.list, lambda: s.approve("q/d")):
        with pytest.raises(PinsError) as e:
            call()
        assert str(e.value).startswith("pins: pin store I/O error at ") and why in str(e.value), str(e.value)


def test_core_program_and_python_each_approve_200(tmp_path):
    path = tmp_path / "mcp-pins.json"
    proc = peer_start("approve-many", path, "core", 200)
    s = PinStore(path)
    for i in range(200):
        assert s.approve(f"py/{i}") is True
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    assert len(s.approved()) == 400


def test_two_threads_lose_nothing(tmp_path):
    s = PinStore(tmp_path / "mcp-pins.json")
    errors = []

    def work(who):
        try:
            for i in range(100):
                s.approve(f"{who}/{i}")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(s.approved()) == 200


def test_lock_holder_in_another_process_delays_transaction(tmp_path):
    path = tmp_path / "mcp-pins.json"
    holder = peer_start("hold-lock", path)
    assert holder.stdout.readline().strip() == "locked"
    released = threading.Event()
    seen = {}

    def approve():
        PinStore(path).approve("p/c")
        seen["after_release"] = released.is_set()

    t = threading.Thread(target=approve)
    t.start()
    t.join(0.3)
    assert t.is_alive() and not path.exists()
    released.set()
    holder.stdin.write("go\n")
    holder.stdin.flush()
    holder.wait(60)
    t.join(60)
    assert seen == {"after_release": True}
    assert PinStore(path).is_approved("p/c")


def test_blocking_calls_release_the_interpreter_lock(tmp_path):
    path = tmp_path / "mcp-pins.json"
    holder = peer_start("hold-lock", path)
    assert holder.stdout.readline().strip() == "locked"
    t = threading.Thread(target=lambda: PinStore(path).approve("p/c"))
    t.start()
    # While the approval waits for the lock, this thread keeps running Python.
    counted = sum(1 for _ in range(200000))
    assert counted == 200000 and t.is_alive()
    holder.stdin.close()
    holder.wait(60)
    t.join(60)
    assert not t.is_alive()


def test_awaitable_store_without_a_loop_raises_and_writes_nothing(tmp_path):
    from orv import AsyncPinStore

    s = AsyncPinStore(tmp_path / "d" / "mcp-pins.json")
    with pytest.raises(TypeError):
        s.request(42)
    with pytest.raises(RuntimeError):
        s.approve("p/c")
    with pytest.raises(RuntimeError):
        s.watch()
    assert list(tmp_path.iterdir()) == []

"""RevocationRegistry: floors per issuer that only rise, and the revocation file."""

import json
import os
import threading

import pytest

from orv import _orv

ISSUER = bytes(range(32))
OTHER = bytes([0xEE]) * 32


def test_floors_only_rise():
    r = _orv.RevocationRegistry()
    assert r.floor(ISSUER) == 0
    r.revoke(ISSUER)
    assert r.floor(ISSUER) == 1
    r.revoke_below(ISSUER, 5)
    r.revoke_below(ISSUER, 3)
    assert r.floor(ISSUER) == 5
    r.revoke(ISSUER)
    assert r.floor(ISSUER) == 5
    assert r.floor(OTHER) == 0


def test_generation_bounds_and_argument_errors():
    r = _orv.RevocationRegistry()
    r.revoke_below(ISSUER, 0)
    assert r.floor(ISSUER) == 0
    r.revoke_below(ISSUER, 2**32 - 1)
    assert r.floor(ISSUER) == 2**32 - 1
    with pytest.raises(OverflowError):
        r.revoke_below(OTHER, 2**32)
    with pytest.raises(OverflowError):
        r.revoke_below(OTHER, -1)
    # The generation is converted before the issuer's length is examined.
    with pytest.raises(OverflowError):
        r.revoke_below(b"short", 2**32)
    with pytest.raises(_orv.IdentityError, match=r"^identity: entity_id must be 32 bytes, got 5$"):
        r.revoke_below(b"short", 1)
    with pytest.raises(_orv.IdentityError, match="got 31"):
        r.floor(bytes(31))
    with pytest.raises(TypeError):
        r.revoke("not bytes")
    with pytest.raises(TypeError):
        _orv.RevocationRegistry(1)


def test_a_registry_is_shared_by_reference_across_threads():
    r = _orv.RevocationRegistry()
    issuers = [bytes([i]) * 32 for i in range(8)]

    def raise_all(g):
        for issuer in issuers:
            r.revoke_below(issuer, g)

    threads = [threading.Thread(target=raise_all, args=(g,)) for g in range(1, 50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.floor(i) for i in issuers] == [49] * 8


def write(tmp_path, doc, name="revocations.json"):
    p = tmp_path / name
    p.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(p)


def test_load_from_store(tmp_path):
    r = _orv.RevocationRegistry()
    assert r.load_from_store(str(tmp_path / "missing.json")) is None
    assert r.floor(ISSUER) == 0
    path = write(tmp_path, {"floors": [
        {"issuer": ISSUER.hex(), "generation": 2, "note": "ignored"},
        {"issuer": "0x" + OTHER.hex().upper(), "generation": 4},
        {"issuer": ISSUER.hex(), "generation": 7},
    ], "written_by": "operator"})
    assert r.load_from_store(path) is None
    assert r.floor(ISSUER) == 7
    assert r.floor(OTHER) == 4
    # A lower floor in the file leaves the higher one; loading again changes nothing.
    r.revoke_below(OTHER, 9)
    r.load_from_store(path)
    assert r.floor(OTHER) == 9
    assert r.load_from_store(write(tmp_path, {"floors": []}, "empty.json")) is None


def test_corrupt_files_change_nothing(tmp_path):
    r = _orv.RevocationRegistry()
    upper_prefix = write(tmp_path, {"floors": [{"issuer": "0X" + ISSUER.hex(), "generation": 1}]})
    with pytest.raises(RuntimeError) as e:
        r.load_from_store(upper_prefix)
    assert str(e.value) == (f"revocation store: revocation store at {upper_prefix} is corrupt: "
                            "issuer must be 64 hex chars, got 66")
    one_bad = write(tmp_path, {"floors": [{"issuer": OTHER.hex(), "generation": 3},
                                          {"issuer": ISSUER.hex()[:63], "generation": 1}]}, "one_bad.json")
    with pytest.raises(RuntimeError, match="issuer must be 64 hex chars, got 63$"):
        r.load_from_store(one_bad)
    assert r.floor(OTHER) == 0
    bad_char = write(tmp_path, {"floors": [{"issuer": "0x" + "g" + ISSUER.hex()[1:], "generation": 1}]}, "char.json")
    with pytest.raises(RuntimeError, match="issuer has non-hex char at 0$"):
        r.load_from_store(bad_char)
    for name, doc in [("syntax", "{"), ("no_floors", "{}"), ("range", '{"floors":[{"issuer":"%s","generation":4294967296}]}' % ISSUER.hex()),
                      ("trailing", '{"floors":[]} x'), ("no_generation", '{"floors":[{"issuer":"%s"}]}' % ISSUER.hex())]:
        path = write(tmp_path, doc, name + ".json")
        with pytest.raises(RuntimeError) as e:
            r.load_from_store(path)
        assert str(e.value).startswith(f"revocation store: revocation store at {path} is corrupt: ")
        assert " at line " in str(e.value)
    assert r.floor(ISSUER) == 0


def test_io_errors(tmp_path):
    r = _orv.RevocationRegistry()
    with pytest.raises(RuntimeError) as e:
        r.load_from_store(str(tmp_path))
    assert str(e.value) == f"revocation store: revocation store I/O at {tmp_path}: Is a directory"
    # A FIFO would hold the read until a writer came, a device would be read
    # until memory ran out: neither is a store.
    fifo = tmp_path / "fifo.json"
    os.mkfifo(fifo, 0o600)
    device = tmp_path / "zero.json"
    os.symlink("/dev/zero", device)
    for path in (fifo, device):
        with pytest.raises(RuntimeError) as e:
            r.load_from_store(str(path))
        assert str(e.value) == f"revocation store: revocation store I/O at {path}: not a regular file"
    # Floors decide who is cut off: a file others could have written is not
    # taken to say "nothing revoked".
    shared = write(tmp_path, {"floors": [{"issuer": ISSUER.hex(), "generation": 3}]}, "shared.json")
    os.chmod(shared, 0o664)
    with pytest.raises(RuntimeError) as e:
        r.load_from_store(shared)
    assert str(e.value) == (f"revocation store: revocation store I/O at {shared}: "
                            "writable by group or others (mode 0664)")
    assert r.floor(ISSUER) == 0
    os.chmod(shared, 0o644)
    assert r.load_from_store(shared) is None
    assert r.floor(ISSUER) == 3
    if os.geteuid() != 0:
        locked = write(tmp_path, {"floors": []}, "locked.json")
        os.chmod(locked, 0)
        with pytest.raises(RuntimeError, match="revocation store I/O at"):
            r.load_from_store(locked)

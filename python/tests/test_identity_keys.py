"""Key derivation, fingerprints and the default revocation store path."""

import hashlib
import os
import pwd
import subprocess

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from orv import _orv
from orv._orv import Identity, IdentityError

NOTE = "while processing '{}'"
# The derivation context every process uses for child seeds.
CHILD_CONTEXT = "orv-sdk 2025 delegation child seed v1"
FINGERPRINT_LABEL = b"orv-mesh-root-fingerprint-v1"


def b3sum(data: bytes, derive_key=None) -> bytes:
    cmd = ["b3sum", "--no-names"] + (["--derive-key", derive_key] if derive_key else [])
    out = subprocess.run(cmd, input=data, capture_output=True, check=True).stdout.decode()
    return bytes.fromhex(out.split()[0])


def public_of(seed: bytes) -> bytes:
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


@pytest.mark.parametrize("label", ["machine", "gateway", "", "é/ü"])
def test_child_seed_is_blake3_derive_key_of_seed_and_label(label):
    root = Identity.from_seed(os.urandom(32))
    child = _orv.derive_child_identity(root, label)
    expected_seed = b3sum(root.to_bytes() + label.encode(), derive_key=CHILD_CONTEXT)
    assert len(CHILD_CONTEXT) == 37
    assert child.to_bytes() == expected_seed
    assert child.entity_id == public_of(expected_seed)
    assert type(child) is Identity and child.issuer_generation == 0 and child.token_cache_len == 0


def test_children_are_reproducible_and_namespaced():
    seed = os.urandom(32)
    a, b = Identity.from_seed(seed), Identity.from_seed(seed)
    assert _orv.derive_child_identity(a, "machine").entity_id == _orv.derive_child_identity(b, "machine").entity_id
    assert _orv.derive_child_identity(a, "machine").entity_id != _orv.derive_child_identity(a, "machinf").entity_id
    # The parent's generation plays no part.
    g3 = a.at_generation(3)
    child = _orv.derive_child_identity(g3, "machine")
    assert child.entity_id == _orv.derive_child_identity(a, "machine").entity_id
    assert child.issuer_generation == 0
    # A child does not share its parent's cache.
    a.install_token(Identity.generate().issue_token(a.entity_id, ["publish"], "a", 60))
    assert _orv.derive_child_identity(a, "machine").token_cache_len == 0


def test_derive_child_argument_types():
    root = Identity.generate()
    for args, name in [((object(), "x"), "parent"), ((root, b"x"), "label"), ((None, "x"), "parent")]:
        with pytest.raises(TypeError) as info:
            _orv.derive_child_identity(*args)
        assert info.value.__notes__ == [NOTE.format(name)]


@pytest.mark.parametrize("entity", [bytes(32), bytes(range(32)), os.urandom(32)])
def test_fingerprint_is_sha256_of_label_and_id(entity):
    fp = _orv.fingerprint(entity)
    assert len(fp) == 19 and [fp[4], fp[9], fp[14]] == ["-", "-", "-"]
    digest = hashlib.sha256(FINGERPRINT_LABEL + entity).digest()[:8].hex().upper()
    assert fp == "-".join(digest[i:i + 4] for i in range(0, 16, 4))
    assert _orv.fingerprint(entity) == fp


@pytest.mark.parametrize("n", [0, 31, 33])
def test_fingerprint_refuses_other_lengths(n):
    with pytest.raises(IdentityError) as info:
        _orv.fingerprint(bytes(n))
    assert str(info.value) == f"identity: entity_id must be 32 bytes, got {n}"


def test_fingerprint_wants_bytes():
    with pytest.raises(TypeError) as info:
        _orv.fingerprint(bytearray(32))
    assert info.value.__notes__ == [NOTE.format("entity")]


def test_default_revocation_store_path_names_the_file_only(tmp_path, monkeypatch):
    home = pwd.getpwuid(os.getuid()).pw_dir
    expected = os.path.join(home, ".local", "share", "orv-mesh", "delegation-revocations.json")
    # The account database decides, not the environment.
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    path = _orv.default_revocation_store_path()
    assert path == expected
    assert not os.listdir(tmp_path)


def test_registration_order():
    order = ["Identity", "parse_token", "verify_token", "verify_signature", "token_is_expired", "delegate_token",
             "channel_hash", "IdentityError", "TokenError", "derive_child_identity", "default_revocation_store_path",
             "GATEWAY_DELEGATION_CHANNEL", "fingerprint"]
    names = _orv.__all__
    assert [n for n in names if n in order] == order
    assert names.index("Identity") > names.index("PinsError")
    assert names.index("fingerprint") < names.index("OrgError")

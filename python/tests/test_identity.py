"""Identity objects and permission-token functions, checked against
independent implementations: hashlib's keyed BLAKE2s, the cryptography
package's Ed25519 and xxhsum's XXH3."""

import hashlib
import os
import struct
import subprocess
import time

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from orv import _orv
from orv._orv import IdentityError, Identity, TokenError

NOTE = "while processing '{}'"
SCOPE_BITS = {"publish": 1, "subscribe": 2, "admin": 4, "delegate": 8, "wildcard": 16}
SCOPE_HINT = "; expected publish | subscribe | admin | delegate | wildcard"
MAX_TTL = 31_536_000
# Order of the group: a signature's S plus L verifies under a lenient check only.
L = 2**252 + 27742317777372353535851937790883648493


def xxh3(data: bytes) -> int:
    out = subprocess.run(["xxhsum", "-H3", "-"], input=data, capture_output=True, check=True).stdout.decode()
    return int(out.split("=")[1].strip(), 16)


def public_of(seed: bytes) -> bytes:
    key = Ed25519PrivateKey.from_private_bytes(seed).public_key()
    return key.public_bytes(Encoding.Raw, PublicFormat.Raw)


def craft_token(seed, subject, scope=2, channel_hash=0, generation=0, not_before=None, not_after=None, depth=0,
                nonce=7):
    """A token signed by the cryptography package, with any field chosen."""
    now = int(time.time())
    not_before = now if not_before is None else not_before
    not_after = not_before + 60 if not_after is None else not_after
    body = public_of(seed) + subject + struct.pack(
        "<IQIQQBQ", scope, channel_hash, generation, not_before, not_after, depth, nonce)
    assert len(body) == 105
    return body + Ed25519PrivateKey.from_private_bytes(seed).sign(body)


def unpack(token):
    scope, channel_hash, generation, nb, na, depth, nonce = struct.unpack("<IQIQQBQ", token[64:105])
    return dict(issuer=token[:32], subject=token[32:64], scope=scope, channel_hash=channel_hash,
                generation=generation, not_before=nb, not_after=na, depth=depth, nonce=nonce)


def verifies(token):
    try:
        Ed25519PublicKey.from_public_bytes(token[:32]).verify(token[105:], token[:105])
        return True
    except InvalidSignature:
        return False


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text
    return info.value


@pytest.fixture
def alice():
    return Identity.from_seed(bytes(range(32)))


@pytest.fixture
def bob():
    return Identity.from_seed(bytes(range(100, 132)))


# --- construction, keys and ids ----------------------------------------------------------------


def test_no_public_constructor():
    with pytest.raises(TypeError):
        Identity()


def test_seed_round_trip_and_public_key_match_rfc8032():
    # RFC 8032 section 7.1, test 1.
    seed = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
    ident = Identity.from_seed(seed)
    assert ident.to_bytes() == seed
    assert ident.entity_id == bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
    assert ident.issuer_generation == 0
    assert ident.token_cache_len == 0
    other = Identity.from_bytes(seed)
    assert (other.entity_id, other.origin_hash, other.node_id) == (ident.entity_id, ident.origin_hash, ident.node_id)


@pytest.mark.parametrize("seed", [bytes(32), bytes(range(32)), os.urandom(32), os.urandom(32)])
def test_ids_are_keyed_blake2s_of_the_entity_id(seed):
    ident = Identity.from_seed(seed)
    eid = ident.entity_id
    assert eid == public_of(seed)

    def first8(label):
        return int.from_bytes(hashlib.blake2s(eid, key=label, digest_size=32).digest()[:8], "little")

    assert ident.origin_hash == first8(b"orv-origin-v1")
    assert ident.node_id == first8(b"orv-node-id-v1")


def test_generate_gives_distinct_working_identities():
    a, b = Identity.generate(), Identity.generate()
    assert a.entity_id != b.entity_id
    assert public_of(a.to_bytes()) == a.entity_id
    assert a.issuer_generation == 0 and a.token_cache_len == 0


@pytest.mark.parametrize("ctor", ["from_seed", "from_bytes"])
@pytest.mark.parametrize("n", [0, 31, 33])
def test_seed_length_refused(ctor, n):
    raises(IdentityError, f"identity: seed must be 32 bytes, got {n}", getattr(Identity, ctor), bytes(n))


@pytest.mark.parametrize("value", [bytearray(32), memoryview(bytes(32)), "x" * 32, None])
def test_seed_must_be_bytes(value):
    with pytest.raises(TypeError) as info:
        Identity.from_seed(value)
    assert info.value.__notes__ == [NOTE.format("seed")]


def test_bytes_subclass_accepted():
    class B(bytes):
        pass

    assert Identity.from_seed(B(bytes(32))).to_bytes() == bytes(32)


def test_repr_shows_ids_never_the_seed(alice):
    text = repr(alice)
    assert text == f"Identity(entity_id=0x{alice.entity_id.hex()}, node_id={hex(alice.node_id)})"
    assert alice.to_bytes().hex() not in text


def test_repr_node_id_has_no_leading_zeros():
    # Find a seed whose node id is small enough to show the form.
    for i in range(4000):
        ident = Identity.from_seed(i.to_bytes(32, "little"))
        if ident.node_id < 2**56:
            assert repr(ident).endswith(f", node_id=0x{ident.node_id:x})")
            assert f"node_id=0x0" not in repr(ident)
            return
    pytest.fail("no small node id found")


def test_sign_is_rfc8032_ed25519(alice):
    for message in [b"", b"abc", os.urandom(1000)]:
        sig = alice.sign(message)
        assert len(sig) == 64
        Ed25519PublicKey.from_public_bytes(alice.entity_id).verify(sig, message)
        assert sig == Ed25519PrivateKey.from_private_bytes(alice.to_bytes()).sign(message)


def test_read_only_properties(alice):
    for name in ["entity_id", "origin_hash", "node_id", "issuer_generation", "token_cache_len"]:
        with pytest.raises(AttributeError):
            setattr(alice, name, 1)


# --- issuer state and generations --------------------------------------------------------------


def test_state_round_trip(alice):
    g = alice.at_generation(0x01020304)
    state = g.to_state_bytes()
    assert state == b"\x01" + alice.to_bytes() + bytes([4, 3, 2, 1])
    back = Identity.from_state_bytes(state)
    assert back.entity_id == alice.entity_id
    assert back.issuer_generation == 0x01020304
    assert back.token_cache_len == 0


@pytest.mark.parametrize(
    "blob, text",
    [
        (b"\x01" + bytes(35), "invalid_state_length: identity state must be 37 bytes, got 36"),
        (b"\x01" + bytes(37), "invalid_state_length: identity state must be 37 bytes, got 38"),
        (b"", "invalid_state_length: identity state must be 37 bytes, got 0"),
        (b"\x00" + bytes(36),
         "unsupported_state_version: identity state version 0 is newer than this library understands (expected 1)"),
        (b"\x02" + bytes(36),
         "unsupported_state_version: identity state version 2 is newer than this library understands (expected 1)"),
    ],
)
def test_state_refusals(blob, text):
    raises(IdentityError, "identity: " + text, Identity.from_state_bytes, blob)


def test_state_must_be_bytes():
    with pytest.raises(TypeError) as info:
        Identity.from_state_bytes(bytearray(37))
    assert info.value.__notes__ == [NOTE.format("bytes")]


def test_at_generation(alice):
    g5 = alice.at_generation(5)
    assert g5.issuer_generation == 5 and alice.issuer_generation == 0
    assert g5.entity_id == alice.entity_id
    assert g5.at_generation(5).issuer_generation == 5
    raises(IdentityError,
           "identity: generation_went_backwards: issuer generation may only move forward: at 5, asked for 4",
           g5.at_generation, 4)
    assert alice.at_generation(2**32 - 1).issuer_generation == 2**32 - 1
    for bad in [2**32, -1]:
        with pytest.raises(OverflowError) as info:
            g5.at_generation(bad)
        assert info.value.__notes__ == [NOTE.format("next")]


def test_tokens_carry_the_objects_generation(alice, bob):
    g7 = alice.at_generation(7)
    assert unpack(g7.issue_token(bob.entity_id, ["publish"], "a", 60))["generation"] == 7
    assert unpack(alice.issue_token(bob.entity_id, ["publish"], "a", 60))["generation"] == 0


def test_at_generation_siblings_share_the_cache(alice, bob):
    sibling = alice.at_generation(3)
    token = bob.issue_token(alice.entity_id, ["subscribe"], "orders/eu", 600)
    sibling.install_token(token)
    assert alice.token_cache_len == 1
    assert alice.lookup_token(alice.entity_id, "orders/eu") == token
    # Other constructors start afresh.
    assert Identity.from_seed(alice.to_bytes()).token_cache_len == 0
    assert Identity.from_state_bytes(sibling.to_state_bytes()).token_cache_len == 0


# --- issuing ---------------------------------------------------------------------------------------


def test_issue_token_fields_and_signature(alice, bob):
    before = int(time.time())
    token = alice.issue_token(bob.entity_id, ["subscribe", "publish", "subscribe"], "orders/eu", 60, 3)
    after = int(time.time())
    assert type(token) is bytes and len(token) == 169
    f = unpack(token)
    assert f["issuer"] == alice.entity_id and f["subject"] == bob.entity_id
    assert f["scope"] == 3
    assert f["channel_hash"] == xxh3(b"orders/eu")
    assert before <= f["not_before"] <= after and f["not_after"] == f["not_before"] + 60
    assert f["depth"] == 3
    assert verifies(token)
    # Nonces are fresh.
    assert unpack(alice.issue_token(bob.entity_id, [], "a", 60))["nonce"] != unpack(
        alice.issue_token(bob.entity_id, [], "a", 60))["nonce"]


def test_issue_token_empty_scope_and_all_names(alice, bob):
    assert unpack(alice.issue_token(bob.entity_id, [], "a", 60))["scope"] == 0
    assert unpack(alice.issue_token(bob.entity_id, tuple(SCOPE_BITS), "a", 60))["scope"] == 0x1F


@pytest.mark.parametrize("ttl, text", [(0, "token: zero_ttl"), (MAX_TTL + 1, "token: ttl_too_long"),
                                       (2**32 - 1, "token: ttl_too_long")])
def test_issue_token_ttl_refusals(alice, bob, ttl, text):
    raises(TokenError, text, alice.issue_token, bob.entity_id, ["publish"], "a", ttl)


def test_issue_token_max_ttl_accepted(alice, bob):
    f = unpack(alice.issue_token(bob.entity_id, ["publish"], "a", MAX_TTL))
    assert f["not_after"] - f["not_before"] == MAX_TTL


@pytest.mark.parametrize("name, shown", [("Publish", '"Publish"'), ("", '""'), ("a\"b\\c", r'"a\"b\\c"'),
                                         ("t\tn\nr\r0\0", r'"t\tn\nr\r0\0"'), ("\x01\x7f", r'"\u{1}\u{7f}"'),
                                         ("é", '"é"')])
def test_issue_token_unknown_scope(alice, bob, name, shown):
    raises(IdentityError, f"identity: unknown scope {shown}{SCOPE_HINT}", alice.issue_token, bob.entity_id,
           ["publish", name, "Other"], "a", 60)


def test_issue_token_argument_order_and_types(alice, bob):
    # The subject length is checked before the scope names, the scope before the channel.
    raises(IdentityError, "identity: entity_id must be 32 bytes, got 31", alice.issue_token, bytes(31), ["nope"],
           "", 60)
    raises(IdentityError, f'identity: unknown scope "nope"{SCOPE_HINT}', alice.issue_token, bob.entity_id,
           ["nope"], "", 60)
    cases = [
        (("publish", "a", 60), {}, TypeError, "scope"),
        ((["publish"], "a", 60), {"delegation_depth": None}, TypeError, "delegation_depth"),
        ((["publish"], "a", 60), {"delegation_depth": 256}, OverflowError, "delegation_depth"),
        ((["publish"], "a", -1), {}, OverflowError, "ttl_seconds"),
        ((["publish"], "a", 2**32), {}, OverflowError, "ttl_seconds"),
        ((["publish"], b"a", 60), {}, TypeError, "channel"),
        (([1], "a", 60), {}, TypeError, "scope"),
    ]
    for args, kwargs, exc, name in cases:
        with pytest.raises(exc) as info:
            alice.issue_token(bob.entity_id, *args, **kwargs)
        assert info.value.__notes__ == [NOTE.format(name)], (args, kwargs)
    with pytest.raises(TypeError) as info:
        alice.issue_token(bytearray(bob.entity_id), ["publish"], "a", 60)
    assert info.value.__notes__ == [NOTE.format("subject")]
    # A bare str is not a sequence of names.
    with pytest.raises(TypeError) as info:
        alice.issue_token(bob.entity_id, "publish", "a", 60)
    assert str(info.value) == "Can't extract `str` to `Vec`"


def test_issue_token_delegation_depth_range(alice, bob):
    for depth in [0, 1, 255]:
        assert unpack(alice.issue_token(bob.entity_id, [], "a", 60, delegation_depth=depth))["depth"] == depth


@pytest.mark.parametrize(
    "channel, reason",
    [
        ("", "channel name is empty"),
        ("x" * 256, "channel name too long (256 > 255)"),
        ("/a", "invalid channel name format: must not start or end with '/'"),
        ("a/", "invalid channel name format: must not start or end with '/'"),
        ("a//b", "invalid channel name format: must not contain '//'"),
        ("Orders", "invalid channel name format: uppercase character 'O' not allowed — channel names are lowercase "
                   "only"),
        ("a b", "invalid character ' ' in channel name"),
        ("a/../b", 'invalid channel name format: segment ".." is reserved'),
    ],
)
def test_channel_refusals_in_issue_lookup_and_hash(alice, bob, channel, reason):
    text = "identity: invalid channel name: " + reason
    raises(IdentityError, text, alice.issue_token, bob.entity_id, ["publish"], channel, 60)
    raises(IdentityError, text, alice.lookup_token, bob.entity_id, channel)
    raises(IdentityError, text, _orv.channel_hash, channel)


# --- installing and looking up ------------------------------------------------------------------


def test_install_and_lookup(alice, bob):
    token = bob.issue_token(alice.entity_id, ["subscribe"], "orders/eu", 600)
    assert alice.install_token(token) is None
    assert alice.token_cache_len == 1
    assert alice.lookup_token(alice.entity_id, "orders/eu") == token
    assert alice.lookup_token(bob.entity_id, "orders/eu") is None
    raises(IdentityError, "identity: invalid channel name: invalid channel name format: must not start or end with "
                          "'/'", alice.lookup_token, alice.entity_id, "orders/eu/")
    raises(IdentityError, "identity: entity_id must be 32 bytes, got 33", alice.lookup_token, bytes(33), "a")


def test_install_refusals(alice, bob):
    token = bob.issue_token(alice.entity_id, ["subscribe"], "a", 600)
    for n in [0, 168, 170]:
        raises(TokenError, "token: invalid_format", alice.install_token, (token * 2)[:n])
    for i in [0, 40, 64, 70, 100, 104, 105, 168]:
        bad = bytearray(token)
        bad[i] ^= 0x01
        raises(TokenError, "token: invalid_signature", alice.install_token, bytes(bad))
    # An issuer that is not a curve point.
    raises(TokenError, "token: invalid_signature", alice.install_token, b"\x02" + bytes(31) + token[32:])
    assert alice.token_cache_len == 0


def test_wildcard_token_is_cached_under_channel_zero(alice, bob):
    token = bob.issue_token(alice.entity_id, ["subscribe", "wildcard"], "a", 600)
    alice.install_token(token)
    assert alice.lookup_token(alice.entity_id, "a") is None


def test_expired_but_signed_token_installs_and_is_never_returned(alice):
    # Lookup gives only a token that verifies and is valid now: an expired
    # token is not handed out in place of a missing valid one.
    issuer = os.urandom(32)
    now = int(time.time())
    h = xxh3(b"orders")
    expired = craft_token(issuer, alice.entity_id, scope=2, channel_hash=h, not_before=now - 100, not_after=now - 40)
    alice.install_token(expired)
    assert alice.token_cache_len == 1
    assert alice.lookup_token(alice.entity_id, "orders") is None
    valid = craft_token(issuer, alice.entity_id, scope=1, channel_hash=h, not_before=now - 10, not_after=now + 600)
    alice.install_token(valid)
    assert alice.token_cache_len == 2
    assert alice.lookup_token(alice.entity_id, "orders") == valid
    future = craft_token(issuer, alice.entity_id, scope=4, channel_hash=h, not_before=now + 500, not_after=now + 600)
    alice.install_token(future)
    assert alice.lookup_token(alice.entity_id, "orders") == valid


def test_same_scope_replaces(alice, bob):
    first = bob.issue_token(alice.entity_id, ["subscribe"], "a", 600)
    second = bob.issue_token(alice.entity_id, ["subscribe"], "a", 900)
    alice.install_token(first)
    alice.install_token(second)
    assert alice.token_cache_len == 1
    assert alice.lookup_token(alice.entity_id, "a") == second


# --- token functions ------------------------------------------------------------------------------


def test_parse_token(alice, bob):
    token = alice.at_generation(9).issue_token(bob.entity_id, ["subscribe", "publish"], "orders/eu", 60, 2)
    d = _orv.parse_token(token)
    assert list(d) == ["issuer", "subject", "scope", "channel_hash", "not_before", "not_after", "delegation_depth",
                       "issuer_generation", "nonce", "signature"]
    f = unpack(token)
    assert d["issuer"] == alice.entity_id and d["subject"] == bob.entity_id
    assert d["scope"] == ["publish", "subscribe"]
    assert d["channel_hash"] == _orv.channel_hash("orders/eu") == xxh3(b"orders/eu")
    assert d["not_after"] == d["not_before"] + 60
    assert (d["delegation_depth"], d["issuer_generation"], d["nonce"]) == (2, 9, f["nonce"])
    assert d["signature"] == token[105:]


@pytest.mark.parametrize("scope, names", [(0, []), (0x12, ["subscribe", "wildcard"]), (0x20, []),
                                          (0xFFFFFFFF, list(SCOPE_BITS))])
def test_parse_token_scope_names(scope, names):
    token = craft_token(os.urandom(32), bytes(32), scope=scope, channel_hash=2**64 - 1, nonce=2**64 - 1)
    d = _orv.parse_token(token)
    assert d["scope"] == names
    assert d["channel_hash"] == 2**64 - 1 and d["nonce"] == 2**64 - 1


@pytest.mark.parametrize("fn", [_orv.parse_token, _orv.verify_token, _orv.token_is_expired])
@pytest.mark.parametrize("n", [0, 168, 170])
def test_token_readers_refuse_wrong_lengths(fn, n):
    raises(TokenError, "token: invalid_format", fn, bytes(n))


@pytest.mark.parametrize("fn", [_orv.parse_token, _orv.verify_token, _orv.token_is_expired])
def test_token_readers_want_bytes(fn):
    with pytest.raises(TypeError) as info:
        fn(bytearray(169))
    assert info.value.__notes__ == [NOTE.format("token")]


def test_verify_token(alice, bob):
    token = alice.issue_token(bob.entity_id, ["publish"], "a", 60)
    assert _orv.verify_token(token) is True
    # Tampering anywhere, the subject included, gives False.
    for i in [0, 33, 64, 97, 105, 168]:
        bad = bytearray(token)
        bad[i] ^= 0x80
        assert _orv.verify_token(bytes(bad)) is False
    assert _orv.verify_token(b"\x02" + bytes(31) + token[32:]) is False
    # Expired tokens still verify: times are not looked at.
    now = int(time.time())
    assert _orv.verify_token(craft_token(os.urandom(32), bob.entity_id, not_before=now - 9, not_after=now - 5))


def test_verify_token_strict(alice):
    token = craft_token(alice.to_bytes(), bytes(32))
    s = int.from_bytes(token[137:], "little")
    malleated = token[:137] + (s + L).to_bytes(32, "little")
    assert _orv.verify_token(malleated) is False
    # A small-order issuer key (the identity point) is refused.
    assert _orv.verify_token(b"\x01" + bytes(31) + token[32:]) is False


def test_token_is_expired_boundary():
    now = int(time.time())
    seed = os.urandom(32)
    assert _orv.token_is_expired(craft_token(seed, bytes(32), not_before=now - 10, not_after=now)) is True
    assert _orv.token_is_expired(craft_token(seed, bytes(32), not_before=now - 10, not_after=now + 30)) is False
    assert _orv.token_is_expired(craft_token(seed, bytes(32), not_before=0, not_after=0)) is True
    # A tampered token still reports its expiry.
    bad = bytearray(craft_token(seed, bytes(32), not_before=now - 10, not_after=now - 1))
    bad[120] ^= 1
    assert _orv.token_is_expired(bytes(bad)) is True


def test_channel_hash():
    for name in ["a", "orders/eu", "x" * 255, "svc.v1/_-.9"]:
        assert _orv.channel_hash(name) == xxh3(name.encode())
    with pytest.raises(TypeError) as info:
        _orv.channel_hash(b"a")
    assert info.value.__notes__ == [NOTE.format("channel")]


def test_verify_signature(alice):
    msg = b"hello"
    sig = alice.sign(msg)
    assert _orv.verify_signature(alice.entity_id, msg, sig) is True
    assert _orv.verify_signature(alice.entity_id, msg + b"!", sig) is False
    assert _orv.verify_signature(alice.entity_id, b"", alice.sign(b"")) is True
    # Not a curve point: False, not an exception.
    assert _orv.verify_signature(b"\x02" + bytes(31), msg, sig) is False
    s = int.from_bytes(sig[32:], "little")
    assert _orv.verify_signature(alice.entity_id, msg, sig[:32] + (s + L).to_bytes(32, "little")) is False
    raises(IdentityError, "identity: entity_id must be 32 bytes, got 31", _orv.verify_signature, bytes(31), msg, sig)
    raises(IdentityError, "identity: signature must be exactly 64 bytes, got 63", _orv.verify_signature,
           alice.entity_id, msg, sig[:63])
    # Lengths are checked after every argument converted.
    with pytest.raises(TypeError) as info:
        _orv.verify_signature(bytes(31), "text", sig)
    assert info.value.__notes__ == [NOTE.format("message")]


# --- delegation ---------------------------------------------------------------------------------------


def test_delegate_token(alice, bob):
    carol = Identity.generate()
    parent = alice.issue_token(bob.entity_id, ["publish", "delegate", "subscribe"], "orders/eu", 600, 1)
    child = _orv.delegate_token(bob.at_generation(4), parent, carol.entity_id, ["publish", "delegate", "admin"])
    assert verifies(child)
    p, c = unpack(parent), unpack(child)
    assert c["issuer"] == bob.entity_id and c["subject"] == carol.entity_id
    assert c["scope"] == 1 | 8
    assert c["channel_hash"] == p["channel_hash"]
    assert c["generation"] == 4
    assert p["not_before"] <= c["not_before"] <= int(time.time())
    assert c["not_after"] == p["not_after"]
    assert c["depth"] == 0
    raises(TokenError, "token: delegation_exhausted", _orv.delegate_token, carol, child, alice.entity_id, ["publish"])


def test_delegate_token_refusals_in_order(alice, bob):
    now = int(time.time())
    seed = alice.to_bytes()
    sub = bob.entity_id
    good = dict(scope=0x0B, depth=2)
    cases = [
        (b"\x02" + craft_token(seed, sub, **good)[1:], bob, "invalid_signature"),
        (craft_token(seed, sub, not_before=now + 100, not_after=now + 200, **good), bob, "not_yet_valid"),
        (craft_token(seed, sub, not_before=now - 100, not_after=now - 1, **good), bob, "expired"),
        (craft_token(seed, sub, not_before=now - 10, not_after=now - 10 + MAX_TTL + 1, **good), bob, "ttl_too_long"),
        (craft_token(seed, sub, scope=0x0B, depth=0), bob, "delegation_exhausted"),
        (craft_token(seed, sub, scope=0x03, depth=5), bob, "delegation_not_allowed"),
        (craft_token(seed, sub, **good), alice, "not_authorized"),
    ]
    for parent, signer, kind in cases:
        raises(TokenError, "token: " + kind, _orv.delegate_token, signer, parent, os.urandom(32), ["publish"])


def test_delegate_token_narrowing_only(alice, bob):
    parent = alice.issue_token(bob.entity_id, ["subscribe", "delegate"], "a", 60, 3)
    child = _orv.delegate_token(bob, parent, os.urandom(32), ["admin"])
    assert _orv.parse_token(child)["scope"] == []
    assert _orv.parse_token(child)["delegation_depth"] == 2


def test_delegate_token_argument_checks(alice, bob):
    parent = alice.issue_token(bob.entity_id, ["delegate"], "a", 60, 3)
    raises(TokenError, "token: invalid_format", _orv.delegate_token, bob, parent[:168], bytes(31), ["nope"])
    raises(IdentityError, "identity: entity_id must be 32 bytes, got 31", _orv.delegate_token, bob, parent,
           bytes(31), ["nope"])
    raises(IdentityError, f'identity: unknown scope "nope"{SCOPE_HINT}', _orv.delegate_token, bob, parent,
           bytes(32), ["nope"])
    for args, name in [((object(), parent, bytes(32), []), "signer"), ((bob, bytearray(parent), bytes(32), []),
                                                                        "parent"),
                       ((bob, parent, "x", []), "new_subject"), ((bob, parent, bytes(32), "publish"),
                                                                 "restricted_scope")]:
        with pytest.raises(TypeError) as info:
            _orv.delegate_token(*args)
        assert info.value.__notes__ == [NOTE.format(name)]


def test_delegated_chain_verifies_link_by_link(alice, bob):
    carol, dave = Identity.generate(), Identity.generate()
    t1 = alice.issue_token(bob.entity_id, ["subscribe", "delegate"], "orders", 600, 2)
    t2 = _orv.delegate_token(bob, t1, carol.entity_id, ["subscribe", "delegate"])
    t3 = _orv.delegate_token(carol, t2, dave.entity_id, ["subscribe"])
    chain = [t1, t2, t3]
    for parent, child in zip(chain, chain[1:]):
        assert unpack(parent)["subject"] == unpack(child)["issuer"]
        assert unpack(child)["depth"] < unpack(parent)["depth"]
    assert all(verifies(t) and _orv.verify_token(t) for t in chain)
    assert [unpack(t)["depth"] for t in chain] == [2, 1, 0]
    # The holder of the last link caches it and finds it.
    dave.install_token(t3)
    assert dave.lookup_token(dave.entity_id, "orders") == t3

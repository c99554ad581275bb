"""The two faces agree: identities, tokens and signatures made through the C
library are accepted by the Python module, and the reverse."""

import ctypes
import json
import os

import pytest

from orv import _orv
from orv._orv import DelegationChain, Identity, RevocationRegistry
from build_tree import built

u8p = ctypes.POINTER(ctypes.c_uint8)


def _library_path():
    return built("lib", "liborv.so")


@pytest.fixture(scope="module")
def lib():
    path = _library_path()
    assert path.exists(), f"{path} is missing: build the C library first"
    lib = ctypes.CDLL(str(path))
    sigs = {
        "orv_identity_from_seed": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p)]),
        "orv_identity_from_state": (ctypes.c_int32,
                                    [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p)]),
        "orv_identity_to_state": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
        "orv_identity_entity_id": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
        "orv_identity_origin_hash": (ctypes.c_uint64, [ctypes.c_void_p]),
        "orv_identity_node_id": (ctypes.c_uint64, [ctypes.c_void_p]),
        "orv_identity_generation": (ctypes.c_uint32, [ctypes.c_void_p]),
        "orv_identity_sign": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_char_p]),
        "orv_identity_issue_token": (ctypes.c_int32,
                                     [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint8, ctypes.POINTER(u8p),
                                      ctypes.POINTER(ctypes.c_size_t)]),
        "orv_identity_install_token": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ssize_t]),
        "orv_identity_lookup_token": (ctypes.c_int32,
                                      [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                       ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t)]),
        "orv_identity_free": (None, [ctypes.c_void_p]),
        "orv_parse_token": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_void_p),
                                             ctypes.POINTER(ctypes.c_size_t)]),
        "orv_verify_token": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_uint32)]),
        "orv_verify_signature": (ctypes.c_int32,
                                 [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_ssize_t,
                                  ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint32)]),
        "orv_channel_hash": (ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64)]),
        "orv_delegate_token": (ctypes.c_int32,
                               [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_char_p, ctypes.c_size_t,
                                ctypes.c_char_p, ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t)]),
        "orv_free_bytes": (None, [u8p, ctypes.c_ssize_t]),
        "orv_free_string": (None, [ctypes.c_void_p]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


class CIdentity:
    """One C identity handle, freed with the object."""

    def __init__(self, lib, seed=None, state=None):
        self.lib = lib
        self.h = ctypes.c_void_p()
        if state is not None:
            assert lib.orv_identity_from_state(state, len(state), ctypes.byref(self.h)) == 0
        else:
            assert lib.orv_identity_from_seed(seed, len(seed), ctypes.byref(self.h)) == 0

    def __del__(self):
        self.lib.orv_identity_free(self.h)

    @property
    def entity_id(self):
        out = ctypes.create_string_buffer(32)
        assert self.lib.orv_identity_entity_id(self.h, out) == 0
        return out.raw

    def state(self):
        out = ctypes.create_string_buffer(37)
        assert self.lib.orv_identity_to_state(self.h, out) == 0
        return out.raw

    def sign(self, message):
        out = ctypes.create_string_buffer(64)
        assert self.lib.orv_identity_sign(self.h, message, len(message), out) == 0
        return out.raw

    def issue(self, subject, scope, channel, ttl, depth=0):
        return take_bytes(self.lib, lambda out, n: self.lib.orv_identity_issue_token(
            self.h, subject, len(subject), json.dumps(scope).encode(), channel.encode(), ttl, depth, out, n))

    def install(self, token):
        return self.lib.orv_identity_install_token(self.h, token, len(token))

    def lookup(self, subject, channel):
        return take_bytes(self.lib, lambda out, n: self.lib.orv_identity_lookup_token(
            self.h, subject, len(subject), channel.encode(), out, n))

    def delegate(self, parent, subject, scope):
        return take_bytes(self.lib, lambda out, n: self.lib.orv_delegate_token(
            self.h, parent, len(parent), subject, len(subject), json.dumps(scope).encode(), out, n))


def take_bytes(lib, call):
    """Runs an export that hands out bytes; returns them (None when it handed out nothing)."""
    out, n = u8p(), ctypes.c_size_t()
    rc = call(ctypes.byref(out), ctypes.byref(n))
    assert rc == 0, rc
    if not out:
        return None
    data = ctypes.string_at(out, n.value)
    lib.orv_free_bytes(out, n.value)
    return data


def c_verify(lib, token):
    r = ctypes.c_uint32(9)
    assert lib.orv_verify_token(token, len(token), ctypes.byref(r)) == 0
    return r.value


def c_parse(lib, token):
    out, n = ctypes.c_void_p(), ctypes.c_size_t()
    assert lib.orv_parse_token(token, len(token), ctypes.byref(out), ctypes.byref(n)) == 0
    text = ctypes.string_at(out, n.value).decode()
    lib.orv_free_string(out)
    return json.loads(text)


@pytest.mark.parametrize("seed", [bytes(32), bytes(range(32)), os.urandom(32)])
def test_same_seed_same_identity(lib, seed):
    c, p = CIdentity(lib, seed), Identity.from_seed(seed)
    assert c.entity_id == p.entity_id
    assert lib.orv_identity_origin_hash(c.h) == p.origin_hash
    assert lib.orv_identity_node_id(c.h) == p.node_id


def test_state_blobs_cross(lib):
    p = Identity.from_seed(os.urandom(32)).at_generation(41)
    c = CIdentity(lib, state=p.to_state_bytes())
    assert lib.orv_identity_generation(c.h) == 41 and c.entity_id == p.entity_id
    assert c.state() == p.to_state_bytes()
    back = Identity.from_state_bytes(c.state())
    assert back.issuer_generation == 41 and back.entity_id == p.entity_id


def test_python_token_verifies_and_installs_in_c(lib, tmp_path):
    issuer = Identity.generate().at_generation(3)
    holder = CIdentity(lib, os.urandom(32))
    token = issuer.issue_token(holder.entity_id, ["subscribe", "delegate"], "orders/eu", 600, 2)
    # Through a file, as a token travels between processes.
    (tmp_path / "token.bin").write_bytes(token)
    token = (tmp_path / "token.bin").read_bytes()
    assert c_verify(lib, token) == 1
    parsed, fields = c_parse(lib, token), _orv.parse_token(token)
    assert parsed["issuer_hex"] == fields["issuer"].hex() and parsed["subject_hex"] == fields["subject"].hex()
    for key in ["scope", "channel_hash", "not_before", "not_after", "delegation_depth", "issuer_generation", "nonce"]:
        assert parsed[key] == fields[key], key
    assert parsed["signature_hex"] == fields["signature"].hex()
    assert holder.install(token) == 0
    assert holder.lookup(holder.entity_id, "orders/eu") == token
    tampered = token[:40] + bytes([token[40] ^ 1]) + token[41:]
    assert c_verify(lib, tampered) == 0
    assert holder.install(tampered) == -122


def test_c_token_verifies_and_installs_in_python(lib):
    issuer = CIdentity(lib, os.urandom(32))
    holder = Identity.generate()
    token = issuer.issue(holder.entity_id, ["publish"], "orders/eu", 600, 1)
    assert len(token) == 169
    assert _orv.verify_token(token) is True
    fields = _orv.parse_token(token)
    assert fields["issuer"] == issuer.entity_id and fields["scope"] == ["publish"]
    assert fields["channel_hash"] == _orv.channel_hash("orders/eu")
    holder.install_token(token)
    assert holder.lookup_token(holder.entity_id, "orders/eu") == token


def test_delegation_across_faces(lib):
    root = Identity.generate()
    mid_seed = os.urandom(32)
    mid_c, mid_py = CIdentity(lib, mid_seed), Identity.from_seed(mid_seed)
    leaf = Identity.generate()
    parent = root.issue_token(mid_py.entity_id, ["publish", "delegate"], "orders", 600, 2)
    from_c = mid_c.delegate(parent, leaf.entity_id, ["publish", "delegate"])
    from_py = _orv.delegate_token(mid_py, parent, leaf.entity_id, ["publish", "delegate"])
    for child in (from_c, from_py):
        assert _orv.verify_token(child) and c_verify(lib, child) == 1
        fields = _orv.parse_token(child)
        assert fields["issuer"] == mid_py.entity_id and fields["subject"] == leaf.entity_id
        assert fields["delegation_depth"] == 1
        assert fields["not_after"] == _orv.parse_token(parent)["not_after"]
    # And onward from a C-made link in Python.
    grandchild = _orv.delegate_token(leaf, from_c, os.urandom(32), ["publish"])
    assert c_verify(lib, grandchild) == 1 and _orv.parse_token(grandchild)["delegation_depth"] == 0


def test_a_rotated_delegator_in_c_signs_links_at_its_own_generation(lib):
    """A link delegated through C carries its signer's generation: once the
    signer's earlier generation is revoked, its new links still verify (a
    link written at generation 0 would be refused as revoked)."""
    root, machine = Identity.generate(), Identity.generate()
    seed = os.urandom(32)
    gateway = Identity.from_seed(seed)
    chain = DelegationChain.derive_gateway(root, machine, gateway, 3600)
    rotated = CIdentity(lib, state=bytes([1]) + seed + (2).to_bytes(4, "little"))
    subagent = Identity.generate()
    data = chain.to_bytes()
    link = rotated.delegate(data[1 + 169:], subagent.entity_id, ["subscribe"])
    assert _orv.parse_token(link)["issuer_generation"] == 2
    longer = DelegationChain.from_bytes(bytes([3]) + data[1:] + link)
    revoked = RevocationRegistry()
    revoked.revoke(gateway.entity_id)
    assert longer.verify(subagent.entity_id, root.entity_id, revoked)


def test_signatures_and_channel_hashes_cross(lib):
    seed = os.urandom(32)
    c, p = CIdentity(lib, seed), Identity.from_seed(seed)
    message = os.urandom(100)
    assert c.sign(message) == p.sign(message)
    assert _orv.verify_signature(c.entity_id, message, c.sign(message)) is True
    r = ctypes.c_uint32(9)
    sig = p.sign(message)
    assert lib.orv_verify_signature(p.entity_id, 32, message, len(message), sig, 64, ctypes.byref(r)) == 0
    assert r.value == 1
    for name in ["a", "orders/eu", "svc.v1/_-.9", "x" * 255]:
        h = ctypes.c_uint64()
        assert lib.orv_channel_hash(name.encode(), ctypes.byref(h)) == 0
        assert h.value == _orv.channel_hash(name)

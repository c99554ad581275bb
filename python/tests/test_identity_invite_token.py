"""InviteToken: text and binary forms, expiry, fingerprint and representation."""

import base64
import hashlib
import struct

import pytest

from orv._orv import InviteToken

ROOT = bytes(range(32))
NONCE = bytes(range(100, 116))
LABEL = b"orv-mesh-root-fingerprint-v1"


def record(rendezvous=b"", expires=0x0102030405060708):
    return b"OMI1" + ROOT + NONCE + struct.pack("<QI", expires, len(rendezvous)) + rendezvous


def text_of(data):
    return "orv-invite:" + base64.urlsafe_b64encode(data).decode().rstrip("=")


def fingerprint(root):
    d = hashlib.sha256(LABEL + root).hexdigest().upper()[:16]
    return "-".join(d[i:i + 4] for i in range(0, 16, 4))


@pytest.mark.parametrize("rv", [b"", b"127.0.0.1:4000|" + b"ab" * 32 + b"|42", "caf\u00e9\t\"q\"".encode()])
def test_forms_round_trip(rv):
    data = record(rv)
    t = InviteToken.from_bytes(data)
    assert t.to_bytes() == data and t.root == ROOT and t.rendezvous == rv.decode()
    assert t.expires_at == 0x0102030405060708
    assert t.encode() == text_of(data)
    assert InviteToken.decode(text_of(data)).to_bytes() == data
    assert t.root_fingerprint() == fingerprint(ROOT)


def test_empty_rendezvous_is_64_bytes_and_expiry_is_inclusive():
    t = InviteToken.from_bytes(record(expires=100))
    assert len(t.to_bytes()) == 64
    assert not t.is_expired(99) and t.is_expired(100) and t.is_expired(now=101)
    with pytest.raises(OverflowError):
        t.is_expired(-1)
    with pytest.raises(TypeError):
        t.is_expired("1")


@pytest.mark.parametrize("text,reason", [
    ("", "missing orv-invite: prefix"), ("ORV-INVITE:AAAA", "missing orv-invite: prefix"),
    ("orv-invite:", "truncated"), (text_of(record()) + "=", "invalid base64"),
    ("orv-invite:T01JMQ+/", "invalid base64"), ("orv-invite:T", "invalid base64"),
    ("orv-invite:T01JMR", "invalid base64"), ("orv-invite:T01JMQ", "truncated root"),
    (text_of(record() + b"x"), "trailing bytes"), (text_of(record()[:-1]), "bad rendezvous"),
    # The text is the prefix and the base64 alone: a line break or blank
    # around it, as a copy-paste brings along, is no part of it.
    (text_of(record()) + "\n", "invalid base64"), (text_of(record()) + " ", "invalid base64"),
    (" " + text_of(record()), "missing orv-invite: prefix"), ("\n" + text_of(record()), "missing orv-invite: prefix"),
])
def test_decode_refusals(text, reason):
    with pytest.raises(RuntimeError) as e:
        InviteToken.decode(text)
    assert str(e.value) == "malformed invite token: " + reason


def test_from_bytes_wants_bytes_and_reports_reasons():
    with pytest.raises(TypeError):
        InviteToken.from_bytes(bytearray(record()))
    with pytest.raises(RuntimeError) as e:
        InviteToken.from_bytes(b"OMI2" + record()[4:])
    assert str(e.value) == "malformed invite token: bad magic or version"


def test_repr_and_no_constructor():
    t = InviteToken.from_bytes(record('a"b\\c\n'.encode(), expires=7))
    assert repr(t) == f'InviteToken(root_fingerprint={fingerprint(ROOT)}, rendezvous="a\\"b\\\\c\\n", expires_at=7)'
    with pytest.raises(TypeError):
        InviteToken()

"""JoinRequest and JoinOutcome: signing, records, and the device's acceptance of an outcome."""

import struct
import time

import pytest

from orv._orv import (DelegationChain, Identity, IdentityError, InviteToken, JoinOutcome, JoinRequest,
                      RevocationRegistry)

GATEWAY_CHANNEL = "orv.mcp.capability-invoke"


def invite_for(root: bytes, rendezvous=b"rv", expires=2**40):
    nonce = bytes(range(16))
    return InviteToken.from_bytes(b"OMI1" + root + nonce + struct.pack("<QI", expires, len(rendezvous)) + rendezvous)


def grant(root: Identity, device: bytes, ttl=3600):
    # A one-link root -> device chain on the gateway delegation channel.
    token = root.issue_token(device, ["subscribe", "delegate"], GATEWAY_CHANNEL, ttl, 4)
    return bytes([1]) + token


def admitted(chain: bytes):
    return b"OMO1" + bytes([0]) + struct.pack("<I", len(chain)) + chain


def rejected(code: int, message: str):
    m = message.encode()
    return b"OMO1" + bytes([1]) + struct.pack("<HI", code, len(m)) + m


def test_request_signs_round_trips_and_detects_edits():
    dev, root = Identity.generate(), Identity.generate()
    inv = invite_for(root.entity_id)
    r = JoinRequest.create(dev, "kitchen", ["a", "b"], inv)
    assert r.device == dev.entity_id and r.name == "kitchen" and r.tags == ["a", "b"]
    assert r.verify_self_signature()
    data = r.to_bytes()
    again = JoinRequest.from_bytes(data)
    assert again.verify_self_signature() and again.to_bytes() == data
    assert JoinRequest.create(dev, "kitchen", ["a", "b"], inv).to_bytes() == data
    edited = data.replace(b"kitchen", b"kitchem")
    assert not JoinRequest.from_bytes(edited).verify_self_signature()
    assert JoinRequest.create(dev, "", [], inv).tags == []
    assert repr(JoinRequest.create(dev, 'a"b', [], inv)) == f'JoinRequest(device=0x{dev.entity_id.hex()}, name="a\\"b")'


def test_request_refusals():
    dev, inv = Identity.generate(), invite_for(bytes(32))
    with pytest.raises(TypeError):
        JoinRequest.create(dev, "n", "tags", inv)
    with pytest.raises(TypeError):
        JoinRequest.create(dev, "n", [], object())
    data = JoinRequest.create(dev, "", [], inv).to_bytes()
    for bad, reason in [(data + b"\0", "trailing bytes"), (data[:152] + struct.pack("<I", 65) + b"\0\0\0\0" * 65,
                                                           "too many tags"), (b"", "truncated")]:
        with pytest.raises(RuntimeError) as e:
            JoinRequest.from_bytes(bad)
        assert str(e.value) == "malformed join request: " + reason


def test_outcome_cases_and_into_chain():
    root, dev = Identity.generate(), Identity.generate()
    chain = grant(root, dev.entity_id)
    ok = JoinOutcome.from_bytes(admitted(chain))
    assert ok.is_admitted and ok.reject_code is None and ok.reject_message is None
    assert ok.to_bytes() == admitted(chain) and repr(ok) == "JoinOutcome(admitted)"
    c = ok.into_chain(dev.entity_id, root.entity_id)
    assert isinstance(c, DelegationChain) and c.leaf == dev.entity_id and len(c) == 1
    assert c.verify(dev.entity_id, root.entity_id, RevocationRegistry())

    no = JoinOutcome.from_bytes(rejected(2, "no outstanding invite matches this request"))
    assert not no.is_admitted and no.reject_code == 2
    assert repr(no) == 'JoinOutcome(rejected, code=2, message="no outstanding invite matches this request")'
    with pytest.raises(RuntimeError) as e:
        no.into_chain(dev.entity_id, root.entity_id)
    assert str(e.value) == "enrollment rejected (code 2): no outstanding invite matches this request"
    with pytest.raises(IdentityError) as e:
        no.into_chain(bytes(31), root.entity_id)
    assert str(e.value) == "identity: entity_id must be 32 bytes, got 31"

    anchor = "the admitted delegation does not anchor at the invited mesh root / this device"
    for outcome, text in [(admitted(grant(root, Identity.generate().entity_id)), anchor),
                          (admitted(chain[:-1]), "the admitted delegation is malformed: invalid token format")]:
        with pytest.raises(RuntimeError) as e:
            JoinOutcome.from_bytes(outcome).into_chain(dev.entity_id, root.entity_id)
        assert str(e.value) == text
    with pytest.raises(RuntimeError) as e:
        JoinOutcome.from_bytes(b"OMO1\x02")
    assert str(e.value) == "malformed join outcome: unknown outcome tag"


def test_into_chain_allows_sixty_seconds_of_skew():
    root, dev = Identity.generate(), Identity.generate()
    raw = grant(root, dev.entity_id, ttl=1)
    out = JoinOutcome.from_bytes(admitted(raw))
    strict = DelegationChain.from_bytes(raw)
    deadline = time.time() + 30
    while strict.verify(dev.entity_id, root.entity_id, RevocationRegistry()) and time.time() < deadline:
        time.sleep(0.2)
    assert not strict.verify(dev.entity_id, root.entity_id, RevocationRegistry())
    # Expired for the strict check, still accepted within the skew.
    assert out.into_chain(dev.entity_id, root.entity_id).leaf == dev.entity_id

"""DelegationChain: building, extending, verifying and parsing gateway chains."""

import time

import pytest

from orv import _orv
from orv._orv import DelegationChain, Identity, IdentityError, RevocationRegistry, TokenError

LINK = 169


def chain_of(ttl=3600, max_depth=None, machine=None):
    r, m, g = Identity.generate(), machine or Identity.generate(), Identity.generate()
    args = (r, m, g, ttl) if max_depth is None else (r, m, g, ttl, max_depth)
    return r, m, g, DelegationChain.derive_gateway(*args)


def test_derive_gateway_shape_and_verify():
    r, m, g, c = chain_of()
    assert len(c) == 2
    assert c.root == r.entity_id and c.leaf == g.entity_id
    assert c.subjects() == [m.entity_id, g.entity_id]
    depths = [_orv.parse_token(c.to_bytes()[1 + i * LINK:1 + (i + 1) * LINK])["delegation_depth"] for i in range(2)]
    assert depths == [4, 3]
    assert repr(c) == f"DelegationChain(links=2, leaf=0x{g.entity_id.hex()})"
    assert c.verify(g.entity_id, r.entity_id, RevocationRegistry())
    assert not c.verify(m.entity_id, r.entity_id, RevocationRegistry())
    assert not c.verify(g.entity_id, Identity.generate().entity_id, RevocationRegistry())
    for revoked in (m.entity_id, r.entity_id):
        reg = RevocationRegistry()
        reg.revoke(revoked)
        assert not c.verify(g.entity_id, r.entity_id, reg)


def test_generations_decide_revocation():
    m = Identity.generate().at_generation(2)
    r, _, g, c = chain_of(machine=m)
    reg = RevocationRegistry()
    reg.revoke(m.entity_id)
    assert c.verify(g.entity_id, r.entity_id, reg)
    reg.revoke_below(m.entity_id, 3)
    assert not c.verify(g.entity_id, r.entity_id, reg)


@pytest.mark.parametrize("ttl,depth,text", [(0, None, "token: zero_ttl"), (31_536_001, None, "token: ttl_too_long"),
                                            (3600, 0, "token: delegation_exhausted")])
def test_derive_gateway_refusals(ttl, depth, text):
    with pytest.raises(TokenError) as e:
        chain_of(ttl, depth)
    assert str(e.value) == text


def test_extend_to_subagent():
    r, m, g, c = chain_of()
    s = Identity.generate()
    longer = c.extend_to_subagent(g, s.entity_id)
    assert len(longer) == 3 and len(c) == 2 and longer.leaf == s.entity_id
    assert longer.verify(s.entity_id, r.entity_id, RevocationRegistry())
    assert not longer.verify(g.entity_id, r.entity_id, RevocationRegistry())
    # A max_depth 1 chain's gateway link is at depth 0.
    _, _, g1, shallow = chain_of(3600, 1)
    for chain, signer, text in [(longer, s, "token: delegation_not_allowed"), (c, m, "token: not_authorized"),
                                (shallow, g1, "token: delegation_exhausted")]:
        with pytest.raises(TokenError) as e:
            chain.extend_to_subagent(signer, Identity.generate().entity_id)
        assert str(e.value) == text
    with pytest.raises(IdentityError) as e:
        c.extend_to_subagent(g, bytes(31))
    assert str(e.value) == "identity: entity_id must be 32 bytes, got 31"


@pytest.mark.parametrize(
    "args, error, text",
    [
        # Every argument is converted before a length is looked at.
        ((bytes(31), bytes(32), "not a registry"), TypeError, None),
        ((bytes(31), bytes(31), RevocationRegistry(), -1), OverflowError, None),
        ((bytes(31), bytes(31), RevocationRegistry()), IdentityError, "identity: entity_id must be 32 bytes, got 31"),
        ((bytes(32), bytes(33), RevocationRegistry()), IdentityError, "identity: entity_id must be 32 bytes, got 33"),
    ],
)
def test_verify_converts_every_argument_before_checking_lengths(args, error, text):
    _, _, _, c = chain_of()
    with pytest.raises(error) as e:
        c.verify(*args)
    assert type(e.value) is error
    if text is not None:
        assert str(e.value) == text


def test_skew_and_bytes_round_trip():
    r, m, g, c = chain_of(ttl=1)
    deadline = time.time() + 30
    while c.verify(g.entity_id, r.entity_id, RevocationRegistry()) and time.time() < deadline:
        time.sleep(0.2)
    assert not c.verify(g.entity_id, r.entity_id, RevocationRegistry())
    assert c.verify(g.entity_id, r.entity_id, RevocationRegistry(), 60)
    data = c.to_bytes()
    assert len(data) == 1 + LINK * 2
    again = DelegationChain.from_bytes(data)
    assert again.to_bytes() == data and again.subjects() == c.subjects()
    for bad in (b"", bytes([9]) + data[1:], bytes([0]), data + b"\0"):
        with pytest.raises(TokenError) as e:
            DelegationChain.from_bytes(bad)
        assert str(e.value) == "token: invalid_format"
    flipped = bytearray(data)
    flipped[-1] ^= 1
    assert not DelegationChain.from_bytes(bytes(flipped)).verify(g.entity_id, r.entity_id, RevocationRegistry(), 60)
    for args in [(bytes(31), r.entity_id), (g.entity_id, bytes(33))]:
        with pytest.raises(IdentityError):
            c.verify(*args, RevocationRegistry())


def test_no_public_constructor():
    with pytest.raises(TypeError):
        DelegationChain()

"""Transport keypairs and label stream ids."""

import re
import subprocess

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import orv
from orv import _orv

HEX64 = re.compile(r"^[0-9a-f]{64}$")


def test_generated_keypairs():
    a, b = orv.generate_orv_keypair(), orv.generate_orv_keypair()
    assert isinstance(a, orv.OrvKeypair)
    for kp in (a, b):
        assert HEX64.match(kp.public_key) and HEX64.match(kp.secret_key)
    assert a.public_key != b.public_key and a.secret_key != b.secret_key
    assert a.public_key != a.secret_key


def test_public_key_belongs_to_secret_key():
    # An independent X25519 implementation derives the same public key.
    kp = orv.generate_orv_keypair()
    derived = X25519PrivateKey.from_private_bytes(bytes.fromhex(kp.secret_key)).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert derived.hex() == kp.public_key


def test_keypair_repr_hides_the_secret():
    kp = orv.generate_orv_keypair()
    assert repr(kp) == f"OrvKeypair(public_key='{kp.public_key[:8]}...', secret_key='[REDACTED]')"
    assert kp.secret_key not in repr(kp)


def test_keypair_class_surface():
    assert _orv.OrvKeypair.__doc__ == "Orv keypair for encrypted UDP transport."
    assert _orv.OrvKeypair.public_key.__doc__ == "Hex-encoded 32-byte public key"
    assert _orv.OrvKeypair.secret_key.__doc__ == "Hex-encoded 32-byte secret key"
    assert orv.generate_orv_keypair.__doc__.startswith("Generate a new Orv keypair for encrypted UDP transport.")
    assert orv.generate_orv_keypair.__text_signature__ == "()"
    with pytest.raises(TypeError):
        orv.OrvKeypair()
    kp = orv.generate_orv_keypair()
    for name in ("public_key", "secret_key"):
        with pytest.raises(AttributeError):
            setattr(kp, name, "00" * 32)
    with pytest.raises(TypeError, match=r"^generate_orv_keypair\(\) takes 0 positional arguments but 1 was given$"):
        orv.generate_orv_keypair(1)


def test_keypair_fits_the_transport_keywords():
    # Both roles get past every keyword check with a generated pair; what is
    # left is building the adapter itself.
    kp = orv.generate_orv_keypair()
    common = {"num_shards": 1, "orv_bind_addr": "127.0.0.1:0", "orv_peer_addr": "127.0.0.1:9", "orv_psk": "11" * 32,
              "orv_packet_pool_size": 0}  # stops the build before anything is bound
    for role in [dict(orv_role="responder", orv_secret_key=kp.secret_key, orv_public_key=kp.public_key),
                 dict(orv_role="initiator", orv_peer_public_key=kp.public_key)]:
        with pytest.raises(RuntimeError) as info:
            orv.Orv(**common, **role)
        assert str(info.value) == "fatal error: invalid config: packet_pool_size must be > 0"


def xxh3(data):
    # "XXH3 (stdin) = 2d06800538d394c2"
    out = subprocess.run(["xxhsum", "-H3", "-"], input=data, capture_output=True, check=True).stdout
    return int(out.split()[-1], 16)


@pytest.mark.parametrize("label", ["", "a", "orders", "sensors/room-1", "snow \u2603", "x" * 300])
def test_stream_id_from_label(label):
    expected = (xxh3(label.encode()) & ((1 << 48) - 1)) | (1 << 49)
    got = orv.stream_id_from_label(label)
    assert got == expected
    assert (1 << 49) <= got <= (1 << 49) + (1 << 48) - 1
    assert orv.stream_id_from_label(label=label) == got


def test_stream_id_of_the_empty_label():
    assert orv.stream_id_from_label("") == 703709870003394 == 0x2800538D394C2


def test_stream_id_argument_refusals():
    with pytest.raises(TypeError) as info:
        orv.stream_id_from_label(b"abc")
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'label'"]
    with pytest.raises(TypeError, match=r"^stream_id_from_label\(\) missing 1 required positional argument: 'label'$"):
        orv.stream_id_from_label()


def test_stream_id_function_sits_among_the_key_functions():
    names = _orv.__all__
    assert names.index("stream_id_from_label") < names.index("IdentityError")
    assert names.index("stream_id_from_label") > names.index("PinsError")

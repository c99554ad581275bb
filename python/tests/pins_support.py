"""Helpers of the pin store tests: the core peer program and an independent
SipHash-1-3."""

import subprocess

from build_tree import built


def peer_path():
    return built("tests", "orv_pins_peer")


def peer(*args, timeout=120):
    """Runs the core pin program to its end; its standard output."""
    out = subprocess.run([str(peer_path()), *map(str, args)], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


def peer_start(*args):
    return subprocess.Popen([str(peer_path()), *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, bufsize=1)


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & 0xFFFFFFFFFFFFFFFF


def siphash13_zero_key(data: bytes) -> int:
    """SipHash with one compression and three finalisation rounds, key 0."""
    mask = 0xFFFFFFFFFFFFFFFF
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask
        v[1] = _rotl(v[1], 13) ^ v[0]
        v[0] = _rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask
        v[3] = _rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & mask
        v[3] = _rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & mask
        v[1] = _rotl(v[1], 17) ^ v[2]
        v[2] = _rotl(v[2], 32)

    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        rnd()
        v[0] ^= m
    last = ((len(data) & 0xFF) << 56) | int.from_bytes(data[whole:], "little")
    v[3] ^= last
    rnd()
    v[0] ^= last
    v[2] ^= 0xFF
    for _ in range(3):
        rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def python_hash_of(provider: str, capability: str) -> int:
    h = siphash13_zero_key(provider.encode() + b"\xff" + capability.encode() + b"\xff")
    if h >= 1 << 63:
        h -= 1 << 64
    return -2 if h == -1 else h

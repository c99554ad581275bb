"""What the daemon process tests share: BLAKE3 of short inputs in pure
Python (Python ships no BLAKE3), the daemon whose state folds BLAKE3 over
the payloads it applies, and the fold the tests recompute from the events
they saw acknowledged."""

import struct

IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
PERMUTATION = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
CHUNK_START, CHUNK_END, ROOT = 1, 2, 8
M32 = 0xFFFFFFFF


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    v = s[d] ^ s[a]
    s[d] = ((v >> 16) | (v << 16)) & M32
    s[c] = (s[c] + s[d]) & M32
    v = s[b] ^ s[c]
    s[b] = ((v >> 12) | (v << 20)) & M32
    s[a] = (s[a] + s[b] + y) & M32
    v = s[d] ^ s[a]
    s[d] = ((v >> 8) | (v << 24)) & M32
    s[c] = (s[c] + s[d]) & M32
    v = s[b] ^ s[c]
    s[b] = ((v >> 7) | (v << 25)) & M32


def _compress(cv, block, length, flags):
    m = list(struct.unpack("<16I", block))
    s = list(cv) + list(IV[:4]) + [0, 0, length, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in PERMUTATION]
    return [s[i] ^ s[i + 8] for i in range(8)]


def blake3(data):
    """BLAKE3-256 of at most one chunk (1024 bytes)."""
    assert len(data) <= 1024
    blocks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b""]
    cv = IV
    for i, block in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0) | (CHUNK_END | ROOT if i == len(blocks) - 1 else 0)
        cv = _compress(cv, block.ljust(64, b"\0"), len(block), flags)
    return struct.pack("<8I", *cv)


def fold(digest, payload):
    return blake3(digest + payload)


def fold_all(payloads):
    d = bytes(32)
    for p in payloads:
        d = fold(d, p)
    return d


class FoldDaemon:
    """State: the BLAKE3 fold of every applied payload, their count and
    padding that sets the snapshot's size (the PAD class attribute)."""

    PAD = 0

    def __init__(self):
        self.digest = bytes(32)
        self.count = 0
        self.pad = type(self).PAD

    def process(self, event):
        self.digest = fold(self.digest, bytes(event.payload))
        self.count += 1
        return [self.digest]

    def snapshot(self):
        return self.digest + struct.pack("<QQ", self.count, self.pad) + bytes(self.pad)

    def restore(self, state):
        self.digest = bytes(state[:32])
        self.count, self.pad = struct.unpack_from("<QQ", state, 32)

"""Payloads derived from their seqs, shared by the event-log tests and their
child processes (the C program tests/c/redex_c11.c derives the same bytes),
so any process can tell a torn or misplaced event from a good one."""

import json
import os
import subprocess
import sys
from build_tree import BUILD_DIR

MASK = (1 << 64) - 1
POLICIES = {
    "never": {},
    "every1": {"fsync_every_n": 1},
    "every16": {"fsync_every_n": 16},
    "interval": {"fsync_interval_ms": 5},
}


def payload_of(seq):
    x = (seq * 0x9E3779B97F4A7C15) & MASK
    x ^= x >> 29
    size = x % 65537 if x % 32 == 0 else x % 257
    block = bytes((((seq + k) * 7 + 13) & 0xFF) for k in range(256))
    return (block * (size // 256 + 1))[:size]


def c_program():
    """Path of the C program, built beside the extension."""
    return str(BUILD_DIR / "tests" / "orv_c11_redex")


def python_child():
    return [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "redex_child.py")]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, check=True, **kw)


def dump_from_c(directory, channel):
    """The channel's events as a C process reads them: [(seq, payload, checksum)]."""
    out = run([c_program(), "dump", str(directory), channel]).stdout
    return [(e["seq"], bytes.fromhex(e["payload_hex"]), e["checksum"]) for e in json.loads(out)]

#!/usr/bin/python3
"""Serves "fold.query" and "aggregator.registry" from a Python node, beside a
second node that serves nothing: the Python twin of tests/query_server.cpp,
with the same scripted answers, byte for byte, and the same line protocol on
standard input and output, so the clients' cross-process tests (C and
Python) run against either. argv[1] is the pre-shared key in hex. Prints
  ready <node id> <key hex> <addr> <bare node id> <bare key hex> <bare addr>
then answers one line per command:
  peer <node id>  -> "served" once that node is paired with both and both serve
  count           -> "<fold requests> <summarize-now> <registry requests> <cancels>"
  stop            -> "stopped" after the serving node shut down
  quit            -> exits

The records are encoded here by hand (LEB128 varints, length-prefixed
texts, variant indexes as varints, options as a 0/1 byte), independently of
the library's own encoder."""

import asyncio
import sys
import threading

from orv import AsyncMeshRpc, OrvMesh

KIND_UNKNOWN = 12
KIND_SERVER_DECODE = 13
KIND_TRUNCATED = 20
KIND_HUGE_COUNT = 21
KIND_NUL_NAME = 22
KIND_BAD_UTF8 = 23
KIND_SLOW = 30
KIND_OTHER_KIND = 40
KIND_EMPTY = 41


class Counters:
    fold_requests = 0
    summarize_now = 0
    registry_requests = 0
    cancels = 0


# ---- encoding ----


def varint(n):
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def text(s):
    raw = s.encode() if isinstance(s, str) else s
    return varint(len(raw)) + raw


def option(value, encode):
    return b"\x00" if value is None else b"\x01" + encode(value)


def seq(items, encode):
    return varint(len(items)) + b"".join(encode(i) for i in items)


def summary(subnet, kind, generation, buckets):
    return (varint(subnet) + varint(kind) + varint(generation)
            + seq(buckets, lambda b: text(b[0]) + varint(b[1])))


def summaries_reply(kind, records):
    return b"\x00" + varint(kind) + seq(records, lambda r: r)


def replica(generation, healthy, diagnostic, placement):
    return varint(generation) + bytes([healthy]) + option(diagnostic, text) + option(placement, varint)


def test_group(name, replicas):
    """As the core server makes it: the first replica placed on node 7, the
    others unplaced and unhealthy with a diagnostic."""
    reps = [replica(3, 1, None, 7) if i == 0 else replica(3 + i, 0, "starting", None) for i in range(replicas)]
    return text(name) + bytes(range(8)) + varint(0) + seq([1, 2], varint) + seq(reps, lambda r: r)


# RegistryResponse variants: Groups, Spawned, Unregistered, Scaled, Error.
def groups_reply(groups):
    return b"\x00" + seq(groups, lambda g: g)


def spawned_reply(group):
    return b"\x01" + group


def unregistered_reply(existed):
    return b"\x02" + bytes([existed])


# Refusal variants, in wire order; those without a text carry none.
DECODE_FAILED, UNKNOWN_TEMPLATE, DUPLICATE_GROUP_NAME, SPAWN_REJECTED, SPAWN_NOT_SUPPORTED = range(5)
UNKNOWN_GROUP, SCALE_REJECTED, SCALE_NOT_SUPPORTED, UNAUTHORIZED = range(5, 9)
TEXTLESS = {SPAWN_NOT_SUPPORTED, SCALE_NOT_SUPPORTED, UNAUTHORIZED}


def refusal(variant, detail=""):
    return b"\x04" + varint(variant) + (b"" if variant in TEXTLESS else text(detail))


# ---- decoding ----

END_OF_BUFFER = "Hit the end of buffer, expected more data"


class DecodeError(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        if self.at >= len(self.data):
            raise DecodeError(END_OF_BUFFER)
        self.at += 1
        return self.data[self.at - 1]

    def varint(self, bits):
        value, shift = 0, 0
        while True:
            b = self.byte()
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
            if shift >= bits + 7:
                raise DecodeError("Found a varint that didn't terminate within its type's limit")
        if value >> bits:
            raise DecodeError("Found a varint that didn't terminate within its type's limit")
        return value

    def text(self):
        n = self.varint(64)
        if n > len(self.data) - self.at:
            raise DecodeError(END_OF_BUFFER)
        raw = self.data[self.at:self.at + n]
        self.at += n
        try:
            return raw.decode()
        except UnicodeDecodeError:
            raise DecodeError("Tried to parse invalid utf-8") from None


# ---- services ----


async def fold_query(request):
    Counters.fold_requests += 1
    seen = Counters.fold_requests
    try:
        r = Reader(request)
        kind, mode = r.varint(16), r.byte()
        if mode > 1:
            raise DecodeError("Found an enum discriminant that was not valid for this type")
    except DecodeError as e:
        return b"\x01\x01" + text(str(e))
    if mode == 1:
        Counters.summarize_now += 1
    if kind == KIND_UNKNOWN:
        return b"\x01\x00" + varint(kind)
    if kind == KIND_SERVER_DECODE:
        return b"\x01\x01" + text("bad request")
    if kind == KIND_TRUNCATED:
        return bytes([0x00, 0x01, 0x01])
    if kind == KIND_HUGE_COUNT:
        return bytes([0x00, 0x15, 0x01, 0x00, 0x15, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, ord("a"), 0x01])
    if kind == KIND_NUL_NAME:
        return bytes([0x00, 0x16, 0x01, 0x00, 0x16, 0x01, 0x01, 0x03, ord("a"), 0x00, ord("b"), 0x01])
    if kind == KIND_BAD_UTF8:
        return bytes([0x01, 0x01, 0x02, 0xC3, 0x28])
    if kind == KIND_SLOW:
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            # The caller's CANCEL ends the handler here.
            Counters.cancels += 1
            raise
        return summaries_reply(kind, [])
    if kind == KIND_EMPTY:
        return summaries_reply(kind, [])
    answered = 99 if kind == KIND_OTHER_KIND else kind
    s = summary(0, answered, seen, [("gpu", 2), ("cpu", kind)])
    t = summary(0x0A140000, answered, seen, [("edge", 1)])
    return summaries_reply(kind, [s, t])


async def registry(request):
    Counters.registry_requests += 1
    try:
        r = Reader(request)
        index = r.varint(32)
        if index > 3:
            raise DecodeError("Found an enum discriminant that was not valid for this type")
        if index == 0:
            return groups_reply([test_group("g1", 1), test_group("g2", 0)])
        first = r.text()
        if index == 2:
            if first == "wrong":
                return spawned_reply(test_group("x", 0))
            return unregistered_reply(first == "g1")
        second, count = r.text(), r.byte()
    except DecodeError as e:
        return refusal(DECODE_FAILED, str(e))
    if index == 3:
        return refusal(SCALE_NOT_SUPPORTED)
    template, group = first, second
    scripted = {
        "ro": lambda: refusal(SPAWN_NOT_SUPPORTED),
        "unknown": lambda: refusal(UNKNOWN_TEMPLATE, template),
        "dup": lambda: refusal(DUPLICATE_GROUP_NAME, group),
        "reject": lambda: refusal(SPAWN_REJECTED, "quota"),
        "unauth": lambda: refusal(UNAUTHORIZED),
        "decode": lambda: refusal(DECODE_FAILED, "bad"),
        "scale": lambda: refusal(SCALE_NOT_SUPPORTED),
        "scale-reject": lambda: refusal(SCALE_REJECTED, "busy"),
        "group": lambda: refusal(UNKNOWN_GROUP, group),
        "wrong": lambda: groups_reply([]),
        "nul": lambda: spawned_reply(test_group("a\0b", 1)),
    }
    if template in scripted:
        return scripted[template]()
    return spawned_reply(test_group(group, count))


# ---- the line protocol ----


def accept_on_both(nodes, peer):
    errors = []

    def accept(node):
        try:
            node.accept(peer)
        except Exception as e:  # noqa: BLE001 - reported as the answer
            errors.append(e)

    threads = [threading.Thread(target=accept, args=(n,)) for n in nodes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def main():
    if len(sys.argv) != 2:
        return 2
    psk = sys.argv[1]
    server, bare = OrvMesh("127.0.0.1:0", psk), OrvMesh("127.0.0.1:0", psk)
    print("ready", server.node_id, server.public_key, server.local_addr, bare.node_id, bare.public_key,
          bare.local_addr, flush=True)
    handles = []
    stopped = False
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "peer":
            if accept_on_both((server, bare), int(words[1])):
                print("error pairing", flush=True)
                continue
            server.start()
            bare.start()
            rpc = AsyncMeshRpc(server)
            handles += [rpc.serve("fold.query", fold_query), rpc.serve("aggregator.registry", registry)]
            print("served", flush=True)
        elif command == "count":
            c = Counters
            print(c.fold_requests, c.summarize_now, c.registry_requests, c.cancels, flush=True)
        elif command == "stop":
            for h in handles:
                h.close()
            handles.clear()
            server.shutdown()
            stopped = True
            print("stopped", flush=True)
        elif command == "quit":
            break
    for h in handles:
        h.close()
    if not stopped:
        server.shutdown()
    bare.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())

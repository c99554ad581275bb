"""An OrvMesh serving and calling mesh RPC in a child process, driven one
line at a time over its standard input: the Python side of the
multi-process RPC tests. argv[1] is the PSK in hex. On start it prints
"ready <node_id> <public key hex> <port>", then answers the commands of
tests/rpc_peer.cpp (accept, connect, start, serve, unserve, call, callsvc,
find, quit) in the same words, plus
  acall <target> <service> <n>   -> as call, through AsyncMeshRpc
The streaming shapes of `sserve` are served by `def` handlers, except
that a service whose name starts with "a" is served by `async def` ones;
"streaming mixed" and "client digest" are the bulk services of the core
peer. A held server-streaming call, for the window tests:
  sopen <target> <service> <window>  -> "opened": call_streaming, held
  sread <n>                          -> "read <last chunk>": n more chunks
Requests and echoes are pattern bytes, as the core peer makes them."""

import asyncio
import sys
import time
import zlib

from orv import AsyncMeshRpc, MeshRpc, OrvMesh, RpcAppError, RpcError
import child_lines


def pattern(n):
    return bytes((i * 131 + (i >> 12)) & 0xFF for i in range(n))


def handler_for(service, node_id):
    if service == "who":
        return lambda req: str(node_id).encode()
    if service == "slow":

        def slow(req):
            time.sleep(int(req) / 1000)
            return b"slept"

        return slow
    if service == "sized":
        return lambda req: pattern(int(req))
    return lambda req: req


ENDED = {"n": 0}


def streaming_handler(service):
    def feed(req, sink):
        if service == "ticker":
            while sink.send(b"tick"):
                time.sleep(0.01)
            ENDED["n"] += 1
            return
        # A full queue refuses a chunk: wait for the pump rather than lose it.
        deadline = time.monotonic() + 120
        for i in range(int(req)):
            while not sink.send(b"c%d" % i):
                if time.monotonic() > deadline:
                    return
                time.sleep(0.001)
        if service == "feedfail":
            raise RpcAppError(0x8001, b"bad")

    return feed


def mixed_chunk(i):
    return b"%d:" % i + pattern(1 + (i * 37) % 3000)


def digest(items):
    """Item count and the CRC-32 of each item with its 4-byte length, in order."""
    crc, n = 0, 0
    for item in items:
        crc = zlib.crc32(item, zlib.crc32(len(item).to_bytes(4, "big"), crc))
        n += 1
    return b"%d %08x" % (n, crc)


def bulk_handler(shape, service):
    if shape == "streaming" and service == "mixed":

        def mixed(req, sink):
            deadline = time.monotonic() + 900
            for i in range(int(req)):
                chunk = mixed_chunk(i)
                while not sink.send(chunk):
                    if time.monotonic() > deadline:
                        return
                    time.sleep(0.001)

        return mixed
    if shape == "client" and service == "digest":
        return digest
    return None


def shape_handler(shape, service):
    if bulk := bulk_handler(shape, service):
        return bulk
    if shape == "streaming":
        return streaming_handler(service)
    if shape == "client":
        if service.startswith("a"):

            async def gather(stream):
                got = []
                while (c := await asyncio.to_thread(next, stream, None)) is not None:
                    got.append(c)
                return b"|".join(got)

            return gather
        return lambda stream: b"|".join(stream)
    if service.startswith("a"):

        async def echo(stream, sink):
            while (c := await asyncio.to_thread(next, stream, None)) is not None:
                sink.send(c)

        return echo

    def echo(stream, sink):
        for c in stream:
            sink.send(c)

    return echo


def answer_of(service, n, call):
    try:
        body = call()
    except RpcError as e:
        return f"error {type(e).__name__} {e}"
    if service in ("who", "slow"):
        return "ok " + body.decode()
    return f"ok {n}" if body == pattern(n) else f"mismatch {len(body)}"


def main():
    mesh = OrvMesh("127.0.0.1:0", sys.argv[1])
    rpc, arpc = MeshRpc(mesh), AsyncMeshRpc(mesh)
    served = {}
    held = {}
    port = mesh.local_addr.rsplit(":", 1)[1]
    print("ready", mesh.node_id, mesh.public_key, port, flush=True)
    for cmd, args in child_lines.commands():
        try:
            if cmd in child_lines.SESSION_VERBS:
                answer = child_lines.session_verb(mesh, cmd, args)
            elif cmd == "serve":
                served[args[0]] = rpc.serve(args[0], handler_for(args[0], mesh.node_id))
                answer = "served"
            elif cmd == "sserve":
                shape, service = args
                kind = {"streaming": "serve_streaming", "client": "serve_client_stream", "duplex": "serve_duplex"}
                server = arpc if service.startswith("a") else rpc
                # A stream through a lossy relay may run for minutes.
                limit = {"handler_timeout_ms": 900_000}
                served[service] = getattr(server, kind[shape])(service, shape_handler(shape, service), **limit)
                answer = "served"
            elif cmd == "sopen":
                target, service, window = int(args[0]), args[1], int(args[2])
                held["stream"] = rpc.call_streaming(target, service, b"", {"stream_window_initial": window})
                answer = "opened"
            elif cmd == "sread":
                last = b""
                for _ in range(int(args[0])):
                    last = next(held["stream"])
                answer = "read " + last.decode()
            elif cmd == "ended":
                answer = f"ended {ENDED['n']}"
            elif cmd == "unserve":
                served.pop(args[0]).close()
                answer = "unserved"
            elif cmd in ("call", "acall", "callsvc"):
                target = int(args.pop(0)) if cmd != "callsvc" else None
                service, n = args[0], int(args[1])
                opts = {"deadline_ms": int(args[2])} if len(args) > 2 else None
                body = str(n).encode() if service in ("slow", "sized") else pattern(n)
                if cmd == "call":
                    answer = answer_of(service, n, lambda: rpc.call(target, service, body, opts))
                elif cmd == "callsvc":
                    answer = answer_of(service, n, lambda: rpc.call_service(service, body, opts))
                else:

                    async def awaited():
                        return await arpc.call(target, service, body, opts)

                    answer = answer_of(service, n, lambda: asyncio.run(awaited()))
            elif cmd == "find":
                answer = " ".join(["nodes"] + [str(i) for i in rpc.find_service_nodes(args[0])])
            elif cmd == "quit":
                break
            else:
                answer = f"error unknown command {cmd}"
        except Exception as e:  # the parent reads the text
            answer = f"error {type(e).__name__} {e}"
        print(answer, flush=True)
    held.clear()
    for h in served.values():
        h.close()
    mesh.shutdown()


if __name__ == "__main__":
    main()

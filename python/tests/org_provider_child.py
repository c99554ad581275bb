"""An OrvMesh serving org-protected services of every shape from Python, in a
child process driven one line at a time over its standard input, for the
org client tests that call it from another process.

argv: <psk hex> <identity seed hex> <authority dir> [<grant hex>=<secret path> ...]
The node adopts the authority directory and installs each grant's provider
audience. Services, each handler recording its caller's entity:
  same_org  "svc" (unary, "ok:" + request), "down" (the request with 0, 1, 2
            appended), "up" (the items joined by "+"), "both" (each item
            upper-cased), "adown" (an async def stream: "a" + request + 0, 1)
  granted   "gsvc" ("g:" + request), "gdown", "gup", "gboth" (as above)
On start it prints "ready <node_id> <public key hex> <port> <entity hex>",
then answers:
  accept <node id>                   -> "accepted"
  connect <addr> <key hex> <node id> -> "connected"
  start                              -> "started"
  prove <node id>                    -> "proved": calls that node's "hello",
                                        which proves this node's identity to
                                        it first, so it pins this entity
  announce                           -> "announced"
  seen <service>                     -> "seen <n> <entity hex of the last caller or ->"
  quit                               -> exits
"""

import asyncio
import sys
import threading

import orv
from orv import MeshRpc, OrvMesh, serve_org, serve_org_client_stream, serve_org_duplex, serve_org_streaming
import child_lines

SEEN = {}
LOCK = threading.Lock()


def saw(service, caller):
    with LOCK:
        SEEN.setdefault(service, []).append(caller["entity"].hex())


def serve_all(mesh):
    def unary(service, prefix):
        def handler(caller, request):
            saw(service, caller)
            return prefix + request
        return handler

    def down(service):
        def handler(caller, request, sink):
            saw(service, caller)
            for i in range(3):
                sink.send(request + str(i).encode())
        return handler

    def up(service):
        def handler(caller, stream):
            saw(service, caller)
            return b"+".join(stream)
        return handler

    def both(service):
        def handler(caller, stream, sink):
            saw(service, caller)
            for item in stream:
                sink.send(item.upper())
        return handler

    async def adown(caller, request, sink):
        saw("adown", caller)
        for i in range(2):
            await asyncio.sleep(0)
            sink.send(b"a" + request + str(i).encode())

    handles = []
    for access, (svc, dn, u, b), prefix in (("same_org", ("svc", "down", "up", "both"), b"ok:"),
                                            ("granted", ("gsvc", "gdown", "gup", "gboth"), b"g:")):
        handles += [serve_org(mesh, svc, access, unary(svc, prefix)),
                    serve_org_streaming(mesh, dn, access, down(dn)),
                    serve_org_client_stream(mesh, u, access, up(u)),
                    serve_org_duplex(mesh, b, access, both(b))]
    handles.append(serve_org_streaming(mesh, "adown", "same_org", adown))
    return handles


def main():
    psk, seed, authority = sys.argv[1:4]
    mesh = OrvMesh("127.0.0.1:0", psk, identity_seed=bytes.fromhex(seed))
    orv.install_org_authority(mesh, authority)
    for pair in sys.argv[4:]:
        grant, secret = pair.split("=", 1)
        orv.install_provider_grant_audience(mesh, bytes.fromhex(grant), secret)
    handles = serve_all(mesh)
    port = mesh.local_addr.rsplit(":", 1)[1]
    print("ready", mesh.node_id, mesh.public_key, port, mesh.entity_id.hex(), flush=True)
    for cmd, args in child_lines.commands():
        if cmd in child_lines.SESSION_VERBS:
            answer = child_lines.session_verb(mesh, cmd, args)
        elif cmd == "prove":
            reply = MeshRpc(mesh).call(int(args[0]), "hello", b"", {"deadline_ms": 30000})
            answer = "proved" if reply == b"hello" else f"error {reply!r}"
        elif cmd == "announce":
            mesh.announce_capabilities({})
            answer = "announced"
        elif cmd == "seen":
            with LOCK:
                got = SEEN.get(args[0], [])
                answer = f"seen {len(got)} {got[-1] if got else '-'}"
        elif cmd == "quit":
            break
        else:
            answer = f"error unknown command {cmd}"
        print(answer, flush=True)
    for h in handles:
        h.close()
    mesh.shutdown()


if __name__ == "__main__":
    main()

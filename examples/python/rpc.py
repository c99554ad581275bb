#!/usr/bin/python3
"""RPC between two mesh nodes of this process: a unary service, the three
streaming shapes (server-streaming, client-streaming, duplex), an
application error, a call by service name, and what withdrawing a service
does to its callers.

Exits 0 when every step worked.
"""

import secrets

from orv import MeshRpc, OrvMesh, RequestStreamRecv, ResponseSinkSend, RpcAppError, RpcError, RpcServerError

from _support import check, pair

BAD_REQUEST = 0x8000  # application status codes start here


def shout(request: bytes) -> bytes:
    """Unary: one request body in, one response body out."""
    if not request:
        raise RpcAppError(BAD_REQUEST, b"say something")
    return request.upper()


def count_to(request: bytes, sink: ResponseSinkSend) -> None:
    """Server-streaming: the call ends when the handler returns."""
    for n in range(1, int(request) + 1):
        sink.send(str(n).encode())


def add_up(stream: RequestStreamRecv) -> bytes:
    """Client-streaming: drain the caller's chunks, answer once."""
    return str(sum(int(chunk) for chunk in stream)).encode()


def echo_each(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None:
    """Duplex: answer every chunk as it comes."""
    for chunk in stream:
        sink.send(b"echo " + chunk)


def main() -> None:
    psk = secrets.token_hex(32)
    with OrvMesh("127.0.0.1:0", psk) as server, OrvMesh("127.0.0.1:0", psk) as client:
        pair(server, client)
        server.start()
        client.start()

        serving = MeshRpc(server)
        # Each serve returns a ServeHandle, and the service lives exactly as
        # long as its handle: close() or dropping the last reference withdraws
        # it. Keep the handles for as long as you serve.
        handles = [
            serving.serve("shout", shout),
            serving.serve_streaming("count", count_to),
            serving.serve_client_stream("sum", add_up),
            serving.serve_duplex("echo", echo_each),
        ]

        rpc = MeshRpc(client)
        target = server.node_id
        check("unary", rpc.call(target, "shout", b"hello"), b"HELLO")
        try:
            rpc.call(target, "shout", b"")
            raise SystemExit("example failed: an empty request was answered")
        except RpcServerError as e:
            # The status and the handler's body arrive as one text.
            print(f"application error: {e}")

        check("server-streaming", list(rpc.call_streaming(target, "count", b"3")), [b"1", b"2", b"3"])

        upload = rpc.call_client_stream(target, "sum")
        for n in (b"1", b"2", b"39"):
            upload.send(n)
        check("client-streaming", upload.finish(), b"42")

        duplex = rpc.call_duplex(target, "echo")
        duplex.send(b"ping")
        check("duplex, first answer", next(duplex), b"echo ping")
        duplex.send(b"pong")
        check("duplex, second answer", next(duplex), b"echo pong")
        duplex.finish_sending()  # the handler's loop ends, and so does the call
        check("duplex, the rest", list(duplex), [])

        # A unary service is announced: a caller may name the service alone
        # and let its node pick an advertiser.
        check("by service name", rpc.call_service("shout", b"anyone"), b"ANYONE")

        # Withdrawn: calls made after close() fail.
        handles[0].close()
        try:
            rpc.call(target, "shout", b"still there?", {"deadline_ms": 3000})
            raise SystemExit("example failed: a withdrawn service answered")
        except RpcError as e:
            print(f"after close: {type(e).__name__}")
        for h in handles[1:]:
            h.close()
    print("rpc example: ok")


if __name__ == "__main__":
    main()

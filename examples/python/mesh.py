#!/usr/bin/python3
"""Two mesh nodes in one process, on loopback: a session between them, a
reliable stream from one to the other, and a channel with one subscriber.

The same calls work between processes or machines; only the responder's node
id, public key and address have to reach the other side, out of band.
Exits 0 when every step worked.
"""

import secrets

from orv import OrvMesh, stream_id_from_label

from _support import pair, wait_until


def main() -> None:
    # Every node of one mesh shares the pre-shared key. Port 0 lets the
    # system pick one; local_addr tells which.
    psk = secrets.token_hex(32)
    with OrvMesh("127.0.0.1:0", psk) as a, OrvMesh("127.0.0.1:0", psk) as b:
        print(f"node a {a.node_id:#018x} at {a.local_addr}, node b {b.node_id:#018x}")
        pair(a, b)  # before start(): a started node accepts no one
        a.start()
        b.start()

        # -- A stream: an ordered flow of events from b to a. Both sides
        # derive the stream id from a label they agree on. The receiver opens
        # its inbox first: events of a stream without an inbox wait in the
        # node's inbound shards for poll() instead.
        stream_id = stream_id_from_label("example/greetings")
        inbox = a.open_stream_inbox(stream_id)
        stream = b.open_stream(a.node_id, stream_id, reliability="reliable")
        words = [b"one", b"two", b"three"]
        # send_blocking waits while the receiver's credit window is full;
        # one event may be at most 8104 bytes.
        b.send_blocking(stream, words)
        for want in words:
            got = inbox.recv(timeout_ms=5000)
            if got is None or got.payload != want or got.peer_node_id != b.node_id:
                raise SystemExit(f"example failed: the stream delivered {got!r} where {want!r} was due")
            print(f"stream: a got {got.payload!r} from {got.peer_node_id:#018x}")
        b.close_stream(a.node_id, stream_id)
        inbox.close()

        # -- A channel: a publishes, every subscriber gets a copy. A node
        # refuses subscriptions to channels it has not registered.
        a.register_channel("news", reliable=True)
        b.subscribe_channel(a.node_id, "news")
        report = a.publish("news", b"hello", reliability="reliable")
        print(f"channel: publish report {report}")
        if report["delivered"] != 1:
            raise SystemExit(f"example failed: the publish reached no subscriber: {report}")

        # Channel events land in the subscriber's inbound shards. poll()
        # hands them out as text: a payload that is not UTF-8 would come back
        # as an empty `raw`, so send binary data on a stream with an inbox,
        # or encode it.
        received: list[str] = []

        def arrived() -> bool:
            received.extend(event.raw for event in b.poll(16))
            return bool(received)

        wait_until(arrived, "the channel event")
        print(f"channel: b got {received}")
        if received != ["hello"]:
            raise SystemExit(f"example failed: the channel delivered {received}")
    # Leaving the with-block shuts both nodes down.
    print("mesh example: ok")


if __name__ == "__main__":
    main()

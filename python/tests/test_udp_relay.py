"""The test relay itself: a relay thread that falls behind must find the
client's burst waiting in its socket, so that a lossy relay loses only what
its plan drops."""

import socket
import time

from udp_relay import UdpRelay, set_buffers

DATAGRAM = 1200
# About what a holder's window puts in flight at once; far more than a
# socket with the default receive buffer (208 KiB) holds.
BURST = 1000


def test_a_burst_sent_before_the_relay_reads_reaches_the_target_whole():
    target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    set_buffers(target)  # what the relay forwards must not be lost here instead
    target.bind(("127.0.0.1", 0))
    target.settimeout(2.0)
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay = UdpRelay(target.getsockname()[1])
    try:
        host, port = relay.addr.rsplit(":", 1)
        # The relay's thread is not reading yet: the whole burst sits in its
        # socket, as it does behind a thread that lags.
        for i in range(BURST):
            client.sendto(i.to_bytes(4, "big") * (DATAGRAM // 4), (host, int(port)))
        received = set()
        relay.start()
        end = time.monotonic() + 30
        while len(received) < BURST and time.monotonic() < end:
            try:
                data, _ = target.recvfrom(65536)
            except socket.timeout:
                break
            received.add(int.from_bytes(data[:4], "big"))
        assert len(received) == BURST, "%d of %d datagrams passed the relay" % (len(received), BURST)
    finally:
        relay.close()
        client.close()
        target.close()

"""A UDP relay on loopback between a client and a target node, on its own
thread: the target's datagrams go back to the last client heard from, and a
subclass decides what becomes of each of the client's."""

import random
import socket
import threading

# Linux's SO_RCVBUFFORCE and SO_SNDBUFFORCE, which the socket module does not
# name: as root they pass the system's cap (net.core.rmem_max, often 208 KiB).
_SO_SNDBUFFORCE = getattr(socket, "SO_SNDBUFFORCE", 32)
_SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
BUFFER_BYTES = 4 << 20


def set_buffers(sock, size=BUFFER_BYTES):
    """Asks for `size` bytes of receive and send buffer, past the system's
    cap where the process may, else as much as the cap allows."""
    for force, plain in ((_SO_RCVBUFFORCE, socket.SO_RCVBUF), (_SO_SNDBUFFORCE, socket.SO_SNDBUF)):
        try:
            sock.setsockopt(socket.SOL_SOCKET, force, size)
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, plain, size)


class UdpRelay:
    def __init__(self, target_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # A window's burst must wait in the relay's socket, not vanish there,
        # so that a relay thread that falls behind (under AddressSanitizer)
        # loses only what its plan drops.
        set_buffers(self.sock)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.target = ("127.0.0.1", target_port)
        self.client = None
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    @staticmethod
    def is_handshake(data):
        # Header: flags at byte 3.
        return len(data) > 3 and data[3] & 0x30

    @staticmethod
    def is_packet(data):
        # The packet magic; a pingwave carries a node id there instead.
        return data[:2] == b"RO"

    def back_to_client(self, data):
        """Whether a datagram from the target goes on to the client."""
        return True

    def to_client(self, data):
        """Forwards (or not) one of the target's datagrams."""
        if self.back_to_client(data):
            self.sock.sendto(data, self.client)

    def from_client(self, data):
        """Forwards (or not) one of the client's datagrams."""
        self.sock.sendto(data, self.target)

    def run(self):
        while not self.stop:
            try:
                data, src = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            if src == self.target:
                if self.client:
                    self.to_client(data)
                continue
            self.client = src
            self.from_client(data)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


class LossPlan:
    """Loses 20% of the datagrams, repeats 5% and holds 10% back behind the
    next one."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.held = None

    def apply(self, data):
        """The datagrams to send now in place of `data`."""
        roll = self.rng.random()
        if roll < 0.20:
            return []
        out = [data, data] if roll < 0.25 else [data]
        if roll > 0.90 and self.held is None:
            self.held = data
            return []
        if self.held is not None:
            out.append(self.held)
            self.held = None
        return out


class LossyRelay(UdpRelay):
    """Data packets from the client pass a loss plan; handshakes and the
    target's packets pass."""

    def __init__(self, target_port, seed=7, passing=False):
        super().__init__(target_port)
        self.plan = LossPlan(seed)
        self.drop_all = False
        # While passing, nothing is lost: a test sets up its calls first.
        self.passing = passing
        self.start()

    def from_client(self, data):
        # A loss plan counts session packets only: pingwaves pass, so that
        # the plan meets the same packets whatever node ids a run draws.
        if not self.is_packet(data) or self.is_handshake(data) or self.passing:
            super().from_client(data)
            return
        if self.drop_all:
            return
        for d in self.plan.apply(data):
            super().from_client(d)

"""A UDP relay on loopback between a client and a target node, on its own
thread: the target's datagrams go back to the last client heard from, and a
subclass decides what becomes of each of the client's."""

import socket
import threading


class UdpRelay:
    def __init__(self, target_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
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

    def back_to_client(self, data):
        """Whether a datagram from the target goes on to the client."""
        return True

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
                if self.client and self.back_to_client(data):
                    self.sock.sendto(data, self.client)
                continue
            self.client = src
            self.from_client(data)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()

"""A mesh peer written from the wire format alone, with the `cryptography`
package and hashlib: the Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s initiator, the
derivation of the session keys, and sealed packets. Tests use it to reach a
node the way an independent implementation would."""

import hashlib
import hmac
import os
import socket
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PROTOCOL = b"Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s"
HANDSHAKE_LABEL = b"orv-mesh-hshk-v1"
MAGIC = 0x4F52
NODE_ID_LABEL = b"orv-node-id-v1"


def node_id_of(entity_id: bytes) -> int:
    """First 8 bytes, little-endian, of BLAKE2s-256 of the entity id keyed with the node-id label."""
    return int.from_bytes(hashlib.blake2s(entity_id, key=NODE_ID_LABEL).digest()[:8], "little")


def prologue(initiator: int, responder: int) -> bytes:
    return HANDSHAKE_LABEL + struct.pack("<QQ", initiator & 0xFFFFFFFF, responder & 0xFFFFFFFF)


def _hmac(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def _hkdf(ck, ikm, n):
    temp = _hmac(ck, ikm)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = _hmac(temp, prev + bytes([i]))
        out.append(prev)
    return out


def _noise_nonce(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


def _kdf(key, label):
    return hashlib.blake2s(label, key=hashlib.blake2s(b"orv-kdf-v1", key=key).digest()).digest()


def _raw(pub):
    return pub.public_bytes(Encoding.Raw, PublicFormat.Raw)


class Initiator:
    """Noise NKpsk0 from the initiator's side: message 1, then message 2."""

    def __init__(self, psk: bytes, responder_static: bytes, prologue_bytes: bytes, payload: bytes = b""):
        self.h = hashlib.blake2s(PROTOCOL).digest() if len(PROTOCOL) > 32 else PROTOCOL.ljust(32, b"\0")
        self.ck = self.h
        self.k = None
        self.n = 0
        self._mix_hash(prologue_bytes)
        self._mix_hash(responder_static)
        # psk, e, es
        self._mix_key_and_hash(psk)
        self.e = X25519PrivateKey.generate()
        e_pub = _raw(self.e.public_key())
        self._mix_hash(e_pub)
        self._mix_key(e_pub)
        self._mix_key(self.e.exchange(X25519PublicKey.from_public_bytes(responder_static)))
        self.message1 = e_pub + self._encrypt_and_hash(payload)

    def _mix_hash(self, data):
        self.h = hashlib.blake2s(self.h + data).digest()

    def _mix_key(self, ikm):
        self.ck, self.k = _hkdf(self.ck, ikm, 2)
        self.n = 0

    def _mix_key_and_hash(self, ikm):
        self.ck, th, self.k = _hkdf(self.ck, ikm, 3)
        self._mix_hash(th)
        self.n = 0

    def _encrypt_and_hash(self, plain):
        c = ChaCha20Poly1305(self.k).encrypt(_noise_nonce(self.n), plain, self.h)
        self.n += 1
        self._mix_hash(c)
        return c

    def read_message2(self, message: bytes):
        """The session keys (send, receive, session id) from message 2."""
        re = message[:32]
        self._mix_hash(re)
        self._mix_key(re)
        self._mix_key(self.e.exchange(X25519PublicKey.from_public_bytes(re)))
        c = message[32:]
        ChaCha20Poly1305(self.k).decrypt(_noise_nonce(self.n), c, self.h)
        self._mix_hash(c)
        send, receive = _kdf(self.h, b"orv-wire-i2r"), _kdf(self.h, b"orv-wire-r2i")
        return send, receive, int.from_bytes(self.h[:8], "little")


def handshake_datagram(message: bytes) -> bytes:
    header = struct.pack("<HBB60xHH", MAGIC, 1, 0x10, len(message), 0)
    return header + message


def _header(flags, subprotocol, prefix, counter, session_id, stream_id, sequence, payload_len, events):
    return struct.pack("<HBBHBBHHIQQQQQIHHHH", MAGIC, 1, flags, 0, 0, 0, subprotocol, 0, prefix, counter,
                       session_id, stream_id, sequence, 0, 0, 0, 0, payload_len, events)


def _ad(header):
    ad = bytearray(header[:12] + header[24:68])
    ad[6] = 0
    return bytes(ad)


class Peer:
    """A UDP socket that handshakes with a node's accept and then sends sealed packets."""

    def __init__(self, node_id=None, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(5)
        self.node_id = node_id if node_id is not None else int.from_bytes(os.urandom(8), "little")
        self.counter = 0

    def initiate(self, node_addr, node_id: int, node_public_key_hex: str, psk_hex: str):
        """Sends message 1 and returns the initiator state and the datagram sent."""
        init = Initiator(bytes.fromhex(psk_hex), bytes.fromhex(node_public_key_hex), prologue(self.node_id, node_id))
        datagram = handshake_datagram(init.message1)
        self.sock.sendto(datagram, node_addr)
        return init, datagram

    def handshake(self, node_addr, node_id: int, node_public_key_hex: str, psk_hex: str):
        """The whole handshake with a node's accept; returns message 1's datagram.
        The answer's datagram is kept as `answer`."""
        init, datagram = self.initiate(node_addr, node_id, node_public_key_hex, psk_hex)
        while True:
            data, _ = self.sock.recvfrom(65536)
            if len(data) >= 68 and data[3] & 0x10:
                break
        self.answer = data
        self.send_key, self.receive_key, self.session_id = init.read_message2(data[68:])
        return datagram

    def packet(self, subprotocol, stream_id, sequence, events, flags=0):
        plain = b"".join(struct.pack("<I", len(e)) + e for e in events)
        prefix = (self.session_id & 0xFFFFFFFF) ^ (self.session_id >> 32)
        header = _header(flags, subprotocol, prefix, self.counter, self.session_id, stream_id, sequence, len(plain),
                         len(events))
        nonce = struct.pack("<IQ", prefix, self.counter)
        self.counter += 1
        return header + ChaCha20Poly1305(self.send_key).encrypt(nonce, plain, _ad(header))

    def open(self, datagram):
        """(subprotocol, events) of a sealed packet from the node, or None."""
        if len(datagram) < 68 + 16 or datagram[3] & 0x10:
            return None
        header = datagram[:68]
        fields = struct.unpack("<HBBHBBHHIQQQQQIHHHH", header)
        subprotocol, prefix, counter, events = fields[6], fields[8], fields[9], fields[18]
        nonce = struct.pack("<IQ", prefix, counter)
        plain = ChaCha20Poly1305(self.receive_key).decrypt(nonce, datagram[68:], _ad(header))
        out, at = [], 0
        for _ in range(events):
            (n,) = struct.unpack_from("<I", plain, at)
            out.append(plain[at + 4:at + 4 + n])
            at += 4 + n
        return subprotocol, out

    def next_message(self, subprotocol):
        """The events of the next packet of `subprotocol` from the node."""
        while True:
            data, _ = self.sock.recvfrom(65536)
            opened = self.open(data)
            if opened and opened[0] == subprotocol:
                return opened[1]

    def close(self):
        self.sock.close()

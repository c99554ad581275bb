"""Token channels across processes, watched through a UDP relay of this test
that reads the subprotocol of every datagram a subscriber sends its
publisher (bytes 8..9 of the authenticated header):

- a Python publisher with token roots and C subscribers in two processes
  (-116 without a token or with one from another root, 0 with one from the
  listed root), and a C publisher with Python subscribers: the first token
  subscription runs one identity-proof exchange (0x0A01), a second one none;
- a relay that drops the subscriber's proof messages: a Python subscriber
  still asks and gets IdentityNotEstablished ("channel: identity not
  established for this session", ChannelAuthError) without holding the
  interpreter lock meanwhile; a C subscriber gives up at the failed proof
  (-115) without sending the request;
- the refusals a C subscriber maps to -115 besides a failed proof: rate
  limited and too many channels."""

import json
import struct
import threading
import time

import pytest

import c_mesh_node
from udp_relay import UdpRelay
from orv import ChannelAuthError, ChannelError, Identity, OrvMesh

PSK = "3d" * 32
MEMBERSHIP, IDENTITY = 0x0A00, 0x0A01
ROOT = Identity.from_seed(bytes(range(1, 33)))
STRANGER = Identity.from_seed(bytes(range(70, 102)))


class WatchingRelay(UdpRelay):
    """Passes everything but the subscriber's subprotocols in `drop`, and
    notes the length of each membership and identity-proof datagram the
    subscriber sends."""

    def __init__(self, target_port, drop=()):
        super().__init__(target_port)
        self.drop = set(drop)
        self.seen = {MEMBERSHIP: [], IDENTITY: []}
        self.lock = threading.Lock()
        self.start()

    def from_client(self, data):
        if not self.is_handshake(data) and len(data) >= 10:
            sub = struct.unpack_from("<H", data, 8)[0]
            if sub in self.seen:
                with self.lock:
                    self.seen[sub].append(len(data))
            if sub in self.drop:
                return
        super().from_client(data)

    def count(self, sub):
        with self.lock:
            return len(self.seen[sub])

    def proof_lengths(self, since=0):
        with self.lock:
            return self.seen[IDENTITY][since:]


def _port(addr):
    return int(addr.rsplit(":", 1)[1])


def _one_proof_exchange(lengths):
    """One exchange: a challenge request and a proof, each sent at most three
    times (its attempts)."""
    sizes = sorted(set(lengths))
    assert len(sizes) == 2, lengths
    assert all(1 <= lengths.count(n) <= 3 for n in sizes), lengths


def _c_node():
    return c_mesh_node.CNode(PSK, 200, 30000)


def _c_via_relay_to_py(c, py, relay):
    """`py` accepts while the C node connects through `relay`."""
    t = threading.Thread(target=py.accept, args=(c.node_id,))
    t.start()
    time.sleep(0.05)
    assert c.ask(f"connect {relay.addr} {py.public_key} {py.node_id}") == "connected"
    t.join(30)


def _py_via_relay_to_c(py, c, relay):
    """The C node accepts while `py` connects through `relay`."""
    c.send(f"accept {py.node_id}")
    py.connect(relay.addr, c.public_key, c.node_id)
    assert c.answer().startswith("accepted ")


@pytest.fixture
def made():
    """Nodes and relays a test makes, torn down after it in reverse order."""
    things = []
    yield things
    for thing in reversed(things):
        if isinstance(thing, OrvMesh):
            thing.shutdown()
        elif isinstance(thing, UdpRelay):
            thing.close()
        else:
            thing.kill()


def test_python_publisher_with_token_roots_and_c_subscribers(made):
    py = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    made.append(py)
    cs, relays = [], []
    for _ in range(2):
        c = _c_node()
        made.append(c)
        relay = WatchingRelay(_port(py.local_addr))
        made.append(relay)
        _c_via_relay_to_py(c, py, relay)
        cs.append(c)
        relays.append(relay)
    py.start()
    for c in cs:
        assert c.ask("start") == "started 0"
    py.register_channel("vault", token_roots=[ROOT.entity_id])
    py.register_channel("news")

    def token_hex(issuer, c):
        return issuer.issue_token(bytes.fromhex(c.entity_hex), ["subscribe"], "vault", 60).hex()

    assert cs[0].ask(f"subscribe {py.node_id} vault") == "subscribed -116"
    assert relays[0].count(IDENTITY) == 0
    assert cs[0].ask(f"subscribe_token {py.node_id} vault {token_hex(ROOT, cs[0])}") == "subscribed 0"
    _one_proof_exchange(relays[0].proof_lengths())
    proofs = relays[0].count(IDENTITY)
    assert cs[0].ask(f"subscribe_token {py.node_id} vault {token_hex(ROOT, cs[0])}") == "subscribed 0"
    assert relays[0].count(IDENTITY) == proofs  # proven on this session already

    assert cs[1].ask(f"subscribe_token {py.node_id} vault {token_hex(STRANGER, cs[1])}") == "subscribed -116"
    _one_proof_exchange(relays[1].proof_lengths())
    proofs = relays[1].count(IDENTITY)
    assert cs[1].ask(f"subscribe_token {py.node_id} vault {token_hex(ROOT, cs[1])}") == "subscribed 0"
    assert relays[1].count(IDENTITY) == proofs
    # No face gives this node a publish grant for its own token channel.
    with pytest.raises(ChannelError, match="^channel: connection error: channel: publish denied by channel ACL$"):
        py.publish("vault", b"v")

    for c in cs:
        assert c.ask(f"subscribe {py.node_id} news") == "subscribed 0"
    assert py.publish("news", b"n") == {"attempted": 2, "delivered": 2, "errors": []}
    for c in cs:
        assert [e["payload_b64"] for e in c.received(1)] == ["bg=="]


def test_c_publisher_proof_once_per_session_for_python_subscribers(made):
    c = _c_node()
    made.append(c)
    subs, relays = [], []
    for _ in range(2):
        py = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
        made.append(py)
        relay = WatchingRelay(c.port)
        made.append(relay)
        _py_via_relay_to_c(py, c, relay)
        py.start()
        subs.append(py)
        relays.append(relay)
    assert c.ask("start") == "started 0"
    doc = json.dumps({"name": "vault", "token_roots": [ROOT.entity_id.hex()]}, separators=(",", ":"))
    assert c.ask(f"register {doc}") == "registered 0"
    for py, relay in zip(subs, relays):
        good = ROOT.issue_token(py.entity_id, ["subscribe"], "vault", 60)
        py.subscribe_channel(c.node_id, "vault", good)
        _one_proof_exchange(relay.proof_lengths())
        proofs = relay.count(IDENTITY)
        py.subscribe_channel(c.node_id, "vault", good)
        assert relay.count(IDENTITY) == proofs
        foreign = STRANGER.issue_token(py.entity_id, ["subscribe"], "vault", 60)
        with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
            py.subscribe_channel(c.node_id, "vault", foreign)
        assert relay.count(IDENTITY) == proofs
    assert c.ask("publish vault secret") == "error -115"  # no publish grant here either


def test_an_unproven_identity_is_refused_as_such(made):
    """The relay drops the subscriber's identity-proof messages, so the
    proof times out. The Python face asks all the same and hears the
    publisher's reason; the C face gives up with -115 and asks nothing."""
    c_pub = _c_node()
    made.append(c_pub)
    py_sub = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    made.append(py_sub)
    relay = WatchingRelay(c_pub.port, drop=[IDENTITY])
    made.append(relay)
    _py_via_relay_to_c(py_sub, c_pub, relay)
    py_sub.start()
    assert c_pub.ask("start") == "started 0"
    doc = json.dumps({"name": "vault", "token_roots": [ROOT.entity_id.hex()]}, separators=(",", ":"))
    assert c_pub.ask(f"register {doc}") == "registered 0"

    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    try:
        with pytest.raises(ChannelAuthError, match="^channel: identity not established for this session$"):
            py_sub.subscribe_channel(c_pub.node_id, "vault", ROOT.issue_token(py_sub.entity_id, ["subscribe"],
                                                                              "vault", 60))
    finally:
        stop.set()
        ticker.join()
    assert relay.count(IDENTITY) >= 1 and relay.count(MEMBERSHIP) >= 1
    # The proof's half second of waiting ran without the interpreter lock.
    assert len(ticks) > 20

    py_pub = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    made.append(py_pub)
    c_sub = _c_node()
    made.append(c_sub)
    relay = WatchingRelay(_port(py_pub.local_addr), drop=[IDENTITY])
    made.append(relay)
    _c_via_relay_to_py(c_sub, py_pub, relay)
    py_pub.start()
    assert c_sub.ask("start") == "started 0"
    py_pub.register_channel("vault", token_roots=[ROOT.entity_id])
    token = ROOT.issue_token(bytes.fromhex(c_sub.entity_hex), ["subscribe"], "vault", 60).hex()
    assert c_sub.ask(f"subscribe_token {py_pub.node_id} vault {token}") == "subscribed -115"
    assert relay.count(IDENTITY) >= 1 and relay.count(MEMBERSHIP) == 0


def test_c_subscriber_maps_rate_limited_and_too_many_channels_to_115(made):
    strict = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    roomy = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000, permissive_channels=True)
    made += [strict, roomy]
    c = _c_node()
    made.append(c)
    for py in (strict, roomy):
        t = threading.Thread(target=py.accept, args=(c.node_id,))
        t.start()
        time.sleep(0.05)
        assert c.ask(f"connect {py.local_addr} {py.public_key} {py.node_id}") == "connected"
        t.join(30)
        py.start()
    assert c.ask("start") == "started 0"
    # Sixteen refusals as unauthorized, then the peer is blocked.
    for _ in range(16):
        assert c.ask(f"subscribe {strict.node_id} x") == "subscribed -116"
    assert c.ask(f"subscribe {strict.node_id} x") == "subscribed -115"
    for i in range(1024):
        assert c.ask(f"subscribe {roomy.node_id} c{i}") == "subscribed 0", i
    assert c.ask(f"subscribe {roomy.node_id} one-more") == "subscribed -115"
    assert c.ask(f"subscribe {roomy.node_id} c7") == "subscribed 0"
    assert roomy.publish("c7", b"7") == {"attempted": 1, "delivered": 1, "errors": []}
    assert [e["payload_b64"] for e in c.received(1)] == ["Nw=="]

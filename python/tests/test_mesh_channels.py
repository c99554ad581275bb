"""Channels across processes and faces: a C publisher (tests/c/mesh_peer_c11.c)
with Python subscribers, and a Python publisher with two C subscribers
(three processes). Access by token roots, queue-free fan-out with the publish
report, the strict default without registrations, the permissive policy, and
the publish size limit."""

import asyncio
import json
import threading
import time

import pytest

from orv import AsyncOrvMesh, ChannelAuthError, ChannelError, Identity, OrvMesh, TokenError
from test_mesh_processes import PSK, CNode

def _py_node(**kw):
    return OrvMesh("127.0.0.1:0", PSK, **kw)


def _pair_py(pub, sub):
    """`pub` accepts while `sub` connects to it."""
    t = threading.Thread(target=pub.accept, args=(sub.node_id,))
    t.start()
    time.sleep(0.05)
    sub.connect(pub.local_addr, pub.public_key, pub.node_id)
    t.join(30)


def _pair_py_to_c(py, c):
    """The C node accepts, the Python node connects; both started."""
    c.send(f"accept {py.node_id}")
    py.connect(c.addr, c.public_key, c.node_id)
    assert c.answer().startswith("accepted ")


def _events(py, n, wait=5.0):
    got = []
    deadline = time.monotonic() + wait
    while len(got) < n and time.monotonic() < deadline:
        got += [e.raw for e in py.poll(100)]
        if len(got) < n:
            time.sleep(0.02)
    return got


@pytest.fixture
def c_nodes():
    made = []

    def make():
        node = CNode()
        made.append(node)
        return node

    yield make
    for node in made:
        node.kill()


def test_c_publisher_python_subscribers_with_token_roots(c_nodes):
    root = Identity.from_seed(bytes(range(32)))
    stranger = Identity.from_seed(bytes(range(50, 82)))
    c = c_nodes()
    subs = [_py_node(), _py_node()]
    try:
        for py in subs:
            _pair_py_to_c(py, c)
            py.start()
        assert c.ask("start") == "started 0"
        # Nothing registered: a C node's channel table is there from the
        # start and empty, so the channel is unknown.
        with pytest.raises(ChannelError, match="^channel: unknown channel$") as unknown:
            subs[0].subscribe_channel(c.node_id, "news")
        assert not isinstance(unknown.value, ChannelAuthError)
        assert c.ask('register {"name":"news"}') == "registered 0"
        with pytest.raises(ChannelError, match="^channel: unknown channel$"):
            subs[0].subscribe_channel(c.node_id, "sports")
        for py in subs:
            py.subscribe_channel(c.node_id, "news")
        report = json.loads(c.ask("publish news hello").split(" ", 1)[1])
        assert report == {"attempted": 2, "delivered": 2, "errors": []}
        for py in subs:
            assert _events(py, 1) == ["hello"]

        roots = json.dumps({"name": "vault", "token_roots": [root.entity_id.hex()]}, separators=(",", ":"))
        assert c.ask(f"register {roots}") == "registered 0"
        with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
            subs[0].subscribe_channel(c.node_id, "vault")
        good = root.issue_token(subs[0].entity_id, ["subscribe"], "vault", 60)
        subs[0].subscribe_channel(c.node_id, "vault", good)
        subs[0].subscribe_channel(c.node_id, "vault", good)  # again: no new proof needed
        foreign = stranger.issue_token(subs[1].entity_id, ["subscribe"], "vault", 60)
        with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
            subs[1].subscribe_channel(c.node_id, "vault", foreign)
        with pytest.raises(TokenError, match="invalid_format"):
            subs[1].subscribe_channel(c.node_id, "vault", good[:168])
        # The publisher holds no publish token for its own token channel.
        assert c.ask("publish vault secret") == "error -115"
    finally:
        for py in subs:
            py.shutdown()


def test_python_publisher_c_subscribers(c_nodes):
    cs = [c_nodes(), c_nodes()]
    py = _py_node()
    try:
        for c in cs:
            _pair_py_to_c(py, c)
        py.start()
        for c in cs:
            assert c.ask("start") == "started 0"
        # A C subscriber of a strict Python node: unauthorized (-116).
        assert cs[0].ask(f"subscribe {py.node_id} news") == "subscribed -116"
        py.register_channel("news")
        for c in cs:
            assert c.ask(f"subscribe {py.node_id} news") == "subscribed 0"
        assert py.publish("news", b"hi") == {"attempted": 2, "delivered": 2, "errors": []}
        for c in cs:
            deadline = time.monotonic() + 5
            seen = []
            while not seen and time.monotonic() < deadline:
                for shard in range(2):
                    seen += json.loads(c.ask(f"recv {shard} 10").split(" ", 1)[1])
                time.sleep(0.02)
            assert [e["payload_b64"] for e in seen] == ["aGk="]
        assert cs[1].ask(f"unsubscribe {py.node_id} news") == "unsubscribed 0"
        report = py.publish("news", b"x" * 8104, on_failure="collect")
        assert report == {"attempted": 1, "delivered": 1, "errors": []}
        report = py.publish("news", b"x" * 8105, on_failure="collect")
        assert report["delivered"] == 0
        assert report["errors"] == [{"node_id": cs[0].node_id, "message": "connection error: publish payload of 8109 "
                                     "bytes exceeds the 8108-byte single-packet limit; nothing was sent"}]
        with pytest.raises(ChannelError, match="8109 bytes exceeds"):
            py.publish("news", b"x" * 8105)
    finally:
        py.shutdown()


def test_permissive_policy_and_option_errors():
    strict, open_pub, sub = _py_node(), _py_node(permissive_channels=True), _py_node()
    try:
        for pub in (strict, open_pub):
            _pair_py(pub, sub)
            pub.start()
        sub.start()
        with pytest.raises(ChannelAuthError):
            sub.subscribe_channel(strict.node_id, "anything")
        # Sixteen refusals within the window block the peer: then RateLimited,
        # a ChannelError that is not an authorization error.
        for _ in range(15):
            with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
                sub.subscribe_channel(strict.node_id, "anything")
        with pytest.raises(ChannelError, match="^channel: rate limited$") as limited:
            sub.subscribe_channel(strict.node_id, "anything")
        assert not isinstance(limited.value, ChannelAuthError)
        sub.subscribe_channel(open_pub.node_id, "anything")
        assert open_pub.publish("anything", b"p") == {"attempted": 1, "delivered": 1, "errors": []}

        with pytest.raises(ChannelError, match=r'^channel: invalid reliability "Reliable"$'):
            open_pub.publish("anything", b"p", reliability="Reliable")
        with pytest.raises(ChannelError, match=r'^channel: invalid on_failure "x"$'):
            open_pub.publish("anything", b"p", on_failure="x")
        with pytest.raises(ChannelError, match="^channel: invalid name: "):
            open_pub.publish("a//b", b"p")
        with pytest.raises(TypeError):
            open_pub.publish("anything", bytearray(b"p"))
        # The given word in double quotes, with quotes, backslashes and
        # control characters escaped by a backslash.
        for word, shown in (
            ("Global", '"Global"'),
            (" global", '" global"'),
            ('a"b\\c\n', '"a\\"b\\\\c\\n"'),
        ):
            with pytest.raises(ChannelError) as refused:
                open_pub.register_channel("c", visibility=word)
            assert str(refused.value) == (
                "channel: invalid visibility " + shown + " (expected subnet-local | parent-visible | exported | global)"
            )
        with pytest.raises(ChannelError, match="^channel: token_roots entry must be 32 bytes, got 31$"):
            open_pub.register_channel("c", token_roots=[bytes(32), bytes(31)])

        # The one accepted publish arrives (it may still be on its way).
        assert _events(sub, 1) == ["p"]
        # A direct push: no channel, no access check; the size limit holds.
        assert open_pub.push_to(sub.local_addr, '{"a":1}') is True
        assert _events(sub, 1) == ['{"a":1}']
        with pytest.raises(RuntimeError, match="^send: connection error: publish payload of 8109 bytes exceeds"):
            open_pub.push_to(sub.local_addr, "x" * 8105)
        with pytest.raises(ValueError, match="^invalid address: "):
            open_pub.push_to("nowhere", "{}")
        with pytest.raises(RuntimeError, match="^send: connection error: unknown peer$"):
            open_pub.push_to("127.0.0.1:9", "{}")
        for cls in (OrvMesh, AsyncOrvMesh):
            assert cls.push_to.__doc__ == "Send raw JSON to a direct peer."
            assert cls.push_to.__text_signature__ == "($self, peer_addr, json)"

        async def both():
            a = AsyncOrvMesh(sub)
            pa = AsyncOrvMesh(open_pub)
            with pytest.raises(ChannelError, match="^channel: invalid name: "):
                a.subscribe_channel(open_pub.node_id, "")
            await asyncio.gather(a.subscribe_channel(open_pub.node_id, "twin"),
                                 a.unsubscribe_channel(open_pub.node_id, "anything"))
            return await pa.publish("twin", b"t", on_failure="collect")

        assert asyncio.run(both()) == {"attempted": 1, "delivered": 1, "errors": []}
    finally:
        for n in (sub, strict, open_pub):
            n.shutdown()


@pytest.mark.parametrize(
    "call, exc, text, note",
    [
        (lambda m: m.subscribe_channel(1, "a", bytes(168)), TokenError, "token: invalid_format", None),
        (lambda m: m.subscribe_channel(1, "a", bytes(170)), TokenError, "token: invalid_format", None),
        (lambda m: m.subscribe_channel(1, "a", bytearray(169)), TypeError,
         "'bytearray' object is not an instance of 'bytes'", "token"),
        (lambda m: m.subscribe_channel(1, "a", memoryview(bytes(169))), TypeError,
         "'memoryview' object is not an instance of 'bytes'", "token"),
        # The name is read before the token.
        (lambda m: m.subscribe_channel(1, "A", bytes(1)), ChannelError, "channel: invalid name: ", None),
        (lambda m: m.subscribe_channel(-1, "A", bytearray(1)), OverflowError, "can't convert negative int to unsigned",
         "publisher_node_id"),
        (lambda m: m.subscribe_channel(1, "a", queue_group="g"), TypeError, "unexpected keyword argument 'queue_group'",
         None),
        (lambda m: m.unsubscribe_channel(1, "a", None), TypeError, "takes 2 positional arguments", None),
    ],
)
@pytest.mark.parametrize("face", ["sync", "async"])
def test_subscribe_argument_refusals(call, exc, text, note, face):
    mesh = _py_node()
    try:
        target = mesh if face == "sync" else AsyncOrvMesh(mesh)
        # Both faces raise these from the call itself, before any awaitable.
        with pytest.raises(exc) as refused:
            call(target)
        assert text in str(refused.value)
        if note is not None:
            assert refused.value.__notes__ == [f"while processing '{note}'"]
    finally:
        mesh.shutdown()
    for cls in (OrvMesh, AsyncOrvMesh):
        assert cls.subscribe_channel.__text_signature__ == "($self, publisher_node_id, channel, token=None)"


def test_a_peer_past_the_channel_limit_is_refused_with_its_own_error():
    """A publisher takes at most 1,024 channels from one peer; the next is
    refused as too many channels, not as an authorization failure, and
    the peer is not throttled for it."""
    pub, sub = _py_node(permissive_channels=True), _py_node()
    try:
        _pair_py(pub, sub)
        pub.start()
        sub.start()
        for i in range(1024):
            sub.subscribe_channel(pub.node_id, f"c{i}")
        for _ in range(3):
            with pytest.raises(ChannelError, match="^channel: too many channels$") as refused:
                sub.subscribe_channel(pub.node_id, "one-more")
            assert not isinstance(refused.value, ChannelAuthError)
        # A channel it already holds is still taken.
        sub.subscribe_channel(pub.node_id, "c7")
    finally:
        sub.shutdown()
        pub.shutdown()
